# libFuzzer target for the request decoder (clang, the `fuzz` preset). The decoder needs only
# nlohmann-json and the platform's status headers, so it is compiled here with coverage.
if(QX_FUZZ)
  add_executable(request_decoder_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/request_decoder_fuzz.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/protocol.cpp)
  target_include_directories(request_decoder_fuzz PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
  target_compile_options(request_decoder_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(request_decoder_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
