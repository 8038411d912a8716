# The module's tests load the module file itself; the end-to-end test also runs the WMI
# service stand-in in the test process.
foreach(t module_module_load_test module_registration_test module_end_to_end_test)
  if(TARGET ${t})
    add_dependencies(${t} QXWmiDiskTEvt)
  endif()
endforeach()
if(TARGET module_end_to_end_test)
  target_link_libraries(module_end_to_end_test PRIVATE wbem)
endif()
