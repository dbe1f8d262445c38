# Checks the dynamic symbols of a library that a Lua host loads:
#   cmake -DNM=<nm> [-DOBJDUMP=<objdump>] -DLIBRARY=<file.so>
#         -DEXPORTS=<sym>[,<sym>...] -DFROM_HOST=<lua_ symbol> -P CheckExports.cmake
# It must define exactly EXPORTS, unmangled, and no Lua API symbol: those come
# from the interpreter that loads it, so FROM_HOST must be undefined in it and
# no NEEDED entry may name a Lua library.
get_filename_component(name "${LIBRARY}" NAME)
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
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
string(REPLACE "," ";" expected "${EXPORTS}")
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${name} exports [${exported}], expected [${expected}]")
endif()

execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}" OUTPUT_VARIABLE undefined)
if(NOT undefined MATCHES " ${FROM_HOST}\n")
  message(FATAL_ERROR "${name} should take ${FROM_HOST} from its host")
endif()
if(OBJDUMP)
  execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE headers)
  if(headers MATCHES "NEEDED +[^\n]*(lua|luajit)")
    message(FATAL_ERROR "${name} must not depend on a Lua library")
  endif()
endif()
message(STATUS "${name} exports: ${exported}")
