# The standard consumers: an indication through each, with the printing of `wmihost run` as the floor.
add_executable(wbem_consumers_bench ${CMAKE_CURRENT_SOURCE_DIR}/wbem_consumers_bench.cpp)
target_link_libraries(wbem_consumers_bench PRIVATE hostlib wbem qxtesting benchmark::benchmark_main Threads::Threads)
target_compile_definitions(wbem_consumers_bench PRIVATE "QX_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
