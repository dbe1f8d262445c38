# Writes a header holding a Lua script as a C++ raw string:
#   cmake -DINPUT=script.lua -DOUTPUT=Script.h -DNAME=c_szScript -P EmbedScript.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")LUA\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's closing delimiter")
endif()
get_filename_component(source "${INPUT}" NAME)
set(content "// Generated from ${source} at build time; edit that file.\n#pragma once\n\nnamespace kel {\nnamespace tools {\nconstexpr const char* ${NAME} = R\"LUA(${text})LUA\";\n}\n}\n")
# Unchanged content leaves the header's time alone, so nothing rebuilds.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
