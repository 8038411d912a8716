# Child processes for the registry's multi-process tests.
add_executable(registry_test_child ${CMAKE_CURRENT_SOURCE_DIR}/tests/child/registry_child.cpp)
target_link_libraries(registry_test_child PRIVATE platform)
if(TARGET platform_registry_multiprocess_test)
  add_dependencies(platform_registry_multiprocess_test registry_test_child)
endif()
