# Sanitizer builds link the areas as shared libraries: with ASan and UBSan
# every test binary carrying its own copy of each area came to several GB on
# disk and most of the link time. Release builds stay static.
option(KORVANEL_SHARED_AREAS "Link the area libraries as shared libraries" OFF)
if(KORVANEL_SHARED_AREAS)
  set(KORVANEL_AREA_KIND SHARED)
else()
  set(KORVANEL_AREA_KIND STATIC)
endif()

# The areas named here compile their files together, eight to a batch (a
# unity build), as the tests do: much of each file's compile time goes to
# the headers and inline templates it shares with the files beside it. Names
# in anonymous namespaces must then differ between the files of one area.
# The sanitizer presets name the areas; those that include Xlib or GTK
# (capture, os, shell) stay one file at a time: Xlib's headers define macros
# (Status, Bool, None) that would rewrite the declarations of the files
# compiled after them.
set(KORVANEL_UNITY_AREAS "" CACHE STRING "Areas compiled in unity batches")

# korvanel_library(name SOURCES ... DEPS ...): one library per area.
function(korvanel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${KORVANEL_AREA_KIND} ${ARG_SOURCES})
  if(name IN_LIST KORVANEL_UNITY_AREAS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # No <name>_EXPORTS define: the compile line stays the static build's.
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  # generated/: headers CMake writes, such as base/version.hpp.
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# korvanel_test(name LABELS ... SOURCES ... DEPS ...): one GoogleTest binary,
# registered with CTest under the given labels (unit, integration, browser, x11).
function(korvanel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvanel_testing GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  # Xlib's headers define macros (Status, Bool, None) that would rewrite our
  # declarations in the files compiled after them in one unity batch.
  if("x11" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "KORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR};KORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# korvanel_e2e_suite(name labels [TIMEOUT seconds] [ENVIRONMENT var=value ...]):
# the real program end to end, driven by <name>.mjs in the calling folder
# under node. TIMEOUT (300 s unless given) only bounds a hang; ENVIRONMENT
# adds to what every suite gets.
find_program(KORVANEL_E2E_NODE node)
function(korvanel_e2e_suite name labels)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(KORVANEL_E2E_NODE)
    add_test(NAME ${name} COMMAND ${KORVANEL_E2E_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.mjs)
  else()
    # Without node the suite cannot start: skip, or fail under CI=true.
    add_test(NAME ${name} COMMAND sh -c
      "echo 'node is missing (scripts/install-deps installs nodejs)'; [ \"$CI\" = true ] && exit 1; exit 77")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The program runs on GTK and WebKit, whose process-lifetime allocations
  # the shell's suppressions keep out of LeakSanitizer's report.
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "KORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR};KORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/shell/lsan.supp:print_suppressions=0")
  if(ARG_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
endfunction()
