# SPDX-License-Identifier: MIT
# Fails when a source file differs from what clang-format makes of it.
#   cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P format_check.cmake
set(files)
foreach(dir libUDS simecu tools tests fuzzers benchmarks)
  file(GLOB_RECURSE found "${SOURCE_DIR}/${dir}/*.c" "${SOURCE_DIR}/${dir}/*.cpp"
       "${SOURCE_DIR}/${dir}/*.h")
  list(APPEND files ${found})
endforeach()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "files not formatted with clang-format:\n${errors}")
endif()
list(LENGTH files count)
message(STATUS "${count} files formatted")
