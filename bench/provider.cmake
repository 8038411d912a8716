# The indication provider's worker with fakes: indications per second from the queue to the
# event sink, and the latency from an append to its Indicate. The whole system: the latency
# from a disk reading to its indication at a subscriber.
if(TARGET provider_test_support)
  add_executable(provider_bench ${CMAKE_CURRENT_LIST_DIR}/provider_bench.cpp)
  target_link_libraries(provider_bench PRIVATE provider monitor_module_objects provider_test_support qxtesting benchmark::benchmark_main)
endif()
if(TARGET module_test_support)
  add_executable(provider_end_to_end_bench ${CMAKE_CURRENT_LIST_DIR}/provider_end_to_end_bench.cpp)
  target_link_libraries(provider_end_to_end_bench PRIVATE module_test_support qxtesting benchmark::benchmark_main)
  add_dependencies(provider_end_to_end_bench QXWmiDiskTEvt)
endif()
