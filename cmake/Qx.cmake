# Build conventions shared by every folder.

# Links go through lld when the compiler can use it: a tree has more than a hundred test
# executables, and lld links them in a fraction of the time the default (bfd) linker takes.
# QX_LINKER names another one (gold, bfd, ...); "default" keeps the compiler's own.
function(qx_choose_linker)
  set(QX_LINKER "auto" CACHE STRING "Linker (-fuse-ld=): auto (lld when usable), lld, gold, bfd or default")
  if(QX_LINKER STREQUAL "default")
    return()
  endif()
  set(linker ${QX_LINKER})
  if(linker STREQUAL "auto")
    set(linker lld)
  endif()
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "QX_LINKER_${linker}_WORKS" works)
  check_linker_flag(CXX "-fuse-ld=${linker}" ${works})
  if(${works})
    add_link_options(-fuse-ld=${linker})
  elseif(NOT QX_LINKER STREQUAL "auto")
    message(FATAL_ERROR "QX_LINKER=${QX_LINKER}: the compiler cannot link with -fuse-ld=${linker}")
  endif()
endfunction()

function(qx_setup_toolchain)
  add_compile_options(-Wall -Wextra)
  # GCC 12 reports std::variant and std::optional members as "maybe uninitialized" once the
  # optimiser inlines their moves (-O2: release, asan, tsan); clang and -O0 builds keep the
  # check. In a release GCC 12 also misreads std::string's operator+ on a literal as an
  # overlapping memcpy (-Wrestrict, GCC bug 105329) and, at -O2, as one out of the string's
  # bounds (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread: the same inlining).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-array-bounds>
                          $<$<CONFIG:Release>:-Wno-stringop-overflow> $<$<CONFIG:Release>:-Wno-stringop-overread>)
    endif()
  endif()
  # A release links only what it uses: unreferenced functions and data are dropped, and a
  # library nothing calls into is not a dependency (fewer pages mapped per process).
  add_compile_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)
  add_link_options($<$<CONFIG:Release>:LINKER:--gc-sections> $<$<CONFIG:Release>:LINKER:--as-needed>)
  qx_choose_linker()
  if(QX_WERROR)
    add_compile_options(-Werror)
  endif()
  if(QX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(QX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT QX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QX_SANITIZE must be address, thread or empty, not '${QX_SANITIZE}'")
  endif()
endfunction()

# Every test executable reuses one precompiled header of GoogleTest, GoogleMock and the
# standard headers the tests use most: parsing them is a sixth to a quarter of a test file's
# compile time, and there are more than a hundred test files.
function(qx_test_pch target)
  if(NOT TARGET qx_test_pch)
    set(stub ${CMAKE_BINARY_DIR}/qx_test_pch.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Owns the tests' precompiled header.\n")
    # An executable, so that the header is compiled as the tests are (-fPIE, not -fPIC).
    add_executable(qx_test_pch ${stub})
    target_link_libraries(qx_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
    # The same definitions as every test executable, or the header would not be reused.
    target_compile_definitions(qx_test_pch PRIVATE "QX_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    target_precompile_headers(qx_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <atomic> <filesystem> <fstream> <functional> <map> <memory> <optional>
      <sstream> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM qx_test_pch)
endfunction()

# qx_library_pch(<target>): a precompiled header for a library's own sources, of the standard
# headers they include most, in the debug build, where parsing is most of a source's compile
# time (a quarter less compile time for platform and wbem). Not for hostlib: a header of
# CLI11 and nlohmann-json there made its sources twice as slow.
function(qx_library_pch target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_precompile_headers(${target} PRIVATE
      <algorithm> <atomic> <cstdio> <cstring> <functional> <map> <memory> <mutex>
      <optional> <string> <string_view> <vector>)
  endif()
endfunction()

# qx_component(<name> [SHARED] [DEPS <targets>...])
#
# One library per folder: every .cpp below the folder except tests/, fuzz/, testdata/ and main/ (executables).
# Tests: each tests/*_test.cpp becomes its own executable (so one broken test file does not
# stop the others from building), linked with tests/support/*.cpp, the library and GoogleTest.
# Any tests/*.cmake or cmake/*.cmake fragment in the folder is included for extra targets
# (child-process helpers, test modules, fuzzers).
function(qx_component name)
  cmake_parse_arguments(Q "SHARED" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|fuzz|testdata|main)/")
  if(srcs)
    if(Q_SHARED)
      add_library(${name} SHARED ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()

  file(GLOB fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  foreach(f ${fragments})
    include(${f})
  endforeach()

  if(NOT QX_TESTS)
    return()
  endif()
  if(NOT name STREQUAL "qxtesting")
    set(testing_lib qxtesting)
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support)
    add_library(${name}_test_support STATIC ${support})
    target_link_libraries(${name}_test_support PUBLIC ${name} ${testing_lib} GTest::gtest GTest::gmock)
    target_compile_definitions(${name}_test_support PRIVATE "QX_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    set(support_lib ${name}_test_support)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    add_executable(${name}_${tn} ${t})
    target_link_libraries(${name}_${tn} PRIVATE ${support_lib} ${testing_lib} ${name} GTest::gmock GTest::gtest_main Threads::Threads)
    # The source tree is compiled in: a list of two variables in ENVIRONMENT does not survive
    # gtest_discover_tests (the second becomes a property name of its own).
    target_compile_definitions(${name}_${tn} PRIVATE "QX_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    qx_test_pch(${name}_${tn})
    # Every parameterised suite names its cases; without NO_PRETTY_VALUES ctest would append
    # the printed parameter (raw bytes, pointers among them) to each such name.
    gtest_discover_tests(${name}_${tn} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
  file(GLOB test_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
  foreach(f ${test_fragments})
    include(${f})
  endforeach()
endfunction()
