# The plug-in libFringeRemoval.so: register_in_engine and the FringeRemoval
# command. It takes its Lua symbols from the host that loads it, so it links
# the Lua headers only, never liblua.
if(NOT TARGET kelfringefilter OR NOT TARGET kelbitmap OR NOT TARGET kellog)
  message(STATUS "FringeRemoval plug-in: waiting for the filter, kelbitmap and kellog libraries")
  return()
endif()

set(KEL_PLUGIN_DIR "${CMAKE_CURRENT_LIST_DIR}/Source")
set(KEL_PLUGIN_VERSION_SCRIPT "${KEL_PLUGIN_DIR}/FringeRemoval.map")

add_library(FringeRemoval SHARED
  "${KEL_PLUGIN_DIR}/FringeRemoval.cpp"
  "${KEL_PLUGIN_DIR}/OutProgress.h")
target_include_directories(FringeRemoval PRIVATE "${KEL_PLUGIN_DIR}")
target_link_libraries(FringeRemoval PRIVATE kelfringefilter kelbitmap kellog Boost::headers kel_lua_headers)
# Everything but the two entry points stays inside the library, the copies of
# the shared header code included.
target_link_options(FringeRemoval PRIVATE "LINKER:--version-script=${KEL_PLUGIN_VERSION_SCRIPT}")
set_target_properties(FringeRemoval PROPERTIES
  LINK_DEPENDS "${KEL_PLUGIN_VERSION_SCRIPT}"
  # Installed in <libdir>/kel/plugins, two levels below libkelbitmap.so.
  INSTALL_RPATH "$ORIGIN/../..")

install(TARGETS FringeRemoval LIBRARY DESTINATION ${KEL_INSTALL_PLUGINDIR})
