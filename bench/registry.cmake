# The registry: a value read through an open key and a write, beside bare SQLite statements
# on the same schema as the floor.
add_executable(registry_bench ${CMAKE_CURRENT_SOURCE_DIR}/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE platform qxtesting SQLite::SQLite3 benchmark::benchmark)

# `reg query /s` over 10,000 keys, with and without large values elsewhere in the store.
add_executable(registry_listing_bench ${CMAKE_CURRENT_SOURCE_DIR}/registry_listing_bench.cpp)
target_link_libraries(registry_listing_bench PRIVATE platform qxtesting benchmark::benchmark)

# RegEnumValueW over one key of 1,000, 10,000 and 100,000 values: time per value about constant.
add_executable(registry_enum_bench ${CMAKE_CURRENT_SOURCE_DIR}/registry_enum_bench.cpp)
target_link_libraries(registry_enum_bench PRIVATE platform qxtesting benchmark::benchmark)
