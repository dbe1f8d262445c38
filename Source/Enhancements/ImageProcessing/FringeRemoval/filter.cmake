# The fringe removal filter: plain rows in, rows out. Linked statically by the
# plug-in, the command library, the tests and the benchmarks.
set(sFilterDir "${CMAKE_CURRENT_LIST_DIR}/Source")
set(sFilterSources
  "${sFilterDir}/ImageFringeRemoval.cpp"
  "${sFilterDir}/ImageFringeRemoval.h"
  "${sFilterDir}/ImageBufferImpl.h"
  "${sFilterDir}/MedianNetworks.h"
  "${sFilterDir}/FringeKernels.h"
  "${sFilterDir}/FringeFindImpl.h"
  "${sFilterDir}/FringeKernelsSSE2.cpp")

# AVX2 row code in a unit of its own, chosen at run time: -mavx2 without
# -mfma, and no contraction, so that every product is still rounded before it
# is added.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND sFilterSources "${sFilterDir}/FringeKernelsAVX2.cpp")
  set_source_files_properties("${sFilterDir}/FringeKernelsAVX2.cpp" PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mno-fma;-ffp-contract=off")
  # AVX-512 likewise, for the wider conversion and search.
  list(APPEND sFilterSources "${sFilterDir}/FringeKernelsAVX512.cpp")
  set_source_files_properties("${sFilterDir}/FringeKernelsAVX512.cpp" PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mavx512f;-mavx512bw;-mavx512vbmi;-mno-fma;-ffp-contract=off")
endif()

# GCC 12's straight-line vectorizer fuses a product with an add/subtract pair
# into one fused multiply-add/subtract even under -ffp-contract=off, when the
# target has FMA (-march=native on current x86, or by default on AArch64).
# That changes the filter's doubles, so the filter's code is kept out of it.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-tree-slp-vectorize KEL_HAVE_NO_SLP_VECTORIZE)
set(sFilterOptions -ffp-contract=off)
if(KEL_HAVE_NO_SLP_VECTORIZE)
  list(APPEND sFilterOptions -fno-tree-slp-vectorize)
endif()

# The filter's objects under the given name, with what it needs to compile.
function(kel_add_fringe_filter_objects sName)
  add_library(${sName} OBJECT ${sFilterSources})
  target_include_directories(${sName} PUBLIC "${sFilterDir}")
  # PUBLIC: whoever includes the header compiles its inline conversions too.
  target_compile_options(${sName} PUBLIC ${sFilterOptions})
  target_link_libraries(${sName} PUBLIC kel_include)
endfunction()

kel_add_fringe_filter_objects(kelfringefilter_objects)
add_library(kelfringefilter STATIC)
target_link_libraries(kelfringefilter PUBLIC kelfringefilter_objects)

# The same objects built for the host CPU, which has FMA on current x86: a
# test compares the two builds' output (see the filter's tests).
if(KEL_BUILD_TESTS)
  check_cxx_compiler_flag(-march=native KEL_HAVE_MARCH_NATIVE)
  if(KEL_HAVE_MARCH_NATIVE)
    kel_add_fringe_filter_objects(kelfringefilter_native)
    target_compile_options(kelfringefilter_native PUBLIC -march=native)
  endif()
endif()
