# Shared helpers for the tree's CMake files.

# talvenor_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest binary and registers each of its cases with CTest.
# TALVENOR_TEST_PROGRAMS, when set, lists the only programs to build and register;
# TALVENOR_SKIP_TEST_PROGRAMS lists programs left to another build.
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
  set_target_properties(${name} PROPERTIES TALVENOR_TEST_PROGRAM TRUE)
  # A test's own code gains little at run time from -O2, which costs it a
  # fifth or so more compile time; the code under test keeps the build's level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  # A build of a chosen few (the sanitizer builds) still defines every program,
  # so that the calls after this one find their target, but builds and lists only those.
  if((TALVENOR_TEST_PROGRAMS AND NOT name IN_LIST TALVENOR_TEST_PROGRAMS)
     OR name IN_LIST TALVENOR_SKIP_TEST_PROGRAMS)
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

# talvenor_desktop_module(<name> [FOLDERS <folders...>] [DEPENDS <modules...>] [LIBRARY <target>] [PROGRAM])
# Declares one module of the desktop program: its folders below apps/desktop/src (default: <name>) and
# the other modules its files may include. Each module is a STATIC library, talvenor_desktop_<name>,
# that links the modules it declares PRIVATE, so the link line follows the declared graph.
# LIBRARY: the folder builds a library of its own (shared with another program), which stands for the
# module. PROGRAM: the folder builds a program of its own; nothing of it goes into the desktop program.
# talvenor_check_desktop_modules() refuses an include of an undeclared module and a declared cycle.
# Declare every module before the folders' CMakeLists.txt run: they find their target by folder.
function(talvenor_desktop_module name)
  cmake_parse_arguments(M "PROGRAM" "LIBRARY" "FOLDERS;DEPENDS" ${ARGN})
  if(NOT M_FOLDERS)
    set(M_FOLDERS ${name})
  endif()
  list(JOIN M_FOLDERS "," folders)
  list(JOIN M_DEPENDS "," deps)
  set_property(GLOBAL APPEND PROPERTY TALVENOR_DESKTOP_MODULES "${name}|${folders}|${deps}")
  foreach(folder IN LISTS M_FOLDERS)
    set_property(GLOBAL PROPERTY TALVENOR_DESKTOP_OWNER_${folder} ${name})
    set_property(GLOBAL APPEND PROPERTY TALVENOR_DESKTOP_FOLDERS ${folder})
  endforeach()
  set(target talvenor_desktop_${name})
  if(M_PROGRAM)
    add_custom_target(${target})
    return()
  elseif(M_LIBRARY)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_LIBRARY})
  else()
    add_library(${target} ${TALVENOR_LIBRARY_KIND})
    target_link_libraries(${target} PUBLIC talvenor_desktop_common)
    foreach(dep IN LISTS M_DEPENDS)
      target_link_libraries(${target} PRIVATE talvenor_desktop_${dep})
    endforeach()
  endif()
  target_link_libraries(talvenor_desktop_lib INTERFACE ${target})
endfunction()

