# Kernel objects: named and unnamed mutexes and events against pthread and futex floors.
add_executable(kernel_bench ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE platform qxtesting benchmark::benchmark Threads::Threads)
