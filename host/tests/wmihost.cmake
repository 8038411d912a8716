# The binary tests run wmihost itself, with the module built beside it.
if(TARGET hostlib_wmihost_test)
  add_dependencies(hostlib_wmihost_test wmihost)
  if(TARGET QXWmiDiskTEvt)
    add_dependencies(hostlib_wmihost_test QXWmiDiskTEvt)
  endif()
endif()
