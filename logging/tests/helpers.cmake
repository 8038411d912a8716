# Child processes of the multi-process tests, and where those tests find them. They link the
# tests' support library rather than compiling its source once more.
foreach(helper server_log_writer common_log_writer)
  add_executable(logging_${helper} ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/${helper}.cpp)
  target_link_libraries(logging_${helper} PRIVATE logging_test_support)
endforeach()

foreach(test logging_server_log_multiprocess_test logging_common_log_multiprocess_test)
  if(TARGET ${test})
    add_dependencies(${test} logging_server_log_writer logging_common_log_writer)
    target_compile_definitions(${test} PRIVATE
      QX_SERVER_LOG_WRITER="$<TARGET_FILE:logging_server_log_writer>"
      QX_COMMON_LOG_WRITER="$<TARGET_FILE:logging_common_log_writer>")
  endif()
endforeach()
