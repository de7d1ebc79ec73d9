# Shows the include check failing: each case writes a tiny tree under WORK
# holding one include and runs cmake/check_includes.cmake over it. An allowed
# include must pass and each forbidden one must fail naming its line, so the
# check cannot pass by checking nothing.
#   cmake -DWORK=<scratch dir> -P cmake/check_includes_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "usage: cmake -DWORK=<scratch dir> -P check_includes_test.cmake")
endif()
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# file|include line|pass or the text the failure must show
set(cases
  "larkspur/src/json.cpp|#include \"larkspur/json.h\"|pass"
  "larkspur/src/json.cpp|#include \"platform/dns/resolver.h\"|pass"
  "larkspur_plugin/lua_module.cpp|#include \"larkspur/larkspur.h\"|pass"
  "criteria_matcher_plugin/tests/store_test.cpp|#include \"tests/support/engine.h\"|pass"
  "backend_standin/tests/standin_test.cpp|#include \"standin_test_config.h\"|pass"
  "larkspur/src/json.cpp|#include \"platform/plugin_foundation/murmur_hash.h\"|larkspur/src/json.cpp: #include \"platform/plugin_foundation/murmur_hash.h\""
  "larkspur/src/json.cpp|#include \"criteria_matcher_plugin/murmur_hash2.h\"|larkspur/src/json.cpp: #include \"criteria_matcher_plugin/murmur_hash2.h\""
  "larkspur/src/json.cpp|#include <lua.h>|larkspur/ must not include lua.h"
  "larkspur/src/json.cpp|#include \"platform/steam/steam_api.h\"|may include only larkspur/, platform/dns/"
  "criteria_matcher_plugin/lua_module.cpp|#include <lua.h>|pass"
  "criteria_matcher_plugin/lua_module.cpp|#include \"platform/plugin_foundation/linked_lua.h\"|pass"
  "larkspur_plugin/tests/lua_test.cpp|#include <lauxlib.h>|pass"
  "larkspur_plugin/lua_module.cpp|#include \"platform/plugin_foundation/lua_binding.h\"|pass"
  "larkspur_plugin/lua_module.cpp|#include <lua.h>|larkspur_plugin/ must not include lua.h"
  "larkspur_plugin/lua_module.cpp|#include \"platform/plugin_foundation/linked_lua.h\"|larkspur_plugin/ must not include platform/plugin_foundation/linked_lua.h"
  "backend_standin/protocol.cpp|#include \"larkspur/larkspur.h\"|backend_standin/protocol.cpp: #include \"larkspur/larkspur.h\""
  "backend_standin/protocol.cpp|#include \"../larkspur/larkspur.h\"|backend_standin/protocol.cpp: #include \"../larkspur/larkspur.h\""
  "backend_standin/protocol.cpp|#include \"platform/engine/plugin_api.h\"|backend_standin/protocol.cpp: #include \"platform/engine/plugin_api.h\""
  "criteria_matcher_plugin/lua_module.cpp|#include \"larkspur_plugin/lua_module.h\"|criteria_matcher_plugin/lua_module.cpp: #include \"larkspur_plugin/lua_module.h\""
  "criteria_matcher_plugin/lua_module.cpp|#include \"tests/support/engine.h\"|criteria_matcher_plugin/lua_module.cpp: #include \"tests/support/engine.h\""
  "larkspur_plugin/lua_module.cpp|#include \"criteria_matcher_plugin/plugin_state.h\"|larkspur_plugin/lua_module.cpp: #include \"criteria_matcher_plugin/plugin_state.h\""
  "host/plugin_host.cpp|#include \"criteria_matcher_plugin/lua_module.h\"|host/plugin_host.cpp: #include \"criteria_matcher_plugin/lua_module.h\""
  "host/plugin_host.cpp|#include \"larkspur/larkspur.h\"|host/plugin_host.cpp: #include \"larkspur/larkspur.h\""
  "platform/dns/resolver.cpp|#include \"larkspur/larkspur.h\"|platform/dns/resolver.cpp: #include \"larkspur/larkspur.h\""
  "platform/crypto/md5.cpp|#include \"tests/support/engine.h\"|platform/crypto/md5.cpp: #include \"tests/support/engine.h\""
  "newfolder/thing.cpp|#include <stdio.h>|newfolder/thing.cpp: its folder has no row"
)

set(failures "")
set(n 0)
foreach(c ${cases})
  if(NOT c MATCHES "^([^|]+)\\|([^|]+)\\|(.+)$")
    message(FATAL_ERROR "bad case '${c}'")
  endif()
  set(file "${CMAKE_MATCH_1}")
  set(line "${CMAKE_MATCH_2}")
  set(expect "${CMAKE_MATCH_3}")
  math(EXPR n "${n} + 1")
  set(tree ${WORK}/case${n})
  file(REMOVE_RECURSE ${tree})
  # The target of a relative include exists, as it would in the real tree.
  file(WRITE ${tree}/larkspur/larkspur.h "#pragma once\n")
  file(WRITE ${tree}/${file} "// fixture\n${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${checker}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " all "${out}${err}")
  if(expect STREQUAL "pass")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${file} with ${line}: refused, should pass:\n${out}${err}\n")
    endif()
  else()
    string(FIND "${all}" "${expect}" at)
    if(rc EQUAL 0)
      string(APPEND failures "${file} with ${line}: passed, should fail\n")
    elseif(at EQUAL -1)
      string(APPEND failures "${file} with ${line}: failed without '${expect}':\n${out}${err}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${n} cases: allowed includes pass, each forbidden one is refused")
