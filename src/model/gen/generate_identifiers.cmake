# Generates the identifier constants and the identifier list from the identifier
# table (number TAB name per line, '#' comments and empty lines allowed).
#
#   cmake -DKV_ID_TABLE=<identifiers.tsv> -DKV_ID_OUT_DIR=<dir> -P generate_identifiers.cmake
#
# Writes <dir>/identifier_constants.h (one constant per identifier) and
# <dir>/identifier_entries.inc (the {number, "name"} list in ascending order).
# Stops with an error when a line is malformed, a number lies outside -1..15066,
# the numbers are not strictly ascending (so no number is used twice), a name is
# used twice, or ID_NONE = -1 / ID_IDCOUNT = 15066 are missing.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED KV_ID_TABLE OR NOT DEFINED KV_ID_OUT_DIR)
  message(FATAL_ERROR "generate_identifiers.cmake needs KV_ID_TABLE and KV_ID_OUT_DIR")
endif()

set(_id_min -1)
set(_id_max 15066)

file(STRINGS "${KV_ID_TABLE}" _lines ENCODING UTF-8)

set(_constants "")
set(_entries "")
set(_previous "")
set(_count 0)
set(_line_no 0)
foreach(_line IN LISTS _lines)
  math(EXPR _line_no "${_line_no} + 1")
  if(_line MATCHES "^[ \t]*$" OR _line MATCHES "^[ \t]*#")
    continue()
  endif()
  if(NOT _line MATCHES "^(-?[0-9]+)\t([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")
    message(FATAL_ERROR "${KV_ID_TABLE}: line ${_line_no} is not 'number<TAB>name': '${_line}'")
  endif()
  set(_number "${CMAKE_MATCH_1}")
  set(_name "${CMAKE_MATCH_2}")
  if(_number LESS _id_min OR _number GREATER _id_max)
    message(FATAL_ERROR "${KV_ID_TABLE}: line ${_line_no}: ${_name} = ${_number} lies outside ${_id_min}..${_id_max}")
  endif()
  if(NOT _previous STREQUAL "" AND NOT _number GREATER _previous)
    message(FATAL_ERROR "${KV_ID_TABLE}: line ${_line_no}: ${_name} = ${_number} does not follow ${_previous}; "
                        "keep the numbers strictly ascending (each number once)")
  endif()
  if(DEFINED _seen_${_name})
    message(FATAL_ERROR "${KV_ID_TABLE}: line ${_line_no}: name ${_name} is used twice (also ${_seen_${_name}})")
  endif()
  set(_seen_${_name} ${_number})
  set(_previous ${_number})
  math(EXPR _count "${_count} + 1")
  string(APPEND _constants "inline constexpr int32_t ${_name} = ${_number};\n")
  string(APPEND _entries "{${_number}, \"${_name}\"},\n")
endforeach()

if(NOT "${_seen_ID_NONE}" STREQUAL "-1")
  message(FATAL_ERROR "${KV_ID_TABLE}: ID_NONE must be listed with -1")
endif()
if(NOT "${_seen_ID_IDCOUNT}" STREQUAL "15066")
  message(FATAL_ERROR "${KV_ID_TABLE}: ID_IDCOUNT must be listed with 15066")
endif()

set(_banner "// Generated from data/identifiers.tsv by src/model/gen/generate_identifiers.cmake; do not edit.\n")

# Written through a temporary file and copied only when the text changed, so that an
# edit of comments in the table does not rebuild everything that includes the constants.
function(_kv_write_if_changed path text)
  file(WRITE "${path}.tmp" "${text}")
  file(COPY_FILE "${path}.tmp" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.tmp")
endfunction()

string(CONCAT _header_text "${_banner}#pragma once\n\n#include <cstdint>\n\n"
  "inline constexpr int32_t kIdentifierEntryCount = ${_count};\n\n" "${_constants}")
_kv_write_if_changed("${KV_ID_OUT_DIR}/identifier_constants.h" "${_header_text}")
_kv_write_if_changed("${KV_ID_OUT_DIR}/identifier_entries.inc" "${_banner}${_entries}")
