# The loader tests' module: a shared library the tests load with LoadLibraryW.
add_library(qx_test_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/testmodule/test_module.cpp)
target_link_libraries(qx_test_module PRIVATE platform)
set_target_properties(qx_test_module PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX "" SUFFIX ".dll"
                      OUTPUT_NAME "QXTestModule" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/testmodules)
if(TARGET platform_modules_test)
  add_dependencies(platform_modules_test qx_test_module)
endif()

# An in-process COM server registered through the registrar, for the activation tests.
add_library(qx_test_server SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/testmodule/test_server.cpp)
target_link_libraries(qx_test_server PRIVATE platform)
target_compile_options(qx_test_server PRIVATE -fno-gnu-unique)
set_target_properties(qx_test_server PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "QXTestServer"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/testmodules)
if(TARGET platform_inproc_test)
  add_dependencies(platform_inproc_test qx_test_server)
endif()
