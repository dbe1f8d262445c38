# The FringeRemoval command as a static library (the plug-in's and the
# tools' own), and the plug-in libFringeRemoval.so: register_in_engine and
# the command. Both take their Lua symbols from whoever links or loads them,
# so they use the Lua headers only, never liblua.
foreach(sTarget kelfringefilter kelbitmap kellog)
  if(NOT TARGET ${sTarget})
    message(FATAL_ERROR "FringeRemoval plug-in: the target ${sTarget} must be defined before this folder is added")
  endif()
endforeach()

set(sPluginDir "${CMAKE_CURRENT_LIST_DIR}/Source")
set(sPluginVersionScript "${sPluginDir}/FringeRemoval.map")

add_library(kelfringecommand STATIC
  "${sPluginDir}/FringeRemovalCommand.cpp"
  "${sPluginDir}/FringeRemovalCommand.h"
  "${sPluginDir}/OutProgress.h"
  "${sPluginDir}/PluginRun.h")
target_include_directories(kelfringecommand PUBLIC "${sPluginDir}")
target_link_libraries(kelfringecommand PUBLIC kel_lua_headers PRIVATE kelfringefilter kelbitmap kellog Boost::headers)

add_library(FringeRemoval SHARED "${sPluginDir}/FringeRemoval.cpp")
target_link_libraries(FringeRemoval PRIVATE kelfringecommand kelfringefilter kelbitmap kellog kel_lua_headers)
# Everything but the two entry points stays inside the library, the copies of
# the shared header code included.
target_link_options(FringeRemoval PRIVATE "LINKER:--version-script=${sPluginVersionScript}")
# Installed, with its run path, by cmake/KelPlugins.cmake like every plug-in.
set_target_properties(FringeRemoval PROPERTIES LINK_DEPENDS "${sPluginVersionScript}")
