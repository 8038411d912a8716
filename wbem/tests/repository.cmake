# Child processes for the repository's multi-process tests.
add_executable(wbem_repository_child ${CMAKE_CURRENT_SOURCE_DIR}/tests/child/repository_child.cpp)
target_link_libraries(wbem_repository_child PRIVATE wbem)
if(TARGET wbem_repository_multiprocess_test)
  add_dependencies(wbem_repository_multiprocess_test wbem_repository_child)
endif()
