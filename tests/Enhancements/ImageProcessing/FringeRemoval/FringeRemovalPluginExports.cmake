# Checks the dynamic symbols of the FringeRemoval plug-in:
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DPLUGIN=<libFringeRemoval.so> -P FringeRemovalPluginExports.cmake
# It must define register_in_engine and l_FringeRemoval, unmangled, and
# nothing else; the Lua API comes from the host, so it defines no lua_ symbol
# and does not depend on liblua.
execute_process(COMMAND "${NM}" -D --defined-only "${PLUGIN}"
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  # The linker's own markers are not exports of ours.
  if(NOT symbol MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    list(APPEND exported "${symbol}")
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL "l_FringeRemoval;register_in_engine")
  message(FATAL_ERROR "libFringeRemoval.so exports [${exported}], expected l_FringeRemoval and register_in_engine")
endif()

execute_process(COMMAND "${NM}" -D --undefined-only "${PLUGIN}" OUTPUT_VARIABLE undefined)
if(NOT undefined MATCHES " lua_pushcclosure\n")
  message(FATAL_ERROR "libFringeRemoval.so should take lua_pushcclosure from its host")
endif()
if(OBJDUMP)
  execute_process(COMMAND "${OBJDUMP}" -p "${PLUGIN}" OUTPUT_VARIABLE headers)
  if(headers MATCHES "NEEDED +[^\n]*(lua|luajit)")
    message(FATAL_ERROR "libFringeRemoval.so must not depend on a Lua library")
  endif()
endif()
message(STATUS "libFringeRemoval.so exports: ${exported}")
