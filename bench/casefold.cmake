# The machine's case fold: name comparisons as every key look-up makes them.
add_executable(casefold_bench ${CMAKE_CURRENT_SOURCE_DIR}/casefold_bench.cpp)
target_link_libraries(casefold_bench PRIVATE platform benchmark::benchmark)
