# wmihost run --wsman with the Debian WS-Management clients (wsl, python3-winrm): slow, so
# labelled `server` (run once, in the debug pass, not under every sanitizer).
if(TARGET hostlib_test_support)
  add_executable(hostlib_wsman_itest ${CMAKE_CURRENT_LIST_DIR}/wsman_itest.cpp)
  target_link_libraries(hostlib_wsman_itest PRIVATE hostlib_test_support qxtesting hostlib GTest::gtest_main Threads::Threads)
  target_include_directories(hostlib_wsman_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(hostlib_wsman_itest wmihost)
  if(TARGET QXWmiDiskTEvt)
    add_dependencies(hostlib_wsman_itest QXWmiDiskTEvt)
  endif()
  gtest_discover_tests(hostlib_wsman_itest DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES LABELS server ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
