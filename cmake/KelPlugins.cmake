# The plug-ins: every shared or module library defined below
# Source/Enhancements. Each one is installed into <libdir>/kel/plugins (the
# folder the installed tools load from) with the run path to <libdir>, and
# linked into the build tree's <build>/lib/kel/plugins, so that tools run
# from the build tree find the same set. A new plug-in needs nothing here.
#
# Included from the top-level CMakeLists.txt after every add_subdirectory.

function(kel_collect_plugins variable directory)
  set(found "")
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kel_collect_plugins(below "${subdirectory}")
    list(APPEND found ${below})
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

set(KEL_PLUGINS "")
set(_kel_enhancements "${PROJECT_SOURCE_DIR}/Source/Enhancements")
get_property(_kel_top_subdirectories DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
foreach(_kel_subdirectory IN LISTS _kel_top_subdirectories)
  string(FIND "${_kel_subdirectory}/" "${_kel_enhancements}/" _kel_at)
  if(_kel_at EQUAL 0)
    kel_collect_plugins(_kel_found "${_kel_subdirectory}")
    list(APPEND KEL_PLUGINS ${_kel_found})
  endif()
endforeach()
list(SORT KEL_PLUGINS)
if(NOT KEL_PLUGINS)
  message(FATAL_ERROR "No plug-in defined below Source/Enhancements: "
                      "add_subdirectory the plug-ins before including KelPlugins.cmake")
endif()
message(STATUS "Plug-ins: ${KEL_PLUGINS}")

kel_install_rpath(_kel_plugin_rpath "${KEL_INSTALL_PLUGINDIR}")
# The build tree's plug-in folder, rebuilt from scratch so that a plug-in
# that is gone leaves no dangling link behind.
set(_kel_link_commands
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${KEL_BUILD_PLUGINDIR}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KEL_BUILD_PLUGINDIR}")
foreach(_kel_plugin IN LISTS KEL_PLUGINS)
  set_target_properties(${_kel_plugin} PROPERTIES INSTALL_RPATH "${_kel_plugin_rpath}")
  install(TARGETS ${_kel_plugin} LIBRARY DESTINATION ${KEL_INSTALL_PLUGINDIR})
  list(APPEND _kel_link_commands
    COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:${_kel_plugin}>"
            "${KEL_BUILD_PLUGINDIR}/$<TARGET_FILE_NAME:${_kel_plugin}>")
endforeach()
set(_kel_links_stamp "${PROJECT_BINARY_DIR}/CMakeFiles/kel_build_plugin_dir.stamp")
add_custom_command(OUTPUT "${_kel_links_stamp}" ${_kel_link_commands}
  COMMAND ${CMAKE_COMMAND} -E touch "${_kel_links_stamp}"
  DEPENDS ${KEL_PLUGINS}
  COMMENT "Linking the plug-ins into ${KEL_BUILD_PLUGINDIR}"
  VERBATIM)
add_custom_target(kel_build_plugin_dir ALL DEPENDS "${_kel_links_stamp}")
foreach(_kel_tool kelhost defringe)
  if(TARGET ${_kel_tool})
    add_dependencies(${_kel_tool} kel_build_plugin_dir)
  endif()
endforeach()
