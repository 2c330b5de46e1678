# What keeps a full build short on a small machine: unity builds that
# compile a module's sources a few at a time in one translation unit, and
# precompiled headers for what nearly every source includes.
#
# A unity group is a run of at most ZELVAN_UNITY_FILES sources of one
# target: for a library, consecutive sources of one folder (one module);
# for a test program, consecutive sources of the program. Most of the time
# of a sanitizer build goes to code the compiler emits again in every
# source for the same inline functions and templates; a group emits it once.
option(ZELVAN_UNITY "Compile each module's sources in unity groups" ON)
set(ZELVAN_UNITY_FILES 8 CACHE STRING "Sources in one unity group at the most")
option(ZELVAN_PCH "Precompile the headers most sources include" ON)

include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)

function(zelvan_unity_groups target by_folder)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(group_key "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    if(relative IN_LIST ZELVAN_UNITY_ALONE)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # Generated sources stay alone: they may hold assembly or large tables.
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" generated)
    if(generated EQUAL 0)
      continue()
    endif()
    if(by_folder)
      get_filename_component(key ${path} DIRECTORY)
    else()
      set(key ${target})
    endif()
    if(NOT key STREQUAL group_key OR count EQUAL ZELVAN_UNITY_FILES)
      set(group_key ${key})
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
    math(EXPR count "${count} + 1")
    set_source_files_properties(${path} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${target}_${index}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# Every library and program of the tree below DIR.
function(zelvan_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zelvan_collect_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top level, when every target has its sources.
function(zelvan_apply_unity_builds)
  if(NOT ZELVAN_UNITY)
    return()
  endif()
  zelvan_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(is_test ${target} ZELVAN_TEST_PROGRAM)
    if(is_test)
      zelvan_unity_groups(${target} FALSE)
    else()
      zelvan_unity_groups(${target} TRUE)
    endif()
  endforeach()
endfunction()

# The headers of the standard library that most sources include.
set(ZELVAN_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <unordered_map> <utility> <variant> <vector>)

# zelvan_pch(TARGET headers...): precompile the standard headers above and
# the given headers of the project for TARGET's own sources.
function(zelvan_pch target)
  if(NOT ZELVAN_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ZELVAN_PCH_STANDARD} ${ARGN})
endfunction()

# The test programs share precompiled headers: the test framework, the
# standard library and the JSON layer for every program, and the engine's
# command and store headers for the programs that test the engine. Each is
# compiled once, beside a small source of its own with the test programs'
# flags, and reused by every test program of its kind.
function(zelvan_test_pch_hosts)
  if(NOT ZELVAN_PCH OR NOT ZELVAN_TESTS)
    return()
  endif()
  set(common <gtest/gtest.h> <gmock/gmock.h> ${ZELVAN_PCH_STANDARD}
    [["json/value.h"]] [["json/parse.h"]] [["json/write.h"]] [["json/record.h"]])
  set(host ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
  add_library(zelvan_test_pch OBJECT ${host})
  target_link_libraries(zelvan_test_pch PRIVATE zelvan_core GTest::gtest GTest::gmock)
  target_precompile_headers(zelvan_test_pch PRIVATE ${common})
  add_library(zelvan_engine_test_pch OBJECT ${host})
  target_link_libraries(zelvan_engine_test_pch PRIVATE zelvan_notebook_impl GTest::gtest GTest::gmock)
  target_precompile_headers(zelvan_engine_test_pch PRIVATE ${common}
    [["command/command.h"]] [["command/decode.h"]] [["store/notebook_store.h"]]
    [["sql/statement.h"]] [["sql/run.h"]] [["capture_gate/capture_gate.h"]])
  # Compiled as the test programs are (zelvan_test_target).
  foreach(host_target zelvan_test_pch zelvan_engine_test_pch)
    set_target_properties(${host_target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${host_target} PRIVATE -fPIE)
  endforeach()
endfunction()

# Called by zelvan_test for each test program.
function(zelvan_test_pch_use target libs)
  if(NOT ZELVAN_PCH)
    return()
  endif()
  if(zelvan_notebook_impl IN_LIST libs)
    target_precompile_headers(${target} REUSE_FROM zelvan_engine_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM zelvan_test_pch)
  endif()
endfunction()
