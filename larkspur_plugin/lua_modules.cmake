# The two deliverables: the Lua modules and the entry points over the plug-in
# objects of larkspur_plugin_core, dev (profiler scope in Backend.update) and
# publicdev (none). Included from this folder's CMakeLists.txt.
set(LARKSPUR_PLUGIN_LUA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lua_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lua_backend_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lua_backend_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lua_backend_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_entry.cpp)

foreach(flavour dev publicdev)
  add_library(larkspur_pluginw32_${flavour} SHARED ${LARKSPUR_PLUGIN_LUA_SOURCES})
  lk_allowed_includes(larkspur_pluginw32_${flavour} larkspur platform)
  target_link_libraries(larkspur_pluginw32_${flavour} PRIVATE larkspur_plugin_core_${flavour})
  set_target_properties(larkspur_pluginw32_${flavour} PROPERTIES
    OUTPUT_NAME larkspur_pluginw32_${flavour}
    PREFIX "")
  lk_plugin_link_rules(larkspur_pluginw32_${flavour})
endforeach()

# Scripts through plugin_host. Each test that talks to the backend stand-in
# has a title (and Steam id) of its own.
set(_lk_lua_tests ${CMAKE_CURRENT_LIST_DIR}/tests/lua)
set(_lk_title 9200)
foreach(flavour dev publicdev)
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.no_backend
    SCRIPT ${_lk_lua_tests}/no_backend.lua
    PLUGINS larkspur_pluginw32_${flavour})
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.withheld
    SCRIPT ${_lk_lua_tests}/withheld.lua
    PLUGINS larkspur_pluginw32_${flavour}
    ARGS --withhold 6,25)
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.profiler
    SCRIPT ${_lk_lua_tests}/profiler.lua
    PLUGINS larkspur_pluginw32_${flavour}
    SCRIPT_ARGS ${flavour})
  math(EXPR _lk_title "${_lk_title} + 10")
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.lifecycle
    SCRIPT ${_lk_lua_tests}/lifecycle.lua
    PLUGINS larkspur_pluginw32_${flavour}
    SCRIPT_ARGS ${_lk_title}
    FIXTURES backend_standin)
  math(EXPR _lk_title "${_lk_title} + 10")
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.road
    SCRIPT ${_lk_lua_tests}/road.lua
    PLUGINS larkspur_pluginw32_${flavour}
    SCRIPT_ARGS ${_lk_title} 7656119800000${_lk_title}
    FIXTURES backend_standin)
  # Finalizers that destroy, re-create, change or raise inside every binding
  # that can collect.
  math(EXPR _lk_title "${_lk_title} + 10")
  lk_add_lua_test(NAME larkspur_plugin.${flavour}.finalizers
    SCRIPT ${_lk_lua_tests}/finalizers.lua
    PLUGINS larkspur_pluginw32_${flavour}
    ARGS --quiet
    SCRIPT_ARGS ${_lk_title} 7656119800000${_lk_title}
    FIXTURES backend_standin)
  # The host fails the run on anything left behind; the warning shows the
  # plug-in's shutdown ended the pair.
  add_test(NAME larkspur_plugin.${flavour}.shutdown_live
    COMMAND plugin_host --plugin $<TARGET_FILE:larkspur_pluginw32_${flavour}> ${_lk_lua_tests}/shutdown_live.lua)
  set_tests_properties(larkspur_plugin.${flavour}.shutdown_live PROPERTIES
    ENVIRONMENT "LUA_PATH=${LK_TEST_LIB_DIR}/?.lua\;\;"
    PASS_REGULAR_EXPRESSION "warning \\[Larkspur Plugin\\] Backend still alive at shutdown, destroying it"
    FAIL_REGULAR_EXPRESSION "plugin_host:|FAIL ")
endforeach()
