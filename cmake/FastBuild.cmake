# What keeps a full build short on a small machine: unity builds that
# compile a module's sources a few at a time in one translation unit,
# precompiled headers for what nearly every source includes, and compilers
# whose memory comes in huge pages.
#
# A unity group holds at most ZELVAN_UNITY_FILES sources of one target
# that declare no name twice (zelvan_unity_declared_names), so that
# file-local helpers may share names. Most of the time of a sanitizer
# build goes to code the compiler emits again in every source for the same
# inline functions and templates; a group emits it once. The desktop's
# tests, which all parse the toolkit's headers, took 11% less CPU time to
# build in groups of 16 than of 8; the four largest libraries, whose groups
# were of at most 8 sources of one folder, 13% less in groups of 16 across
# their folders; the whole sanitizer tree 4.4% less in groups of 32 than of
# 16 (2,273 CPU-s against 2,378, built side by side on six cores each, and
# 7% sooner), mostly in the desktop's code and tests and the connectivity
# library; and 5.7% less again (2,152 CPU-s against 2,281) once the tests of
# one fixture's namespace and the sources once kept alone shared units.
option(ZELVAN_UNITY "Compile each module's sources in unity groups" ON)
set(ZELVAN_UNITY_FILES 32 CACHE STRING "Sources in one unity group at the most")
option(ZELVAN_PCH "Precompile the headers most sources include" ON)

include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)

