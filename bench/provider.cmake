# The indication provider's worker: indications per second from the queue to the event sink,
# and the latency from an append to its Indicate. Uses the provider tests' fakes.
if(TARGET provider_test_support)
  add_executable(provider_bench ${CMAKE_CURRENT_LIST_DIR}/provider_bench.cpp)
  target_link_libraries(provider_bench PRIVATE provider provider_test_support qxtesting benchmark::benchmark_main)
endif()
