# Include rules the build enforces.
#
# Sources include from the project root ("platform/engine/plugin_api.h",
# "larkspur/larkspur.h"), but no target sees the whole root: each target gets
# an include root of its own in the build tree, holding symlinks only to the
# folders it may use, so including anything else fails to compile.
#
# lk_allowed_includes(target [folder...])
#   Gives target the include root ${CMAKE_BINARY_DIR}/include_roots/<target>
#   with the folder of its row in cmake/include_rules.cmake (its own folder,
#   always) and each folder named, e.g.
#     lk_allowed_includes(larkspur_plugin_core larkspur platform/engine platform/plugin_foundation)
#   Every target that compiles sources of the project calls it once, beside
#   its add_library/add_executable; a target that only links objects or
#   libraries does not need it. A folder must exist and be allowed by the
#   table for the folder of the calling CMakeLists.txt, or configuring fails:
#   a new dependency between folders is a change of the table, not of a
#   build file. The root is PRIVATE: a target that includes a library's
#   headers names that library's folder itself.
#   __FILE__ and debug information keep naming the files in the source tree.
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

function(lk_allowed_includes target)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  lk_include_row("${here}" row)
  if(row_FOLDER STREQUAL "")
    message(FATAL_ERROR "lk_allowed_includes(${target}): ${here}/ has no row in cmake/include_rules.cmake")
  endif()
  set(permitted ${row_FOLDER} ${row_ALLOWED})
  set(folders ${row_FOLDER})
  foreach(f ${ARGN})
    string(REGEX REPLACE "/+$" "" f "${f}")
    lk_path_in_folders("${f}" "${permitted}" ok)
    if(NOT ok)
      message(FATAL_ERROR "lk_allowed_includes(${target}): ${row_FOLDER}/ may not include ${f}/ (cmake/include_rules.cmake)")
    endif()
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "lk_allowed_includes(${target}): no folder ${f}/")
    endif()
    list(APPEND folders ${f})
  endforeach()

  # Made anew at each configure so a folder taken off the list is gone. A
  # folder inside another one listed is reached through that one's link
  # (a link made under it would land in the source tree).
  set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
  file(REMOVE_RECURSE ${root})
  list(REMOVE_DUPLICATES folders)
  foreach(f ${folders})
    set(others ${folders})
    list(REMOVE_ITEM others ${f})
    set(covered FALSE)
    foreach(o ${others})
      if(f MATCHES "^${o}/")
        set(covered TRUE)
      endif()
    endforeach()
    if(covered)
      continue()
    endif()
    get_filename_component(parent ${root}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${f} ${root}/${f} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${root})
  target_include_directories(${target} PRIVATE ${root})
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${root}=${PROJECT_SOURCE_DIR}")
endfunction()
