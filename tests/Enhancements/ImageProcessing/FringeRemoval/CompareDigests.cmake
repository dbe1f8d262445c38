# Runs two digest programs and fails unless they print the same text.
# -DBASELINE=<program> -DNATIVE=<program>
execute_process(COMMAND "${BASELINE}" OUTPUT_VARIABLE sBaseline RESULT_VARIABLE nBaseline)
execute_process(COMMAND "${NATIVE}" OUTPUT_VARIABLE sNative RESULT_VARIABLE nNative)
if(NOT nBaseline EQUAL 0 OR NOT nNative EQUAL 0)
  message(FATAL_ERROR "digest programs failed: ${nBaseline}, ${nNative}")
endif()
if(sBaseline STREQUAL "")
  message(FATAL_ERROR "no digests printed")
endif()
if(NOT sBaseline STREQUAL sNative)
  message(FATAL_ERROR "the -march=native build gives other bytes:\nbaseline:\n${sBaseline}native:\n${sNative}")
endif()
message(STATUS "identical digests:\n${sBaseline}")
