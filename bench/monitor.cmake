# Monitor benchmarks.
add_executable(evaluate_batch_bench ${CMAKE_CURRENT_SOURCE_DIR}/evaluate_batch_bench.cpp)
target_link_libraries(evaluate_batch_bench PRIVATE monitor monitor_module_objects wbem qxtesting benchmark::benchmark Threads::Threads)

# The pending indication queue beside a plain mutex/deque/condition variable queue.
add_executable(pending_queue_bench ${CMAKE_CURRENT_SOURCE_DIR}/pending_queue_bench.cpp)
target_link_libraries(pending_queue_bench PRIVATE monitor monitor_module_objects qxtesting benchmark::benchmark_main Threads::Threads)
