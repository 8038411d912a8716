# Monitor benchmarks: batch evaluation against the WMI service stand-in.
add_executable(evaluate_batch_bench ${CMAKE_CURRENT_SOURCE_DIR}/evaluate_batch_bench.cpp)
target_link_libraries(evaluate_batch_bench PRIVATE monitor wbem benchmark::benchmark Threads::Threads)
