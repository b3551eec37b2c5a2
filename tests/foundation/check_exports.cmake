# SPDX-License-Identifier: MIT
# Checks what the shared library shows the dynamic linker: exactly the ten
# OXEL_ functions, defined as code with C linkage, and the versioned file
# name with its SONAME and development link.
#
# Run with: cmake -DNM=<nm> -DREADELF=<readelf> -DLIBRARY=<real file>
#                 -DLINKER_FILE=<liboxel.so> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM READELF LIBRARY LINKER_FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(expected
  OXEL_Init OXEL_OnReceive OXEL_Release OXEL_Request OXEL_SetParam
  OXEL_SetTesterPresent OXEL_SetTransmitHandler OXEL_StartAloneFlowControl
  OXEL_Stop OXEL_StopAloneFlowControl)
set(failures "")

# Defined dynamic symbols: "<address> <type> <name>" (names not demangled, so a
# C++-mangled export would show as _Z... and fail the comparison).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_err}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(found "")
foreach(line IN LISTS nm_lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    list(APPEND failures "unexpected nm line: '${line}'")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  # A default version tag would read OXEL_Init@@...; the map is unversioned.
  list(APPEND found "${name}")
  list(FIND expected "${name}" index)
  if(index EQUAL -1)
    list(APPEND failures "extra defined dynamic symbol ${name} (type ${type})")
  elseif(NOT type STREQUAL "T")
    list(APPEND failures "${name} has type ${type}, not T (global code)")
  endif()
endforeach()
foreach(name IN LISTS expected)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    list(APPEND failures "${name} is not exported")
  endif()
endforeach()
list(LENGTH found count)
if(NOT count EQUAL 10)
  list(APPEND failures "${count} defined dynamic symbols instead of 10: ${found}")
endif()

# The SONAME the host's executable records at link time.
execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dyn_out ERROR_VARIABLE dyn_err RESULT_VARIABLE dyn_rc)
if(NOT dyn_rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${dyn_err}")
endif()
string(REGEX MATCHALL "\\(SONAME\\)[^\n]*" sonames "${dyn_out}")
list(LENGTH sonames soname_count)
if(NOT soname_count EQUAL 1)
  list(APPEND failures "${soname_count} SONAME entries")
elseif(NOT sonames MATCHES "\\[liboxel\\.so\\.20231025\\]$")
  list(APPEND failures "wrong SONAME: ${sonames}")
endif()

# The file itself and the development link next to it.
get_filename_component(file_name "${LIBRARY}" NAME)
if(NOT file_name STREQUAL "liboxel.so.20231025")
  list(APPEND failures "library file is ${file_name}, not liboxel.so.20231025")
endif()
get_filename_component(link_name "${LINKER_FILE}" NAME)
get_filename_component(link_dir "${LINKER_FILE}" DIRECTORY)
get_filename_component(lib_dir "${LIBRARY}" DIRECTORY)
if(NOT link_name STREQUAL "liboxel.so")
  list(APPEND failures "link file is ${link_name}, not liboxel.so")
elseif(NOT link_dir STREQUAL lib_dir)
  list(APPEND failures "liboxel.so is in ${link_dir}, the library in ${lib_dir}")
elseif(NOT IS_SYMLINK "${LINKER_FILE}")
  list(APPEND failures "liboxel.so is not a symbolic link")
else()
  file(READ_SYMLINK "${LINKER_FILE}" target)
  get_filename_component(target_name "${target}" NAME)
  if(NOT target_name STREQUAL "liboxel.so.20231025")
    list(APPEND failures "liboxel.so points to ${target}, not liboxel.so.20231025")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "exported interface check failed:\n  ${text}")
endif()
message(STATUS "exports: ${found}; SONAME liboxel.so.20231025")
