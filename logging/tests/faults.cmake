# The child process of the diagnostic log's fault tests, and where the tests find it.
# It links the tests' support library rather than compiling its source once more.
add_executable(logging_fault_log_child ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/fault_log_child.cpp)
target_link_libraries(logging_fault_log_child PRIVATE logging_test_support SQLite::SQLite3)
if(TARGET logging_faults_test)
  add_dependencies(logging_faults_test logging_fault_log_child)
  target_compile_definitions(logging_faults_test PRIVATE QX_FAULT_LOG_CHILD="$<TARGET_FILE:logging_fault_log_child>")
endif()
