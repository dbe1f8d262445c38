# Runs a digest program and fails unless it prints the expected text.
# -DPROGRAM=<program> -DEXPECTED=<file>
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE sActual RESULT_VARIABLE nResult)
if(NOT nResult EQUAL 0)
  message(FATAL_ERROR "digest program failed: ${nResult}")
endif()
file(READ "${EXPECTED}" sExpected)
if(NOT sActual STREQUAL sExpected)
  message(FATAL_ERROR "the filter gives other bytes:\nexpected:\n${sExpected}actual:\n${sActual}")
endif()
message(STATUS "expected digests:\n${sActual}")
