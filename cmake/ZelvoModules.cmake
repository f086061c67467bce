# Shared compile settings for every target of the project.
add_library(zelvo_options INTERFACE)
target_compile_options(zelvo_options INTERFACE -pthread
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(ZELVO_WERROR)
  target_compile_options(zelvo_options INTERFACE -Werror)
endif()
if(ZELVO_SANITIZE)
  # No vptr check: JavaScriptCore's own shared pointers are released through
  # the executable's instrumented copy of the standard library's inline code,
  # which cannot see that library's hidden type information and reports them
  # all.
  #
  # The undefined-behaviour checks about double the compile time of a unit,
  # so they instrument the shell's own code (src/, bench/, tools/) and leave
  # out the test code under tests/, which calls that code; every unit keeps
  # the address checks, which the two kinds of code must share.
  set(zelvo_test_code "$<PATH:IS_PREFIX,${PROJECT_SOURCE_DIR}/tests,$<TARGET_PROPERTY:SOURCE_DIR>>")
  target_compile_options(zelvo_options INTERFACE -fsanitize=address -fno-omit-frame-pointer
    $<$<NOT:${zelvo_test_code}>:-fsanitize=undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined>)
  target_link_options(zelvo_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()
if(ZELVO_FUZZ)
  # Coverage feedback for libFuzzer in every library the fuzz targets link,
  # with the memory and undefined-behaviour checks that turn a quiet fault
  # into a finding.
  # Clang 15 is the first whose std::source_location works with g++ 12's
  # standard library.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    message(FATAL_ERROR "ZELVO_FUZZ needs clang 15 or newer: configure with CC=clang-16 CXX=clang++-16")
  endif()
  target_compile_options(zelvo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zelvo_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(zelvo_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

# lld links the test executables several times faster than the default
# linker; it is optional.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZELVO_HAVE_LLD)
if(ZELVO_HAVE_LLD)
  target_link_options(zelvo_options INTERFACE -fuse-ld=lld)
endif()

# One precompiled header for the heavy, widely used headers; every target
# reuses it instead of compiling nlohmann/json again.
file(WRITE ${CMAKE_BINARY_DIR}/zelvo_pch.cpp "// precompiled header carrier\n")
add_library(zelvo_pch OBJECT ${CMAKE_BINARY_DIR}/zelvo_pch.cpp)
target_link_libraries(zelvo_pch PUBLIC zelvo_options nlohmann_json::nlohmann_json fmt::fmt)
set(ZELVO_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map> <memory> <functional>
  <filesystem> <mutex> <optional> <variant> <chrono> <thread>)
target_precompile_headers(zelvo_pch PRIVATE ${ZELVO_PCH_HEADERS})

# zelvo_module(<name> SOURCES ... DEPS ... [GUI])
# Creates the static library zelvo_<name>. GUI modules are skipped in
# headless builds so that the rest of the shell builds and tests without
# GTK or WebKit.
function(zelvo_module name)
  cmake_parse_arguments(M "GUI" "" "SOURCES;DEPS" ${ARGN})
  if(M_GUI AND ZELVO_HEADLESS_ONLY)
    return()
  endif()
  add_library(zelvo_${name} STATIC ${M_SOURCES})
  # The layering check (tests/unit/layering) reads every module's folder and
  # links from these.
  set_property(GLOBAL APPEND PROPERTY ZELVO_MODULE_TARGETS zelvo_${name})
  set_target_properties(zelvo_${name} PROPERTIES ZELVO_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  # Compiling the files of a target together saves the repeated header work
  # and, above all, generates the JSON, GoogleTest and standard library code
  # they all instantiate once instead of once per file; file-local names stay
  # unique per target.
  set_target_properties(zelvo_${name} PROPERTIES UNITY_BUILD ${ZELVO_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${ZELVO_UNITY_BATCH_SIZE})
  target_link_libraries(zelvo_${name} PUBLIC zelvo_options ${M_DEPS})
  target_link_libraries(zelvo_${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(zelvo_${name} REUSE_FROM zelvo_pch)
endfunction()

# zelvo_gui_test_entry(<entry> <target> TIMEOUT s [FILTER gtest-filter] [SHARD index count] [LABELS ...]
#                      [RESOURCE_LOCK ...])
# One CTest entry running (part of) a GUI test target under its own X server
# and session bus.
function(zelvo_gui_test_entry entry target)
  cmake_parse_arguments(E "" "TIMEOUT;FILTER" "SHARD;LABELS;RESOURCE_LOCK" ${ARGN})
  set(args)
  if(E_FILTER)
    list(APPEND args "--gtest_filter=${E_FILTER}")
  endif()
  add_test(NAME ${entry} COMMAND ${PROJECT_SOURCE_DIR}/tests/gui/run-under-xvfb $<TARGET_FILE:${target}> ${args})
  # Each entry has its own display, so entries run side by side. Besides the
  # test, WebKit runs its own processes: an entry counts as two of CTest's
  # parallel slots, which with -j twice the cores keeps it at one GUI test
  # per core. They take the longest, so they go first: on a fresh build
  # directory, with no times measured yet, CTest would otherwise leave them
  # for the end.
  set_tests_properties(${entry} PROPERTIES TIMEOUT ${E_TIMEOUT} LABELS "gui;${E_LABELS}" PROCESSORS 2
    COST ${E_TIMEOUT})
  if(E_RESOURCE_LOCK)
    set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK "${E_RESOURCE_LOCK}")
  endif()
  set(env)
  if(ZELVO_SANITIZE)
    # GTK, fontconfig and WebKit keep their caches until exit by design;
    # leak reports would be about them, not about the shell.
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  endif()
  if(E_SHARD)
    list(GET E_SHARD 0 index)
    list(GET E_SHARD 1 count)
    list(APPEND env "GTEST_SHARD_INDEX=${index}" "GTEST_TOTAL_SHARDS=${count}")
  endif()
  if(env)
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# zelvo_test(<name> SOURCES ... DEPS ... [LABELS ...] [GUI [SHARDS n | NO_ENTRY]] [TIMEOUT s] [RESOURCE_LOCK ...])
# One GoogleTest executable; its cases are registered with CTest one by one.
# A GUI test is one CTest entry, or n entries that each run every n-th case
# (SHARDS), or none (NO_ENTRY: the caller adds zelvo_gui_test_entry parts).
function(zelvo_test name)
  cmake_parse_arguments(T "GUI;NO_ENTRY" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  if(T_GUI AND ZELVO_HEADLESS_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(NOT T_GUI)
    # GUI tests talk to X11 directly, whose headers define macros such as
    # Status and None; they stay one file per unit.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZELVO_UNITY_BUILD}
      UNITY_BUILD_BATCH_SIZE ${ZELVO_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(${name} PRIVATE zelvo_options ${T_DEPS} zelvo_test_support GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(${name} REUSE_FROM ${ZELVO_TEST_PCH})
  target_compile_definitions(${name} PRIVATE
    ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_GUI)
    # Warnings and criticals of the code under test fail the test.
    target_link_libraries(${name} PRIVATE zelvo_gui_log_guard)
    if(T_NO_ENTRY)
      return()
    endif()
    if(T_SHARDS)
      math(EXPR last "${T_SHARDS} - 1")
      foreach(index RANGE ${last})
        zelvo_gui_test_entry(${name}/${index} ${name} TIMEOUT ${T_TIMEOUT} SHARD ${index} ${T_SHARDS}
          LABELS ${T_LABELS} RESOURCE_LOCK ${T_RESOURCE_LOCK})
      endforeach()
    else()
      zelvo_gui_test_entry(${name} ${name} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    return()
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  set(labels ${T_LABELS} headless)
  list(APPEND props LABELS "${labels}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
