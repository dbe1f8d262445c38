# The fringe removal filter: plain rows in, rows out. Linked statically by the
# plug-in, the tests and the benchmarks.
set(KEL_FRINGE_FILTER_DIR "${CMAKE_CURRENT_LIST_DIR}/Source")
set(KEL_FRINGE_FILTER_SOURCES
  "${KEL_FRINGE_FILTER_DIR}/ImageFringeRemoval.cpp"
  CACHE INTERNAL "Sources of the fringe removal filter")
set(KEL_FRINGE_FILTER_INCLUDE_DIR "${KEL_FRINGE_FILTER_DIR}"
  CACHE INTERNAL "Include folder of the fringe removal filter")

add_library(kelfringefilter STATIC
  ${KEL_FRINGE_FILTER_SOURCES}
  "${KEL_FRINGE_FILTER_DIR}/ImageFringeRemoval.h"
  "${KEL_FRINGE_FILTER_DIR}/ImageBufferImpl.h"
  "${KEL_FRINGE_FILTER_DIR}/MedianNetworks.h")
set_target_properties(kelfringefilter PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(kelfringefilter PUBLIC "${KEL_FRINGE_FILTER_DIR}")
target_link_libraries(kelfringefilter PUBLIC kel_include)
