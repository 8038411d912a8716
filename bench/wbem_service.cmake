# The WMI service stand-in: keyed queries and lookups on small and large classes, property
# access on class objects.
add_executable(wbem_service_bench ${CMAKE_CURRENT_SOURCE_DIR}/wbem_service_bench.cpp)
target_link_libraries(wbem_service_bench PRIVATE wbem platform qxtesting benchmark::benchmark Threads::Threads)
