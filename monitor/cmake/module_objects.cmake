# The monitor's process-wide objects for test and benchmark programs that link the monitor
# without the module (the module defines its own). An object library, so each program that
# links it holds the definitions itself, whatever the link order.
add_library(monitor_module_objects OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/tests/globals/module_objects.cpp)
target_link_libraries(monitor_module_objects PUBLIC monitor)
