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
  foreach(target object_path_fuzz mof_compiler_fuzz)
    if(target STREQUAL "object_path_fuzz")
      add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.cpp ${wbem_model_sources})
    else()
      add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.cpp ${wbem_model_sources} ${wbem_mof_sources})
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
    target_link_libraries(${target} PRIVATE platform CURL::libcurl PkgConfig::SYSTEMD)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
