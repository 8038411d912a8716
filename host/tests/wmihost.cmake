# The binary tests run wmihost itself, with the module built beside it.
foreach(binary_test hostlib_wmihost_test hostlib_wmihost_admin_test hostlib_owner_only_test hostlib_other_accounts_test
                    hostlib_consumers_test hostlib_disk_state_binary_test
                    hostlib_watch_policy_binary_test hostlib_metrics_run_test)
  if(TARGET ${binary_test})
    add_dependencies(${binary_test} wmihost)
    if(TARGET QXWmiDiskTEvt)
      add_dependencies(${binary_test} QXWmiDiskTEvt)
    endif()
  endif()
endforeach()

# The installed tree: the test runs `cmake --install` of this build, manual page included.
if(TARGET hostlib_service_test)
  add_dependencies(hostlib_service_test wmihost wmihost_manpage)
  if(TARGET QXWmiDiskTEvt)
    add_dependencies(hostlib_service_test QXWmiDiskTEvt)
  endif()
  target_compile_definitions(hostlib_service_test PRIVATE "QX_CMAKE_COMMAND=\"${CMAKE_COMMAND}\""
                                                          "QX_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
endif()
