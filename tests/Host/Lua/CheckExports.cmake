# Checks the dynamic symbols of the kelbitmap module:
#   cmake -DNM=<nm> -DMODULE=<kelbitmap.so> -P CheckExports.cmake
# It must define luaopen_kelbitmap and nothing else of its own, and define no
# Lua API symbol: those come from the interpreter that loads it.
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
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
if(NOT exported STREQUAL "luaopen_kelbitmap")
  message(FATAL_ERROR "kelbitmap.so exports [${exported}], expected only luaopen_kelbitmap")
endif()
execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}" OUTPUT_VARIABLE undefined)
if(NOT undefined MATCHES " lua_newuserdata\n")
  message(FATAL_ERROR "kelbitmap.so should take lua_newuserdata from its host")
endif()
