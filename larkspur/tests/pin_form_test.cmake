# Run with cmake -P: the configure-time pin check against a table of texts.
include(${CMAKE_CURRENT_LIST_DIR}/../pin_form.cmake)

set(good_digest "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU")
set(cases
  "sha256//${good_digest}=|TRUE"
  "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|TRUE"
  "sha256//${good_digest}|FALSE"                # no padding
  "sha256//${good_digest}==|FALSE"              # 45 characters
  "sha256//A${good_digest}=|FALSE"              # 45 characters
  "sha256//${good_digest}=<semicolon>sha256//${good_digest}=|FALSE" # two pins
  "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu==|FALSE"
  "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu-F=|FALSE"
  "SHA256//${good_digest}=|FALSE"
  "sha1//${good_digest}=|FALSE"
  "${good_digest}=|FALSE"
  "sha256//=|FALSE"
  "|FALSE")
set(failures 0)
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" bar)
  string(SUBSTRING "${c}" 0 ${bar} pin)
  string(REPLACE "<semicolon>" ";" pin "${pin}") # a ";" would split the case list
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${c}" ${after} -1 expected)
  larkspur_pin_well_formed("${pin}" got)
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "pin '${pin}': expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} pin form cases failed")
endif()
