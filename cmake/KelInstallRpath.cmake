# kel_install_rpath(<variable> <install folder>)
#
# Sets <variable> to the run path that a file installed in <install folder>
# (relative to the prefix, or absolute) needs to find the project's libraries
# in <libdir>: "$ORIGIN/<relative path>" while KEL_INSTALL_RPATH is on, empty
# otherwise. Relative run paths survive cmake --install --prefix and DESTDIR.
function(kel_install_rpath variable folder)
  if(NOT KEL_INSTALL_RPATH)
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  file(RELATIVE_PATH relative "${folder}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "/+$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(${variable} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${variable} "$ORIGIN/${relative}" PARENT_SCOPE)
  endif()
endfunction()
