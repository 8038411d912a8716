# The module's tests load the module file itself.
foreach(t module_module_load_test module_registration_test module_end_to_end_test)
  if(TARGET ${t})
    add_dependencies(${t} QXWmiDiskTEvt)
  endif()
endforeach()
