# The tests against real servers and clients from Debian: Prometheus and Alertmanager, and the
# WS-Management clients (wsl, python3-winrm) against run --wsman, and curl on the local
# socket. Slow, so labelled `server` (run once, in the debug pass: the sanitizer presets neither build nor run them).
if(TARGET hostlib_test_support AND QX_SERVER_TESTS)
  foreach(itest servers_itest wsman_itest wsman_local_itest)
    add_executable(hostlib_${itest} ${CMAKE_CURRENT_LIST_DIR}/${itest}.cpp)
    target_link_libraries(hostlib_${itest} PRIVATE hostlib_test_support qxtesting hostlib GTest::gtest_main Threads::Threads)
    target_include_directories(hostlib_${itest} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(hostlib_${itest} wmihost)
    if(TARGET QXWmiDiskTEvt)
      add_dependencies(hostlib_${itest} QXWmiDiskTEvt)
    endif()
    gtest_discover_tests(hostlib_${itest} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      PROPERTIES LABELS server ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endif()