# A compiler touches hundreds of megabytes of fresh memory in each unit, a
# page fault for every 4 KiB: the kernel's part was 9% of a sanitizer
# build's CPU time. The C library's malloc takes its memory in 2 MiB pages
# when asked to (where the kernel's transparent huge pages are "madvise" or
# "always"): the whole build then took 4% less CPU time (2,670 CPU-s
# against 2,787). Only the compilers run so, through their launcher; a
# kernel without huge pages ignores the request.
option(ZELVAN_COMPILER_HUGE_PAGES "Run the compilers with malloc in transparent huge pages" ON)
if(ZELVAN_COMPILER_HUGE_PAGES AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  set(CMAKE_CXX_COMPILER_LAUNCHER env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
endif()

function(zelvan_unity_groups target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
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
    zelvan_unity_group(${path} chosen)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The names a source declares at namespace scope, as far as its lines
# that start in the first column show them: macros, types, functions,
# constants and variables in OUT, the names it takes from elsewhere in
# OUT_USED as `name=entity`: with a using-declaration (the qualified name),
# an alias (what it names: an alias may be declared again for the same
# entity), or a using-directive of a namespace that a header of its folders
# declares names in (the header's names, qualified by their namespace, or
# by the header where they are in none). Forward declarations declare
# nothing: the entity is where it is defined.
# File-local helpers are such names, and two sources that declare one name
# cannot share a unit; nor can a source that declares a name and one that
# takes it, nor two that take different entities of one name.
function(zelvan_unity_declared_names path out out_used)
  set(as_header "${reading_header}")
  set(names "")
  set(entities "")
  set(used "")
  set(scopes "")
  file(STRINGS ${path} lines REGEX "^[A-Za-z_#}]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*) *{")
      list(APPEND scopes ${CMAKE_MATCH_1})
      continue()
    elseif(line MATCHES "^namespace *{")
      list(APPEND scopes "(anonymous)")
      continue()
    elseif(line MATCHES "^}")
      if(line MATCHES "^} *// *namespace" AND scopes)
        list(POP_BACK scopes)
      endif()
      continue()
    elseif(line MATCHES "^using (::)?([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)) *;")
      list(APPEND used "${CMAKE_MATCH_3}=${CMAKE_MATCH_2}")
      continue()
    elseif(line MATCHES "^(class|struct|union) [A-Za-z_][A-Za-z0-9_]* *;")
      continue()
    elseif(line MATCHES "^using namespace ")
      # A using-directive declares nothing: the names it brings are read
      # from the headers below.
      continue()
    elseif(line MATCHES "^(using|namespace) ([A-Za-z_][A-Za-z0-9_]*) *= *(::)?([^;]+);")
      string(REPLACE " " "" entity "${CMAKE_MATCH_4}")
      list(APPEND used "${CMAKE_MATCH_2}=${entity}")
      continue()
    elseif(line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)")
    elseif(line MATCHES "^(enum class|enum struct|struct|class|union|enum) ([A-Za-z_][A-Za-z0-9_]*)")
      set(CMAKE_MATCH_1 ${CMAKE_MATCH_2})
    elseif(NOT line MATCHES "^[A-Za-z_][^(=;{]* [*&]*([A-Za-z_][A-Za-z0-9_]*) *[[(={;]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    list(APPEND names ${name})
    if(scopes)
      string(JOIN "::" scope ${scopes})
      list(APPEND entities "${name}=${scope}::${name}")
    else()
      list(APPEND entities "${name}=${path}")
    endif()
  endforeach()
  # The names of the headers whose namespace a using-directive takes.
  file(STRINGS ${path} directives REGEX "^ *using namespace [A-Za-z_][A-Za-z0-9_:]* *;")
  list(FILTER directives EXCLUDE REGEX "namespace std(::|[ ;])")
  if(directives AND NOT as_header)
    set(reading_header TRUE)
    get_filename_component(folder ${path} DIRECTORY)
    file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      # Beside the source, or beside one of the folders above it.
      set(found "")
      set(base ${folder})
      while(NOT found AND base MATCHES "^${CMAKE_SOURCE_DIR}/.")
        if(EXISTS ${base}/${header})
          set(found ${base}/${header})
        endif()
        get_filename_component(base ${base} DIRECTORY)
      endwhile()
      if(found MATCHES "\\.h$")
        zelvan_unity_declared_names(${found} header_entities header_used)
        list(APPEND used ${header_entities} ${header_used})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES used)
  # A header read for its names gives them as entities.
  if(as_header)
    set(${out} ${entities} PARENT_SCOPE)
  else()
    set(${out} ${names} PARENT_SCOPE)
  endif()
  set(${out_used} ${used} PARENT_SCOPE)
endfunction()

# The unity group of a target's source PATH: the first group of the
# target, in the caller's scope, with room left and no name that clashes
# with the source's; a new group when no group has both.
macro(zelvan_unity_group path chosen)
  zelvan_unity_declared_names(${path} declared used)
  set(${chosen} "")
  set(candidates "")
  if(index GREATER 0)
    foreach(candidate RANGE 1 ${index})
      if(count_${candidate} LESS ZELVAN_UNITY_FILES)
        list(APPEND candidates ${candidate})
      endif()
    endforeach()
  endif()
  foreach(candidate IN LISTS candidates)
    set(clash FALSE)
    foreach(name IN LISTS declared)
      if(name IN_LIST names_${candidate} OR name IN_LIST taken_${candidate})
        set(clash TRUE)
        break()
      endif()
    endforeach()
    foreach(entry IN LISTS used)
      string(REGEX REPLACE "=.*" "" name "${entry}")
      if(name IN_LIST names_${candidate} OR (name IN_LIST taken_${candidate} AND NOT entry IN_LIST used_${candidate}))
        set(clash TRUE)
        break()
      endif()
    endforeach()
    if(NOT clash)
      set(${chosen} ${candidate})
      break()
    endif()
  endforeach()
  if(${chosen} STREQUAL "")
    math(EXPR index "${index} + 1")
    set(${chosen} ${index})
    set(count_${index} 0)
    set(names_${index} "")
    set(used_${index} "")
    set(taken_${index} "")
  endif()
  math(EXPR count_${${chosen}} "${count_${${chosen}}} + 1")
  list(APPEND names_${${chosen}} ${declared})
  list(APPEND used_${${chosen}} ${used})
  foreach(entry IN LISTS used)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    list(APPEND taken_${${chosen}} ${name})
  endforeach()
endmacro()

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
    zelvan_unity_groups(${target})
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
