# The fringe removal filter: plain rows in, rows out. Linked statically by the
# plug-in, the tests and the benchmarks.
set(KEL_FRINGE_FILTER_DIR "${CMAKE_CURRENT_LIST_DIR}/Source")
set(KEL_FRINGE_FILTER_SOURCES
  "${KEL_FRINGE_FILTER_DIR}/ImageFringeRemoval.cpp"
  CACHE INTERNAL "Sources of the fringe removal filter")
set(KEL_FRINGE_FILTER_INCLUDE_DIR "${KEL_FRINGE_FILTER_DIR}"
  CACHE INTERNAL "Include folder of the fringe removal filter")

# GCC 12's straight-line vectorizer fuses a product with an add/subtract pair
# into one fused multiply-add/subtract even under -ffp-contract=off, when the
# target has FMA (-march=native on current x86, or by default on AArch64).
# That changes the filter's doubles, so the filter's code is kept out of it.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-tree-slp-vectorize KEL_HAVE_NO_SLP_VECTORIZE)
if(KEL_HAVE_NO_SLP_VECTORIZE)
  set(KEL_FRINGE_FILTER_OPTIONS -fno-tree-slp-vectorize
    CACHE INTERNAL "Compile options the filter's code needs to stay bit-exact")
else()
  set(KEL_FRINGE_FILTER_OPTIONS "" CACHE INTERNAL "Compile options the filter's code needs to stay bit-exact")
endif()

add_library(kelfringefilter STATIC
  ${KEL_FRINGE_FILTER_SOURCES}
  "${KEL_FRINGE_FILTER_DIR}/ImageFringeRemoval.h"
  "${KEL_FRINGE_FILTER_DIR}/ImageBufferImpl.h"
  "${KEL_FRINGE_FILTER_DIR}/MedianNetworks.h")
set_target_properties(kelfringefilter PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(kelfringefilter PUBLIC "${KEL_FRINGE_FILTER_DIR}")
# PUBLIC: whoever includes the header compiles its inline conversions too.
target_compile_options(kelfringefilter PUBLIC ${KEL_FRINGE_FILTER_OPTIONS})
target_link_libraries(kelfringefilter PUBLIC kel_include)
