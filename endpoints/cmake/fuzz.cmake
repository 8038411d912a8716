# libFuzzer targets for the endpoints' request decoders (clang, the `fuzz` preset): the local
# socket's (nlohmann-json and the platform's status headers) and WS-Management's (libxml2).
if(QX_FUZZ)
  add_executable(request_decoder_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/request_decoder_fuzz.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/protocol.cpp)
  add_executable(wsman_request_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wsman_request_fuzz.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/wsman/request.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/wsman/fault.cpp)
  target_link_libraries(wsman_request_fuzz PRIVATE PkgConfig::LIBXML2)
  foreach(target request_decoder_fuzz wsman_request_fuzz)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
