# An ignored Result or Status must not build. Run by CTest with
# -DCXX=<compiler> -DSOURCE=<ignored_result.cpp> -DINCLUDE=<src folder>
# -DOPTIONS=<the project's compile options, separated by "|">.
string(REPLACE "|" ";" options "${OPTIONS}")
set(command ${CXX} -std=c++23 -fsyntax-only ${options} -I${INCLUDE} ${SOURCE})

execute_process(COMMAND ${command} -DUSE_RESULT RESULT_VARIABLE used_rc ERROR_VARIABLE used_err)
if(NOT used_rc EQUAL 0)
  message(FATAL_ERROR "the file that looks at its results does not build:\n${used_err}")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE ignored_rc ERROR_VARIABLE ignored_err)
if(ignored_rc EQUAL 0)
  message(FATAL_ERROR "ignored Status and Result values built without an error")
endif()
string(REGEX MATCHALL "\\[-Werror=unused-result\\]" errors "${ignored_err}")
list(LENGTH errors count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected two ignored-result errors, got ${count}:\n${ignored_err}")
endif()
message(STATUS "ignored Status and Result values stop the build (${count} errors)")
