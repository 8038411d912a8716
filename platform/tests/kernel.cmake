# Child processes for the kernel objects' multi-process tests (and benchmarks).
add_executable(kernel_test_child ${CMAKE_CURRENT_SOURCE_DIR}/tests/child/kernel_child.cpp)
target_link_libraries(kernel_test_child PRIVATE platform)
foreach(t platform_sync_multiprocess_test platform_file_multiprocess_test)
  if(TARGET ${t})
    add_dependencies(${t} kernel_test_child)
  endif()
endforeach()
