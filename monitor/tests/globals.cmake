# Every monitor test program takes the process-wide objects the module would define.
file(GLOB monitor_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(t ${monitor_tests})
  get_filename_component(tn ${t} NAME_WE)
  target_link_libraries(monitor_${tn} PRIVATE monitor_module_objects)
endforeach()
