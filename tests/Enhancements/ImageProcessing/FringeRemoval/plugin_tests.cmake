# Tests of the FringeRemoval plug-in: the command in a real Lua state
# (GoogleTest), the plug-in loaded by Debian's own lua5.1 and luajit, its
# exports, and a leak check under valgrind.
foreach(sTarget FringeRemoval kelfringecommand kelbitmap_lua kelbitmap_module)
  if(NOT TARGET ${sTarget})
    message(FATAL_ERROR "FringeRemoval plug-in tests: the target ${sTarget} must be defined before the tests")
  endif()
endforeach()
set(KEL_PLUGIN_TEST_DIR "${CMAKE_CURRENT_LIST_DIR}")

add_executable(kel_plugin_tests "${KEL_PLUGIN_TEST_DIR}/FringeRemovalPluginTest.cpp")
target_include_directories(kel_plugin_tests PRIVATE "${KEL_PLUGIN_TEST_DIR}")
target_link_libraries(kel_plugin_tests PRIVATE FringeRemoval kelbitmap_lua kelfringecommand kel_test_images kel_test_support
                      PkgConfig::LUA51 GTest::gtest_main)
# Each test in a process of its own: the progress throttle of the plug-in
# keeps its state for the life of the process.
gtest_discover_tests(kel_plugin_tests DISCOVERY_TIMEOUT 60)

add_test(NAME FringeRemovalPlugin.ExportsOnlyItsEntryPoints
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DLIBRARY=$<TARGET_FILE:FringeRemoval> -DEXPORTS=l_FringeRemoval,register_in_engine
                 -DFROM_HOST=lua_pushcclosure -P "${KEL_TEST_SUPPORT_DIR}/CheckExports.cmake")

# The script runs under a wrapper that fails when the interpreter's process
# left its cancellation semaphore set behind.
set(KEL_PLUGIN_SCRIPT_TEST
  sh "${KEL_PLUGIN_TEST_DIR}/fringe_removal_plugin_run.sh" $<TARGET_FILE:kel_cancel_key>)
set(KEL_PLUGIN_SCRIPT "${KEL_PLUGIN_TEST_DIR}/fringe_removal_plugin_test.lua")
foreach(id IN LISTS KEL_LUA_INTERPRETERS)
  add_test(NAME FringeRemovalPlugin.Script.${id}
           COMMAND ${KEL_PLUGIN_SCRIPT_TEST} ${KEL_${id}_EXECUTABLE} ${KEL_PLUGIN_SCRIPT}
                   $<TARGET_FILE:FringeRemoval>)
  set_tests_properties(FringeRemovalPlugin.Script.${id} PROPERTIES
    ENVIRONMENT "${KEL_LUA_TEST_ENVIRONMENT}"
    PASS_REGULAR_EXPRESSION "^registered - FringeRemoval plug-in\n.*[0-9]+ passed, 0 failed")
endforeach()

if(KEL_VALGRIND_EXECUTABLE AND KEL_lua5_1_EXECUTABLE)
  add_test(NAME FringeRemovalPlugin.NoLeakUnderValgrind
           COMMAND ${KEL_PLUGIN_SCRIPT_TEST} ${KEL_VALGRIND_EXECUTABLE} --quiet --leak-check=full
                   --errors-for-leak-kinds=definite,indirect --error-exitcode=1
                   ${KEL_lua5_1_EXECUTABLE} ${KEL_PLUGIN_SCRIPT} $<TARGET_FILE:FringeRemoval>)
  set_tests_properties(FringeRemovalPlugin.NoLeakUnderValgrind PROPERTIES
    ENVIRONMENT "${KEL_LUA_TEST_ENVIRONMENT}" LABELS valgrind
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed")
endif()
