# The metrics endpoint (render and a whole scrape at 10 to 10,000 disks) and the CPU the
# Alertmanager consumer adds at 1,000 alerts a second.
add_executable(metrics_bench ${CMAKE_CURRENT_SOURCE_DIR}/metrics_bench.cpp)
target_link_libraries(metrics_bench PRIVATE endpoints wbem qxtesting benchmark::benchmark_main Threads::Threads)
target_compile_definitions(metrics_bench PRIVATE "QX_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
