# FillAlertIndication per indication against the WMI service stand-in, with its WMI queries
# and the rest of its work measured apart. Uses the alert tests' machine fixture.
if(TARGET alert_test_support)
  add_executable(alert_bench ${CMAKE_CURRENT_LIST_DIR}/alert_bench.cpp)
  target_link_libraries(alert_bench PRIVATE alert alert_test_support qxtesting benchmark::benchmark)
endif()
