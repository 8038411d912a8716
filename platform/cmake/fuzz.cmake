# libFuzzer targets for the platform's text parsers (clang, the `fuzz` preset): .reg import,
# registry scripts and the wide printf engine. The parser's own source is compiled into each
# fuzzer with coverage; the rest comes from the uninstrumented platform library, whose
# definitions the executable's copies take precedence over.
if(QX_FUZZ)
  set(regfile_import_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/registry/regfile_reader.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/src/registry/regfile_writer.cpp)
  set(registry_script_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/inproc/registrar.cpp)
  set(wide_format_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/crt/wformat.cpp)
  foreach(target regfile_import_fuzz registry_script_fuzz wide_format_fuzz)
    add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.cpp ${${target}_sources})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PRIVATE platform)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
