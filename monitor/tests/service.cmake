# The test support runs the WMI service stand-in, so the monitor's tests link the service
# (tests only: the monitor's own code reaches WMI through COM alone).
if(TARGET monitor_test_support)
  target_link_libraries(monitor_test_support PUBLIC wbem)
endif()
