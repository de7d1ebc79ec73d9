# Test helpers shared by every folder.
#
# lk_add_lua_test(NAME name SCRIPT file PLUGINS targets... [ARGS host options...]
#                 [SCRIPT_ARGS values...] [FIXTURES names...])
#   Runs a Lua script in plugin_host with the given plug-ins loaded.
# lk_add_failing_host_test(NAME name SCRIPT file PLUGINS targets... EXPECT regex [ARGS ...]
#                          [SCRIPT_ARGS ...])
#   Requires the host to exit non-zero and print a line matching regex.
# lk_add_thread_tests(target [TESTS names...])
#   The target's tests start threads (of the code under test, of a stand-in
#   it runs, or of its own servers): the ThreadSanitizer build builds it
#   through lk_thread_tests and runs its tests, which carry the label
#   LK_THREADS_LABEL. TESTS are its add_test tests, labelled here; a
#   gtest_discover_tests call passes PROPERTIES LABELS ${LK_THREADS_LABEL}.
set(LK_TEST_LIB_DIR ${PROJECT_SOURCE_DIR}/tests/lua)

set(LK_THREADS_LABEL threads)
add_custom_target(lk_thread_tests)
function(lk_add_thread_tests target)
  cmake_parse_arguments(T "" "" "TESTS" ${ARGN})
  add_dependencies(lk_thread_tests ${target})
  foreach(t ${T_TESTS})
    set_property(TEST ${t} APPEND PROPERTY LABELS ${LK_THREADS_LABEL})
  endforeach()
endfunction()

# The plugin_host command line of the calling helper's T_PLUGINS, T_ARGS,
# T_SCRIPT and T_SCRIPT_ARGS, into out.
function(_lk_host_command out)
  set(cmd $<TARGET_FILE:plugin_host>)
  foreach(p ${T_PLUGINS})
    list(APPEND cmd --plugin $<TARGET_FILE:${p}>)
  endforeach()
  list(APPEND cmd ${T_ARGS} ${T_SCRIPT} ${T_SCRIPT_ARGS})
  set(${out} "${cmd}" PARENT_SCOPE)
endfunction()

function(lk_add_lua_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT" "PLUGINS;ARGS;SCRIPT_ARGS;FIXTURES" ${ARGN})
  _lk_host_command(cmd)
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "LUA_PATH=${LK_TEST_LIB_DIR}/?.lua;;")
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()

function(lk_add_failing_host_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;EXPECT" "PLUGINS;ARGS;SCRIPT_ARGS" ${ARGN})
  _lk_host_command(cmd)
  add_test(NAME ${T_NAME}
    COMMAND ${CMAKE_COMMAND} "-DEXPECT=${T_EXPECT}" "-DCMD=${cmd}" -P ${PROJECT_SOURCE_DIR}/cmake/expect_failure.cmake)
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "LUA_PATH=${LK_TEST_LIB_DIR}/?.lua;;")
endfunction()
