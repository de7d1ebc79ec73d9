# Link rules of an engine plug-in.
#
# lk_plugin_link_rules(target)
#   Links the shared library target with -Wl,--no-undefined: every symbol a
#   plug-in uses must come from what it links, so a lua_* call of a plug-in
#   that links no Lua fails the build instead of binding to whatever the host
#   exports. Every plug-in target calls it, the host's test fixture plug-in
#   included.
#   A plug-in whose folder has a row in LK_PLUGIN_LUA_RULES is also held to
#   its row after every link (cmake/check_plugin_lua.cmake reads the binary's
#   DT_NEEDED entries and dynamic symbols), and the CTest tests
#   lua_link_rule.<target> hold it there again and show the check refusing
#   it under the other row.
#
# gcc links its sanitizer runtimes into shared libraries too, so the Asan
# build keeps --no-undefined. clang links them only into executables and
# leaves a shared library's __asan_*/__ubsan_* references to the program;
# there that flag cannot hold and is left out (the Lua rows still hold).

include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

# How each plug-in reaches Lua's stack API, by the longest folder that holds
# the build file making it:
#   engine  only through the engine's Lua API table (engine API 1): it links
#           no Lua library and names no symbol of Lua; nor does it include
#           Lua's headers or linked_lua.h itself (cmake/include_rules.cmake);
#   linked  calls the Lua 5.1 library itself: it links Debian's shared
#           liblua5.1, the very library plugin_host links (PkgConfig::LUA51),
#           so the process holds one copy of Lua; it calls that library and
#           carries no lua_* function of its own. The engine's table then
#           only adds its module's functions at setup.
# Plug-ins of folders without a row (test plug-ins) link what they need.
set(LK_PLUGIN_LUA_RULES
  "larkspur_plugin|engine"
  "criteria_matcher_plugin|linked")

# The Lua rule (engine or linked) of the folder holding path (relative to
# the project root), or "" when no row holds it.
function(lk_plugin_lua_rule path out)
  lk_longest_row("${path}" row ${LK_PLUGIN_LUA_RULES})
  if(row STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  elseif(row MATCHES "^[^|]+\\|(engine|linked)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "plug-in Lua rules: a row is not folder|engine or folder|linked: '${row}'")
  endif()
endfunction()

# The command that holds file to rule: a cmake -P command line, into out.
function(_lk_plugin_lua_check_command file rule out)
  get_target_property(lua_library PkgConfig::LUA51 INTERFACE_LINK_LIBRARIES)
  find_program(LK_READELF readelf REQUIRED)
  set(${out} ${CMAKE_COMMAND} "-DPLUGIN=${file}" "-DRULE=${rule}" "-DLUA_LIBRARY=${lua_library}"
      "-DREADELF=${LK_READELF}" -P ${PROJECT_SOURCE_DIR}/cmake/check_plugin_lua.cmake PARENT_SCOPE)
endfunction()

function(lk_plugin_link_rules target)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  lk_plugin_lua_rule("${here}" rule)
  if(rule)
    _lk_plugin_lua_check_command($<TARGET_FILE:${target}> ${rule} check)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${check} VERBATIM)
    add_test(NAME lua_link_rule.${target} COMMAND ${check})
    if(rule STREQUAL "engine")
      set(other linked)
      set(refusal "does not link")
    else()
      set(other engine)
      set(refusal "links liblua")
    endif()
    _lk_plugin_lua_check_command($<TARGET_FILE:${target}> ${other} wrong)
    add_test(NAME lua_link_rule.${target}.refused_as_${other}
      COMMAND ${CMAKE_COMMAND} "-DEXPECT=${refusal}" "-DCMD=${wrong}" -P ${PROJECT_SOURCE_DIR}/cmake/expect_failure.cmake)
  endif()

  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS_${type}}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND flags MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
