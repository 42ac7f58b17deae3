# Shared helpers for the tree's CMake files.

# talvenor_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest binary and registers each of its cases with CTest.
# TALVENOR_TEST_PROGRAMS, when set, lists the only programs to build and register.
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
  # Line tables are what a failing case's stack trace needs (crashes,
  # sanitizers, gdb's backtrace); without the variables and types the tests'
  # large objects and their links of the whole desktop library take far less
  # time. The level given last on the command line wins over the build type's -g.
  if(NOT TALVENOR_FULL_DEBUG_INFO)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  # A build of a chosen few (the sanitizer builds) still defines every program,
  # so that the calls after this one find their target, but builds and lists only those.
  if(TALVENOR_TEST_PROGRAMS AND NOT name IN_LIST TALVENOR_TEST_PROGRAMS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # No test reaches past loopback: the cloud API is a closed local port
  # unless the test starts the cloud stand-in and points there.
  set(properties ENVIRONMENT "TALVENOR_API_BASE=https://127.0.0.1:9/api" TIMEOUT ${T_TIMEOUT})
  # The label "selected" lets such a build run these cases and no other test
  # (in place of their own: one label keeps the name-value pairs below whole).
  if(TALVENOR_TEST_PROGRAMS)
    set(T_LABELS selected)
  endif()
  # The properties are name-value pairs: an empty LABELS value would vanish
  # and pair every later name with the wrong value (RUN_SERIAL was lost so).
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing a test program's cases can take long on a loaded machine.
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties} ${T_PROPERTIES})
endfunction()

# talvenor_desktop_module(<name> [FOLDERS <folders...>] [DEPENDS <modules...>])
# Declares one module of the desktop program: its folders below apps/desktop/src (default: <name>) and
# the other modules its files may include. Folders that include each other form one module.
# talvenor_check_desktop_modules() refuses an include of an undeclared module and a declared cycle.
function(talvenor_desktop_module name)
  cmake_parse_arguments(M "" "" "FOLDERS;DEPENDS" ${ARGN})
  if(NOT M_FOLDERS)
    set(M_FOLDERS ${name})
  endif()
  list(JOIN M_FOLDERS "," folders)
  list(JOIN M_DEPENDS "," deps)
  set_property(GLOBAL APPEND PROPERTY TALVENOR_DESKTOP_MODULES "${name}|${folders}|${deps}")
endfunction()

# Checks the declared module graph of the desktop program at configure time, and again at build time
# whenever one of the modules' files changes: a cycle or an include of an undeclared module fails.
function(talvenor_check_desktop_modules root)
  get_property(entries GLOBAL PROPERTY TALVENOR_DESKTOP_MODULES)
  list(JOIN entries "\n" text)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/desktop_modules.txt)
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${text}\n" @ONLY)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_modules.cmake)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DMANIFEST=${manifest} -P ${script}
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${output}")
  endif()
  set(globs "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 1 folders)
    string(REPLACE "," ";" folders "${folders}")
    foreach(folder IN LISTS folders)
      list(APPEND globs ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
    endforeach()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${globs})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/desktop_modules.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DMANIFEST=${manifest} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${files} ${manifest} ${script}
    COMMENT "Checking the desktop program's module graph" VERBATIM)
  add_custom_target(talvenor_desktop_module_check DEPENDS ${stamp})
  add_dependencies(talvenor_desktop_lib talvenor_desktop_module_check)
endfunction()
