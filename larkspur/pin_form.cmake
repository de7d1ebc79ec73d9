# The form of a pinned key as libcurl takes it: "sha256//" and the 44-character
# base64 text of a SHA-256 digest (43 characters and one "="). Anything else
# (a second pin, a ";", a short or padded-twice text) is refused at configure
# time instead of reaching libcurl as a pin list of another shape.
function(larkspur_pin_well_formed pin out)
  string(LENGTH "${pin}" len)
  if(len EQUAL 52 AND pin MATCHES "^sha256//[A-Za-z0-9+/]+=$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
