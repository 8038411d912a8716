# libFuzzer targets for the object path parser and the MOF compiler (clang, the `fuzz`
# preset). The wbem sources they exercise are compiled here with coverage; the platform
# library is linked as it is.
if(QX_FUZZ)
  file(GLOB wbem_model_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/object/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/path/*.cpp)
  file(GLOB wbem_mof_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/mof/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/repository/*.cpp
       # The repository checks consumer instances when they are stored.
       ${CMAKE_CURRENT_SOURCE_DIR}/consumers/*.cpp)
  # Both fuzzers use the object model: it is compiled once, for both.
  add_library(wbem_model_fuzz_objects OBJECT ${wbem_model_sources})
  add_executable(object_path_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/object_path_fuzz.cpp)
  add_executable(mof_compiler_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mof_compiler_fuzz.cpp ${wbem_mof_sources})
  target_link_libraries(wbem_model_fuzz_objects PRIVATE platform CURL::libcurl PkgConfig::SYSTEMD)
  foreach(target wbem_model_fuzz_objects object_path_fuzz mof_compiler_fuzz)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  endforeach()
  foreach(target object_path_fuzz mof_compiler_fuzz)
    target_link_libraries(${target} PRIVATE wbem_model_fuzz_objects platform CURL::libcurl PkgConfig::SYSTEMD)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
