# Makes the local backend stand-in's TLS keys at configure time, in the build
# tree only (no private key is ever committed), and computes the public-key
# pins the client accepts. Keys 1 to 3 are pinned by default (1 serves, 2 and
# 3 are spares); key 4 is never pinned, so tests can show an unknown server is
# refused.
set(LK_TLS_DIR ${CMAKE_BINARY_DIR}/tls)
file(MAKE_DIRECTORY ${LK_TLS_DIR})

function(lk_make_tls_key name)
  set(key ${LK_TLS_DIR}/${name}.key.pem)
  set(cert ${LK_TLS_DIR}/${name}.cert.pem)
  if(NOT EXISTS ${key} OR NOT EXISTS ${cert})
    execute_process(
      COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
              -keyout ${key} -out ${cert} -days 3650 -subj /CN=127.0.0.1
              -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the TLS key ${name}")
    endif()
  endif()
  # Each step's own result is checked: a key that does not read would
  # otherwise hash as empty input and give a pin of nothing.
  execute_process(
    COMMAND ${OPENSSL_TOOL} pkey -in ${key} -pubout -outform DER
    COMMAND ${OPENSSL_TOOL} dgst -sha256 -binary
    COMMAND ${OPENSSL_TOOL} base64 -A
    OUTPUT_VARIABLE pin RESULTS_VARIABLE rcs OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rcs STREQUAL "0;0;0" OR pin STREQUAL "")
    message(FATAL_ERROR "could not compute the pin of the TLS key ${name}")
  endif()
  set(LK_TLS_${name}_KEY ${key} PARENT_SCOPE)
  set(LK_TLS_${name}_CERT ${cert} PARENT_SCOPE)
  set(LK_TLS_${name}_PIN "sha256//${pin}" PARENT_SCOPE)
endfunction()

foreach(k server spare1 spare2 unpinned)
  lk_make_tls_key(${k})
endforeach()
message(STATUS "TLS keys of the local stand-in: ${LK_TLS_DIR}")
