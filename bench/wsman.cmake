# The WS-Management endpoint on loopback: Enumerate + Pull of 1,000 disk instances, and Get of one.
find_package(CURL REQUIRED)
add_executable(wsman_bench ${CMAKE_CURRENT_SOURCE_DIR}/wsman_bench.cpp)
target_link_libraries(wsman_bench PRIVATE endpoints wbem qxtesting CURL::libcurl benchmark::benchmark_main Threads::Threads)
