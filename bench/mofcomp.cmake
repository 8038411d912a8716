# The MOF compiler over a generated large schema (many classes, one file each).
add_executable(mofcomp_bench ${CMAKE_CURRENT_SOURCE_DIR}/mofcomp_bench.cpp)
target_link_libraries(mofcomp_bench PRIVATE wbem platform qxtesting benchmark::benchmark Threads::Threads)
