# libFuzzer target for the WQL parser (clang, the `fuzz` preset). The WQL front end needs only
# the platform's status headers and its stand-alone case fold, so it is compiled here with
# coverage instead of linking the uninstrumented wbem library.
if(QX_FUZZ)
  set(wql_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/value.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/tokenizer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/ast.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/parser.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/planner.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/evaluator.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wql/event_query.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/core/casefold.cpp)
  add_executable(wql_parser_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wql_parser_fuzz.cpp ${wql_fuzz_sources})
  target_include_directories(wql_parser_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/platform/include ${QX_CASEFOLD_DIR})
  target_compile_options(wql_parser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(wql_parser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
