# Which folder may include which: the one table that both the build
# (lk_allowed_includes, cmake/lk_includes.cmake) and the source check
# (cmake/check_includes.cmake) hold the code to.
#
# A row is "folder|may include|headers it must not include". A file belongs
# to the row of the longest folder that holds it, and may include its own
# row's folder and the folders named (each with everything below it). A
# header it must not include is a system header's name, or a project path
# (holding a "/") inside the folders it may include.
# Tests, benchmarks and fuzz targets beside a folder follow their folder's row;
# the plug-ins' test-side code may also include the shared tests/support/.
# Folders that do not exist yet have rows already, so the first file put there
# is held to them. A folder with C or C++ files and no row fails the check:
# a new folder gets its row here first.
set(LK_LUA_HEADERS "lua.h lauxlib.h lualib.h luaconf.h lua.hpp")
set(LK_INCLUDE_RULES
  # The client library knows no engine: no engine API, no plugin_foundation,
  # no Steam and no Lua; of the platform layers only the DNS API.
  "larkspur|platform/dns|${LK_LUA_HEADERS}"
  # The two plug-ins never include each other; what they share is platform/.
  # The rule plug-in calls the Lua 5.1 library it links; the backend plug-in
  # reaches Lua only through the engine's Lua API table, so it includes none
  # of Lua's headers itself (the engine API's header brings Lua's types) and
  # not the linked library's face for the binding helpers. Which plug-in
  # links Lua: LK_PLUGIN_LUA_RULES, cmake/lk_plugin.cmake.
  "criteria_matcher_plugin|platform|"
  "criteria_matcher_plugin/tests|criteria_matcher_plugin platform tests/support|"
  "criteria_matcher_plugin/bench|criteria_matcher_plugin platform tests/support|"
  "larkspur_plugin|larkspur platform|${LK_LUA_HEADERS} platform/plugin_foundation/linked_lua.h"
  "larkspur_plugin/tests|larkspur_plugin larkspur platform tests/support|"
  "larkspur_plugin/bench|larkspur_plugin larkspur platform tests/support|"
  "larkspur_plugin/fuzz|larkspur_plugin larkspur platform tests/support|"
  # The engine stand-in knows plug-ins only through get_plugin_api and the
  # engine APIs; it will dispatch Steam callbacks, so all of platform/.
  "host|platform|"
  "tests/host|host platform|"
  # The backend stand-in is an independent peer of the client library.
  "backend_standin||"
  # Stand-ins of platform interfaces depend on nothing of the system outside
  # platform/: the engine API, plugin_foundation, and the Steamworks stand-in
  # (steam/), the DNS API on glibc's resolver (dns/) and MD5 on OpenSSL
  # (crypto/).
  "platform|platform|"
  "tests/plugin_foundation|platform tests/support|"
  "tests/support|platform|"
  # Reliability tests cross the system: the library against the stand-in's
  # faults (larkspur/), and a helper plug-in for the bad-argument fuzzer
  # (platform/); neither plug-in's own code.
  "tests/reliability|larkspur platform|"
)

# The row among the rows given whose folder (its text up to the first "|")
# is the longest that holds path (relative to the project root), into out;
# "" when none holds it.
function(lk_longest_row path out)
  set(best "")
  set(best_len 0)
  foreach(row ${ARGN})
    string(REGEX REPLACE "\\|.*" "" folder "${row}")
    string(LENGTH "${folder}" len)
    if((path STREQUAL folder OR path MATCHES "^${folder}/") AND len GREATER best_len)
      set(best "${row}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The row of a folder (relative to the project root): the longest row folder
# that holds it. Sets <out>_FOLDER, <out>_ALLOWED and <out>_FORBIDDEN, or
# <out>_FOLDER to "" when no row holds it.
function(lk_include_row path out)
  foreach(row ${LK_INCLUDE_RULES})
    if(NOT row MATCHES "^[^|]+\\|[^|]*\\|[^|]*$")
      message(FATAL_ERROR "include rules: a row is not folder|allowed|forbidden: '${row}'")
    endif()
  endforeach()
  lk_longest_row("${path}" row ${LK_INCLUDE_RULES})
  set(folder "")
  set(allowed "")
  set(forbidden "")
  if(row MATCHES "^([^|]+)\\|([^|]*)\\|([^|]*)$")
    set(folder "${CMAKE_MATCH_1}")
    separate_arguments(allowed UNIX_COMMAND "${CMAKE_MATCH_2}")
    separate_arguments(forbidden UNIX_COMMAND "${CMAKE_MATCH_3}")
  endif()
  set(${out}_FOLDER "${folder}" PARENT_SCOPE)
  set(${out}_ALLOWED "${allowed}" PARENT_SCOPE)
  set(${out}_FORBIDDEN "${forbidden}" PARENT_SCOPE)
endfunction()

# True when path lies in (or is) one of the folders.
function(lk_path_in_folders path folders out)
  set(found FALSE)
  foreach(f ${folders})
    if(path STREQUAL f OR path MATCHES "^${f}/")
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
