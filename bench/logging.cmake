# Logging and CMutex benchmarks; logging_bench_worker is one process of the multi-process runs.
add_executable(logging_bench_worker ${CMAKE_CURRENT_SOURCE_DIR}/logging_bench_worker.cpp)
target_link_libraries(logging_bench_worker PRIVATE logging platform)

add_executable(logging_bench ${CMAKE_CURRENT_SOURCE_DIR}/logging_bench.cpp)
target_link_libraries(logging_bench PRIVATE sync logging platform qxtesting benchmark::benchmark_main Threads::Threads)
target_compile_definitions(logging_bench PRIVATE QX_LOGGING_BENCH_WORKER="$<TARGET_FILE:logging_bench_worker>")
add_dependencies(logging_bench logging_bench_worker)
