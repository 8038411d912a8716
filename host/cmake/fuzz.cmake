# libFuzzer targets for the host's parsers of outside input (clang, the `fuzz` preset).
if(QX_FUZZ)
  # Both targets read disk names as disks.cpp reads mount points: compiled once, for both.
  add_library(host_disks_fuzz_objects OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/disks.cpp)
  add_executable(replay_parser_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_parser_fuzz.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/replay.cpp)
  add_executable(mountinfo_parser_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mountinfo_parser_fuzz.cpp)
  foreach(target host_disks_fuzz_objects replay_parser_fuzz mountinfo_parser_fuzz)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  endforeach()
  foreach(target replay_parser_fuzz mountinfo_parser_fuzz)
    target_link_libraries(${target} PRIVATE host_disks_fuzz_objects)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
