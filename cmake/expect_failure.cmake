# Runs CMD and passes only when it exits non-zero and its output matches EXPECT.
# A sanitizer finding fails it even then: the run's own failure line may come
# before the finding, and both make the exit non-zero.
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "expected a failing run, got exit 0:\n${all}")
endif()
if(all MATCHES "ERROR: (Address|Leak)Sanitizer|runtime error")
  message(FATAL_ERROR "exit ${rc} with a sanitizer finding:\n${all}")
endif()
if(NOT all MATCHES "${EXPECT}")
  message(FATAL_ERROR "exit ${rc}, but no line matches '${EXPECT}':\n${all}")
endif()
message(STATUS "failed as expected (exit ${rc})")
