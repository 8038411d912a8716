# The machine's one case rule comes from the Unicode data (Debian's unicode-data): every BMP
# character's simple uppercase mapping, written as a list of pairs that casefold.cpp packs
# into a two-level table at compile time. Read at configure time, so targets that compile
# casefold.cpp themselves (the WQL fuzzer) need no build step; a newer data file reconfigures.
set(QX_UNICODE_DATA /usr/share/unicode/UnicodeData.txt CACHE FILEPATH "UnicodeData.txt of the Unicode character database")
if(NOT EXISTS ${QX_UNICODE_DATA})
  message(FATAL_ERROR "${QX_UNICODE_DATA} is missing: install the unicode-data package (tools/setup)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QX_UNICODE_DATA})

set(hex4 "[0-9A-F][0-9A-F][0-9A-F][0-9A-F]")
string(REPEAT ";[^;]*" 11 other_fields)
# code;name;...;simple uppercase;... with both code points in the BMP.
file(STRINGS ${QX_UNICODE_DATA} mapped REGEX "^${hex4}${other_fields};${hex4};")
set(pairs "")
foreach(line IN LISTS mapped)
  string(REGEX MATCH "^(${hex4})${other_fields};(${hex4});" match "${line}")
  string(APPEND pairs "{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
endforeach()
list(LENGTH mapped pair_count)
if(pair_count LESS 1000)
  message(FATAL_ERROR "${QX_UNICODE_DATA} gave only ${pair_count} case mappings")
endif()

set(QX_CASEFOLD_DIR ${CMAKE_BINARY_DIR}/generated/casefold CACHE INTERNAL "")
file(CONFIGURE OUTPUT ${QX_CASEFOLD_DIR}/casefold_pairs.inc
     CONTENT "// Generated from ${QX_UNICODE_DATA}: {code point, simple uppercase}.\n${pairs}")
target_include_directories(platform PRIVATE ${QX_CASEFOLD_DIR})
