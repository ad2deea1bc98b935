# korvanel_library(name SOURCES ... DEPS ...): one static library per area.
function(korvanel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest, GoogleMock and the JSON library, parsed once for every test
# program instead of once per test file. Built with the flags most tests have
# (those of korvanel_base); a test whose flags differ parses the headers as
# usual, so the header only saves time, it never changes what compiles.
if(KORVANEL_BUILD_TESTS AND KORVANEL_TEST_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/korvanel_test_pch.cpp CONTENT "// Carries the tests' precompiled header.\n")
  add_library(korvanel_test_pch OBJECT ${CMAKE_BINARY_DIR}/korvanel_test_pch.cpp)
  target_link_libraries(korvanel_test_pch PRIVATE korvanel_base GTest::gtest GTest::gmock)
  # Compiled for the test programs, which are executables: -fPIE, not the
  # -fPIC of a library, or no test could use the header.
  set_target_properties(korvanel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(korvanel_test_pch PRIVATE -fPIE)
  target_precompile_headers(korvanel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <thread> <vector>)
endif()

# korvanel_test(name LABELS ... SOURCES ... DEPS ...): one GoogleTest binary,
# registered with CTest under the given labels (unit, integration, browser, x11).
function(korvanel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvanel_testing GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET korvanel_test_pch)
    target_precompile_headers(${name} REUSE_FROM korvanel_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "KORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR};KORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
