# Test helpers shared by every folder.
#
# lk_add_lua_test(NAME name SCRIPT file PLUGINS targets... [ARGS host options...]
#                 [SCRIPT_ARGS values...] [FIXTURES names...])
#   Runs a Lua script in plugin_host with the given plug-ins loaded.
# lk_add_failing_host_test(NAME name SCRIPT file PLUGINS targets... EXPECT regex [ARGS ...]
#                          [SCRIPT_ARGS ...])
#   Requires the host to exit non-zero and print a line matching regex.
set(LK_TEST_LIB_DIR ${PROJECT_SOURCE_DIR}/tests/lua)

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
