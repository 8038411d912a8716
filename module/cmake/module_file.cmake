# The module file, QXWmiDiskTEvt.dll: a shared library of the module's own objects and the
# folders linked below it. Only the entry points and the resource table are exported.
add_library(QXWmiDiskTEvt SHARED $<TARGET_OBJECTS:module>)
target_link_libraries(QXWmiDiskTEvt PRIVATE provider monitor alert wmi sync logging platform)
set_target_properties(QXWmiDiskTEvt PROPERTIES
  PREFIX "" OUTPUT_NAME "QXWmiDiskTEvt" SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/module
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/QXWmiDiskTEvt.map)
target_link_options(QXWmiDiskTEvt PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/QXWmiDiskTEvt.map -Wl,--no-undefined)
