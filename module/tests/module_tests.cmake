# The module's tests load the module file itself; the end-to-end machine also runs the WMI
# service stand-in in the test's process.
target_link_libraries(module_test_support PUBLIC wbem)
# Where the test data is when the test's environment does not say.
target_compile_definitions(module_test_support PRIVATE QX_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                       QX_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
foreach(t module_module_load_test module_registration_test module_end_to_end_test)
  if(TARGET ${t})
    add_dependencies(${t} QXWmiDiskTEvt)
  endif()
endforeach()
