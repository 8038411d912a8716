# The platform's UTF-16 <-> UTF-8 conversions against the character-by-character rule.
add_executable(utf_bench ${CMAKE_CURRENT_SOURCE_DIR}/utf_bench.cpp)
target_link_libraries(utf_bench PRIVATE platform benchmark::benchmark)
