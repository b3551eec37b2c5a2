# SPDX-License-Identifier: MIT
# Runs a check on a fixture that must make it fail: passes when the command
# ends with a non-zero status and its output matches EXPECT.
#   cmake -DCOMMAND="prog;arg;..." -DEXPECT=regex -P expect_failure.cmake
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed on its fixture; it should have failed")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "the check failed without naming the fault: ${EXPECT}")
endif()
