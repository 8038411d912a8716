# The provider module the end-to-end tests register under HKCR\CLSID and the service loads.
add_library(qx_test_providers SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/testprovider/test_providers.cpp)
target_link_libraries(qx_test_providers PRIVATE platform)
target_compile_options(qx_test_providers PRIVATE -fno-gnu-unique)
set_target_properties(qx_test_providers PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "QXTestProviders"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wbem/testmodules)
if(TARGET wbem_providers_end_to_end_test)
  add_dependencies(wbem_providers_end_to_end_test qx_test_providers)
endif()