# talvenor_desktop_target(<var>)
# Sets <var> to the library of the module that owns the calling folder (its innermost declared folder).
function(talvenor_desktop_target var)
  file(RELATIVE_PATH here ${TALVENOR_DESKTOP_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(folders GLOBAL PROPERTY TALVENOR_DESKTOP_FOLDERS)
  set(best "")
  set(best_length 0)
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    if((here STREQUAL folder OR here MATCHES "^${folder}/") AND length GREATER best_length)
      set(best ${folder})
      set(best_length ${length})
    endif()
  endforeach()
  if(NOT best)
    message(FATAL_ERROR "${here}/ belongs to no module: declare it with talvenor_desktop_module")
  endif()
  get_property(owner GLOBAL PROPERTY TALVENOR_DESKTOP_OWNER_${best})
  set(${var} talvenor_desktop_${owner} PARENT_SCOPE)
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
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    add_dependencies(talvenor_desktop_${name} talvenor_desktop_module_check)
  endforeach()
endfunction()

# talvenor_no_export_defines(<dir>)
# Clears DEFINE_SYMBOL on every shared library defined in <dir> and below, but
# the ones that were shared in every build.
function(talvenor_no_export_defines dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(always ${target} TALVENOR_ALWAYS_SHARED)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT always)
      set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    talvenor_no_export_defines(${subdir})
  endforeach()
endfunction()

# Sources compiled on their own in a unity build: a name of theirs (in an
# unnamed namespace) is a batch-mate's too, a batch-mate's declarations change
# what theirs mean, or g++ 12 warns falsely of an uninitialised read in the
# larger unit. Paths are below the source root.
set(TALVENOR_UNITY_ALONE
  apps/desktop/src/commands/devices.cpp
  apps/desktop/src/core/startup/run_steps.cpp
  apps/desktop/src/input/host_messages.cpp
  apps/desktop/src/lan/dns_sd.cpp
  apps/desktop/src/platform/running_apps.cpp
  apps/desktop/src/power/sleep_watcher.cpp
  apps/desktop/src/signaling/viewer.cpp
  libs/webview/src/framework_tray.cpp)
# Includes that define macros of common words (X11's None, Status, Bool...)
# or types another system header defines too: a source that has one is
# compiled on its own.
set(TALVENOR_UNITY_ALONE_INCLUDES
  "^[ \t]*#[ \t]*include[ \t]*[<\"](X11/|xcb/|linux/if|net/if\\.h|gdk/gdkx|screen_check\\.h)")

# talvenor_unity_batches(<dir>)
# With TALVENOR_UNITY_BUILD, compiles the C++ sources of every library in <dir>
# and below in batches of TALVENOR_UNITY_BATCH, each batch one generated unit
# that includes its sources by a path relative to it: the units' text is the
# same in every clone, so the compiler cache serves a clone in another folder.
# (CMake's own unity build writes absolute paths.) Programs are left alone:
# the test programs and benches are mostly one source each, and sources
# written each for a program of its own reuse helper names. Also left alone:
# Qt targets (moc), sources with compile settings of their own, generated
# sources and the ones above. While a source is included, TALVENOR_UNITY_ID
# names it uniquely.
function(talvenor_unity_batches dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(batchable "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      if(IS_ABSOLUTE "${source}")
        set(path "${source}")
      else()
        set(path "${source_dir}/${source}")
      endif()
      cmake_path(NORMAL_PATH path)
      if(NOT EXISTS "${path}")
        continue()
      endif()
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
      if(relative MATCHES "^\\.\\./" OR relative IN_LIST TALVENOR_UNITY_ALONE)
        continue()
      endif()
      set(own "")
      foreach(property GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      file(STRINGS ${path} clashing REGEX "${TALVENOR_UNITY_ALONE_INCLUDES}" LIMIT_COUNT 1)
      if(clashing)
        continue()
      endif()
      # `json` is the tree's JSON library (talvenor::json) in some sources and
      # an alias of nlohmann's in others; an alias at namespace scope would
      # reach the batch-mates that mean the library.
      file(STRINGS ${path} aliasing REGEX "^[ \t]*using[ \t]+(json[ \t]*=|nlohmann::json;)" LIMIT_COUNT 1)
      file(STRINGS ${path} library REGEX "[^:a-z_]json::(Value|Error|to_nlohmann|parse|invalid_type)" LIMIT_COUNT 1)
      if(aliasing)
        list(APPEND aliasing_sources ${path})
      endif()
      # In an aliasing source `json::parse` is nlohmann's: only the others
      # tell that the target uses the library.
      if(library AND NOT aliasing)
        set(uses_library TRUE)
      endif()
      list(APPEND batchable ${path})
    endforeach()
    if(uses_library AND aliasing_sources)
      list(REMOVE_ITEM batchable ${aliasing_sources})
    endif()
    unset(aliasing_sources)
    unset(uses_library)
    list(LENGTH batchable count)
    if(count LESS 2)
      continue()
    endif()
    set(unit_dir ${binary_dir}/CMakeFiles/${target}.dir/batches)
    set(units "")
    set(index 0)
    set(batch 0)
    set(text "")
    foreach(path IN LISTS batchable)
      file(RELATIVE_PATH included ${unit_dir} ${path})
      string(APPEND text "#define TALVENOR_UNITY_ID u${index}_\n#include \"${included}\"\n#undef TALVENOR_UNITY_ID\n")
      math(EXPR index "${index} + 1")
      math(EXPR full "${index} % ${TALVENOR_UNITY_BATCH}")
      if(full EQUAL 0 OR index EQUAL count)
        set(unit ${unit_dir}/batch_${batch}.cpp)
        # Written only when it changes, so a new configure rebuilds nothing.
        file(CONFIGURE OUTPUT ${unit} CONTENT "// Generated: sources of ${target} compiled as one unit.\n${text}" @ONLY)
        list(APPEND units ${unit})
        math(EXPR batch "${batch} + 1")
        set(text "")
      endif()
    endforeach()
    set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${units})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    talvenor_unity_batches(${subdir})
  endforeach()
endfunction()

# Test sources compiled without the shared precompiled header: with it g++ 12
# warns falsely that a std::string copy reads out of bounds (-Warray-bounds).
set(TALVENOR_TEST_PCH_ALONE
  apps/desktop/tests/clipboard/history_test.cpp
  apps/desktop/tests/host_session/hello_test.cpp)

# talvenor_test_headers(<dir>)
# With TALVENOR_TEST_PCH, every test program in <dir> and below that has no
# precompiled header of its own compiles with one precompiled once, in
# talvenor_test_pch, of the headers nearly all of them parse (GoogleTest,
# nlohmann, fmt, Asio's core, the standard library): most programs are one
# source each, so a header of their own would not pay. A source with one of
# the includes above is compiled without it. A program whose flags make the
# shared header unusable is told so by g++ (-Winvalid-pch) and compiles its
# sources without it, as before. So do the sources listed above.
function(talvenor_test_headers dir)
  if(NOT TARGET talvenor_test_pch)
    set(main ${CMAKE_BINARY_DIR}/talvenor_test_pch.cpp)
    file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
    add_executable(talvenor_test_pch ${main})
    # The usage requirements (defines) of the test programs' common libraries.
    target_link_libraries(talvenor_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt
                          Boost::system Threads::Threads)
    target_compile_options(talvenor_test_pch PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1> -pthread)
    target_precompile_headers(talvenor_test_pch PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
      <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
      <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
      <algorithm> <atomic> <chrono> <condition_variable> <expected> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
      <thread> <variant> <vector>)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(test ${target} TALVENOR_TEST_PROGRAM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(automoc ${target} AUTOMOC)
    if(NOT test OR own OR reused OR automoc)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM talvenor_test_pch)
    # GLib's and GTK's flags bring -pthread (_REENTRANT) to a third of the
    # programs; all take it, so that one header serves them all.
    target_compile_options(${target} PRIVATE -pthread)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      if(IS_ABSOLUTE "${source}")
        set(path "${source}")
      else()
        set(path "${source_dir}/${source}")
      endif()
      if(EXISTS "${path}")
        file(STRINGS ${path} clashing REGEX "${TALVENOR_UNITY_ALONE_INCLUDES}" LIMIT_COUNT 1)
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
        if(clashing OR relative IN_LIST TALVENOR_TEST_PCH_ALONE)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    talvenor_test_headers(${subdir})
  endforeach()
endfunction()

# talvenor_built_paths(<dir>)
# For every program in <dir> and below, moves each compile definition whose
# value is a path of the tree (NAME="$<TARGET_FILE:...>" or a folder of the
# source or build tree) into <program>.paths beside the program, and defines
# NAME as talvenor::built_path("NAME") (cmake/include/talvenor/built_path.h),
# which reads that file. An object that holds an absolute path of the build is
# another in each clone; so it is the same, and the compiler cache serves a
# clone in another folder. Libraries keep their definitions: the file is the
# program's.
function(talvenor_built_paths dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT definitions)
      continue()
    endif()
    set(kept "")
    set(paths "")
    foreach(definition IN LISTS definitions)
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value ${CMAKE_MATCH_2})
        string(FIND "${value}" "${PROJECT_SOURCE_DIR}/" in_source)
        string(FIND "${value}" "${PROJECT_BINARY_DIR}/" in_build)
        if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$" OR value STREQUAL PROJECT_SOURCE_DIR
           OR in_source EQUAL 0 OR in_build EQUAL 0)
          list(APPEND paths "${name}=${value}")
          list(APPEND kept "${name}=::talvenor::built_path(\"${name}\")")
          continue()
        endif()
      endif()
      list(APPEND kept "${definition}")
    endforeach()
    if(NOT paths)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${kept}")
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/include)
    list(JOIN paths "\n" content)
    file(GENERATE OUTPUT $<TARGET_FILE:${target}>.paths CONTENT "${content}\n")
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    talvenor_built_paths(${subdir})
  endforeach()
endfunction()
