# Link rules of an engine plug-in.
#
# lk_plugin_link_rules(target)
#   Links the shared library target with -Wl,--no-undefined: every symbol a
#   plug-in uses must come from what it links, so a direct lua_* call (a
#   plug-in reaches Lua only through the engine's Lua API table, and links no
#   Lua) fails the build instead of binding to whatever the host exports.
#   Every plug-in target calls it, the host's test fixture plug-in included.
#
# gcc links its sanitizer runtimes into shared libraries too, so the Asan
# build keeps the rule. clang links them only into executables and leaves a
# shared library's __asan_*/__ubsan_* references to the program; there the
# rule cannot hold and is left out.
function(lk_plugin_link_rules target)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS_${type}}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND flags MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
