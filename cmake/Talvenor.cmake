# Shared helpers for the tree's CMake files.

# talvenor_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest binary and registers each of its cases with CTest.
function(talvenor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT TALVENOR_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # No test reaches past loopback: the cloud API is a closed local port
    # unless the test starts the cloud stand-in and points there.
    PROPERTIES ENVIRONMENT "TALVENOR_API_BASE=https://127.0.0.1:9/api" TIMEOUT ${T_TIMEOUT}
               LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()
