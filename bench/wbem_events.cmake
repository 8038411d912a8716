# Event delivery benchmarks: indications from an event provider to the service's subscribers.
add_executable(wbem_events_bench ${CMAKE_CURRENT_SOURCE_DIR}/wbem_events_bench.cpp)
target_link_libraries(wbem_events_bench PRIVATE wbem qxtesting benchmark::benchmark Threads::Threads)
