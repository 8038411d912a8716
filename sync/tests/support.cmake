# The sync tests read the server log with the logging tests' helpers.
foreach(test sync_mutex_test sync_mutex_creation_failure_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE logging_test_support)
  endif()
endforeach()
if(TARGET sync_mutex_creation_failure_test)
  target_link_libraries(sync_mutex_creation_failure_test PRIVATE ${CMAKE_DL_LIBS})
endif()
