# Holds a built plug-in to its Lua rule (LK_PLUGIN_LUA_RULES,
# cmake/lk_plugin.cmake), from what the binary itself says: its DT_NEEDED
# entries and its dynamic symbols.
#   cmake -DPLUGIN=<file> -DRULE=engine|linked -DLUA_LIBRARY=<liblua .so>
#         -DREADELF=<readelf> -P cmake/check_plugin_lua.cmake
# engine: no Lua library needed and no symbol of Lua (lua_*, luaL_*,
# luaopen_*, ...), wanted or given.
# linked: the one Lua library needed is LUA_LIBRARY's soname (the library
# plugin_host links), some of its functions are taken from it, and none is
# defined in the plug-in (a copy of Lua of its own would run the host's
# states with a second interpreter).
# Fails naming what breaks the rule.
cmake_minimum_required(VERSION 3.25)
foreach(v PLUGIN RULE READELF)
  if(NOT ${v})
    message(FATAL_ERROR "usage: cmake -DPLUGIN=<file> -DRULE=engine|linked -DLUA_LIBRARY=<lib> -DREADELF=<readelf> -P check_plugin_lua.cmake")
  endif()
endforeach()

# The lines of `readelf <option> file`.
function(readelf_lines option file out)
  execute_process(COMMAND ${READELF} ${option} -W ${file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} ${option} ${file} failed: ${err}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

readelf_lines(-d ${PLUGIN} dynamic)
set(lua_needed "")
foreach(line ${dynamic})
  if(line MATCHES "\\(NEEDED\\).*\\[(liblua[^]]*)\\]")
    list(APPEND lua_needed "${CMAKE_MATCH_1}")
  endif()
endforeach()

# readelf --dyn-syms: Num: Value Size Type Bind Vis Ndx Name[@version]
readelf_lines(--dyn-syms ${PLUGIN} symbols)
set(lua_taken "")
set(lua_given "")
foreach(line ${symbols})
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9a-fx]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z0-9]+) +(lua[A-Za-z]*_[A-Za-z0-9_]+)")
    if(CMAKE_MATCH_1 STREQUAL "UND")
      list(APPEND lua_taken "${CMAKE_MATCH_2}")
    else()
      list(APPEND lua_given "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

set(problems "")
if(RULE STREQUAL "engine")
  foreach(lib ${lua_needed})
    string(APPEND problems "links ${lib}\n")
  endforeach()
  if(lua_taken)
    string(REPLACE ";" ", " shown "${lua_taken}")
    string(APPEND problems "calls Lua itself: ${shown}\n")
  endif()
elseif(RULE STREQUAL "linked")
  if(NOT LUA_LIBRARY)
    message(FATAL_ERROR "check_plugin_lua: the linked rule needs -DLUA_LIBRARY")
  endif()
  readelf_lines(-d ${LUA_LIBRARY} library)
  set(soname "")
  foreach(line ${library})
    if(line MATCHES "\\(SONAME\\).*\\[([^]]+)\\]")
      set(soname "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(soname STREQUAL "")
    message(FATAL_ERROR "check_plugin_lua: ${LUA_LIBRARY} has no soname")
  endif()
  if(NOT soname IN_LIST lua_needed)
    string(APPEND problems "does not link ${soname}\n")
  endif()
  foreach(lib ${lua_needed})
    if(NOT lib STREQUAL soname)
      string(APPEND problems "links ${lib} beside ${soname}\n")
    endif()
  endforeach()
  if(NOT lua_taken)
    string(APPEND problems "calls no function of ${soname}\n")
  endif()
else()
  message(FATAL_ERROR "check_plugin_lua: RULE must be engine or linked, not '${RULE}'")
endif()
if(lua_given)
  string(REPLACE ";" ", " shown "${lua_given}")
  string(APPEND problems "carries Lua functions of its own: ${shown}\n")
endif()

if(problems)
  get_filename_component(name ${PLUGIN} NAME)
  message(FATAL_ERROR "${name} breaks its Lua rule '${RULE}' (cmake/lk_plugin.cmake):\n${problems}")
endif()
