# Tests of the fringe removal filter (no host, no Lua).
set(KEL_FILTER_TEST_DIR "${CMAKE_CURRENT_LIST_DIR}")

add_executable(kel_filter_tests
  "${KEL_FILTER_TEST_DIR}/FringeFastPathTest.cpp"
  "${KEL_FILTER_TEST_DIR}/FringeKernelTest.cpp"
  "${KEL_FILTER_TEST_DIR}/FringeOracleTest.cpp"
  "${KEL_FILTER_TEST_DIR}/FringeStreamingTest.cpp"
  "${KEL_FILTER_TEST_DIR}/ImageBufferTest.cpp"
  "${KEL_FILTER_TEST_DIR}/ImageFringeRemovalTest.cpp"
  "${KEL_FILTER_TEST_DIR}/MedianNetworkTest.cpp"
  "${KEL_FILTER_TEST_DIR}/YIQTest.cpp")
target_include_directories(kel_filter_tests PRIVATE "${KEL_FILTER_TEST_DIR}")
target_link_libraries(kel_filter_tests PRIVATE kel_test_images GTest::gtest_main)
gtest_discover_tests(kel_filter_tests DISCOVERY_TIMEOUT 60)

add_executable(kel_filter_memory_test "${KEL_FILTER_TEST_DIR}/FringeMemoryTest.cpp")
target_link_libraries(kel_filter_memory_test PRIVATE kel_test_images_headers kelfringefilter GTest::gtest_main)
gtest_discover_tests(kel_filter_memory_test DISCOVERY_TIMEOUT 60)

# Bit-exactness across instruction sets: the same digest program built for the
# baseline CPU and, with its own copy of the filter, for the host CPU (which
# has FMA on current x86, so this also proves that nothing is fused).
add_executable(fringe_digest "${KEL_FILTER_TEST_DIR}/FringeDigest.cpp")
target_link_libraries(fringe_digest PRIVATE kelfringefilter kel_test_images_headers)

# The bytes themselves: every change to how the filter computes must leave
# them as they are.
add_test(NAME FringeDigest.BytesAreThoseOfTheDefinition
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:fringe_digest>
                 -DEXPECTED=${KEL_FILTER_TEST_DIR}/FringeDigest.expected
                 -P "${KEL_FILTER_TEST_DIR}/CheckDigests.cmake")

if(TARGET kelfringefilter_native)
  add_executable(fringe_digest_native "${KEL_FILTER_TEST_DIR}/FringeDigest.cpp")
  target_link_libraries(fringe_digest_native PRIVATE kelfringefilter_native kel_test_images_headers)
  add_test(NAME FringeDigest.NativeBuildGivesTheSameBytes
           COMMAND ${CMAKE_COMMAND} -DBASELINE=$<TARGET_FILE:fringe_digest>
                   -DNATIVE=$<TARGET_FILE:fringe_digest_native>
                   -P "${KEL_FILTER_TEST_DIR}/CompareDigests.cmake")
endif()
