# What keeps a full build short on a small machine: unity builds that
# compile a module's sources a few at a time in one translation unit,
# precompiled headers for what nearly every source includes, and compilers
# whose memory comes in huge pages.
#
# A unity group holds at most ZELVAN_UNITY_FILES sources of one target
# whose names cannot meet (zelvan_unity_group), so that file-local helpers
# may share names. Most of the time of a sanitizer
# build goes to code the compiler emits again in every source for the same
# inline functions and templates; a group emits it once. The desktop's
# tests, which all parse the toolkit's headers, took 11% less CPU time to
# build in groups of 16 than of 8; the four largest libraries, whose groups
# were of at most 8 sources of one folder, 13% less in groups of 16 across
# their folders; the whole sanitizer tree 4.4% less in groups of 32 than of
# 16 (2,273 CPU-s against 2,378, built side by side on six cores each, and
# 7% sooner), mostly in the desktop's code and tests and the connectivity
# library; 5.7% less again (2,152 CPU-s against 2,281) once the tests of
# one fixture's namespace and the sources once kept alone shared units; and
# 5.2% less again (1,981 CPU-s against 2,090; 251 units against 275) once a
# name counted with its namespace, so that the engine's command handlers,
# each with a `run_command` of its own module's namespace, share units.
#
# Off, every source is compiled alone with no precompiled header, so that a
# source that misses an include fails to compile instead of leaning on its
# neighbours in a unit or on the precompiled headers.
option(ZELVAN_FAST_BUILD "Compile in unity groups with precompiled headers (OFF: every source alone, on its own includes)" ON)
set(ZELVAN_UNITY_FILES 32 CACHE STRING "Sources in one unity group at the most")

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
  set(paths "")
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
    list(APPEND paths ${path})
  endforeach()
  # The names the target's sources take from elsewhere: of their headers'
  # names, only these can clash (zelvan_unity_group).
  set(target_taken "")
  foreach(path IN LISTS paths)
    zelvan_unity_source_names(${path} declared used)
    list(TRANSFORM used REPLACE "=.*" "")
    list(APPEND target_taken ${used})
  endforeach()
  list(REMOVE_DUPLICATES target_taken)
  foreach(path IN LISTS paths)
    zelvan_unity_group(${path} chosen)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The names a source declares at namespace scope, as far as its lines
# that start in the first column show them: macros, types, functions,
# constants and variables in OUT as `name@namespace` (the named namespaces
# around it, "(global)" for none, "#" for a macro); the names it takes from
# elsewhere in OUT_USED as `name=entity@namespace`, the namespace being
# where the name becomes visible: with a using-declaration (the qualified
# name), an alias (what it names: an alias may be declared again for the
# same entity), or a using-directive of a namespace that it or a header of
# its folders declares names in (their names in that namespace, visible in
# namespace "*": everywhere, as the names seem declared in the namespace
# that holds both the directive and theirs, for the code around the
# directive). Forward declarations declare nothing: the entity is where it
# is defined. A header read for its names (READING_HEADER in the caller)
# gives them in OUT as `name=entity@namespace`, the entity qualified by its
# namespaces or by the header where it is in none. The names of a file
# whose namespaces the reader cannot follow (one closed without a
# `}  // namespace` line) count as global.
function(zelvan_unity_declared_names path out out_used)
  set(as_header "${reading_header}")
  set(names "")
  set(entities "")
  set(used "")
  set(scopes "")
  set(here "(global)")
  file(STRINGS ${path} lines REGEX "^[A-Za-z_#}]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*) *{")
      list(APPEND scopes ${CMAKE_MATCH_1})
    elseif(line MATCHES "^namespace *{")
      list(APPEND scopes "(anonymous)")
    elseif(line MATCHES "^} *// *namespace")
      if(scopes)
        list(POP_BACK scopes)
      endif()
    elseif(line MATCHES "^}")
      continue()
    elseif(line MATCHES "^using (::)?([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)) *;")
      list(APPEND used "${CMAKE_MATCH_3}=${CMAKE_MATCH_2}@${here}")
      continue()
    elseif(line MATCHES "^(class|struct|union) [A-Za-z_][A-Za-z0-9_]* *;")
      continue()
    elseif(line MATCHES "^using namespace std(::|[ ;])")
      continue()
    elseif(line MATCHES "^using namespace ")
      # A using-directive declares nothing: the names it brings are read
      # below.
      continue()
    elseif(line MATCHES "^(using|namespace) ([A-Za-z_][A-Za-z0-9_]*) *= *(::)?([^;]+);")
      string(REPLACE " " "" entity "${CMAKE_MATCH_4}")
      list(APPEND used "${CMAKE_MATCH_2}=${entity}@${here}")
      continue()
    elseif(line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_1}@#")
      list(APPEND entities "${CMAKE_MATCH_1}=${path}@(global)")
      continue()
    elseif(line MATCHES "^(enum class|enum struct|struct|class|union|enum) ([A-Za-z_][A-Za-z0-9_]*)")
      set(CMAKE_MATCH_1 ${CMAKE_MATCH_2})
    elseif(NOT line MATCHES "^[A-Za-z_][^(=;{]* [*&]*([A-Za-z_][A-Za-z0-9_]*) *[[(={;]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(line MATCHES "^(namespace|})")
      # The named namespaces around the lines below.
      set(named ${scopes})
      list(REMOVE_ITEM named "(anonymous)")
      string(JOIN "::" here ${named})
      if(here STREQUAL "")
        set(here "(global)")
      endif()
      continue()
    endif()
    list(APPEND names "${name}@${here}")
    if(scopes)
      string(JOIN "::" scope ${scopes})
      list(APPEND entities "${name}=${scope}::${name}@${here}")
    else()
      list(APPEND entities "${name}=${path}@(global)")
    endif()
  endforeach()
  if(scopes)
    list(TRANSFORM names REPLACE "@[^#]*$" "@(global)")
    list(TRANSFORM entities REPLACE "@[^@]*$" "@(global)")
  endif()
  # The names of the headers whose namespace a using-directive takes,
  # visible where the directive stands.
  file(STRINGS ${path} directives REGEX "^ *using namespace [A-Za-z_][A-Za-z0-9_:]* *;")
  list(FILTER directives EXCLUDE REGEX "namespace std(::|[ ;]|$)")
  if(directives)
    set(nominated ${directives})
    list(TRANSFORM nominated REPLACE "^ *using namespace (::)?([A-Za-z_][A-Za-z0-9_:]*).*" "\\2")
    list(FILTER nominated EXCLUDE REGEX "^$")
    list(REMOVE_DUPLICATES nominated)
    list(JOIN nominated "|" alternatives)
    # The file's own names there too.
    foreach(entry IN LISTS names)
      if(entry MATCHES "^([^@]*)@((.*::)?(${alternatives}))$")
        list(APPEND used "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}::${CMAKE_MATCH_1}@*")
      endif()
    endforeach()
    zelvan_unity_headers(${path} headers)
    foreach(header IN LISTS headers)
      zelvan_unity_header_names(${header} header_names)
      list(FILTER header_names INCLUDE REGEX "@(.*::)?(${alternatives})$")
      list(TRANSFORM header_names REPLACE "@[^@]*$" "@*")
      list(APPEND used ${header_names})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES used)
  if(as_header)
    set(${out} ${entities} PARENT_SCOPE)
  else()
    set(${out} ${names} PARENT_SCOPE)
  endif()
  set(${out_used} ${used} PARENT_SCOPE)
endfunction()

# A source's names (zelvan_unity_declared_names), read once. It takes too
# what the using-directives of its headers bring.
function(zelvan_unity_source_names path out out_used)
  get_property(known GLOBAL PROPERTY "zelvan_unity_declared:${path}" SET)
  if(NOT known)
    zelvan_unity_declared_names(${path} declared used)
    zelvan_unity_seen(${path} seen)
    list(FILTER seen INCLUDE REGEX "@\\*$")
    list(APPEND used ${seen})
    list(REMOVE_DUPLICATES used)
    set_property(GLOBAL PROPERTY "zelvan_unity_declared:${path}" "${declared}")
    set_property(GLOBAL PROPERTY "zelvan_unity_used:${path}" "${used}")
  endif()
  get_property(declared GLOBAL PROPERTY "zelvan_unity_declared:${path}")
  get_property(used GLOBAL PROPERTY "zelvan_unity_used:${path}")
  set(${out} ${declared} PARENT_SCOPE)
  set(${out_used} ${used} PARENT_SCOPE)
endfunction()

# The project's headers that PATH includes: each beside it, or beside one
# of the folders above it.
function(zelvan_unity_headers path out)
  get_filename_component(folder ${path} DIRECTORY)
  file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\\.h\"")
  set(headers "")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    set(base ${folder})
    while(base MATCHES "^${CMAKE_SOURCE_DIR}/.")
      if(EXISTS ${base}/${header})
        list(APPEND headers ${base}/${header})
        break()
      endif()
      get_filename_component(base ${base} DIRECTORY)
    endwhile()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# A header's names as `name=entity` (zelvan_unity_declared_names), read once.
function(zelvan_unity_header_names header out)
  get_property(known GLOBAL PROPERTY "zelvan_unity_names:${header}" SET)
  if(NOT known)
    # Marked first, so that headers whose directives take each other's
    # names end.
    set_property(GLOBAL PROPERTY "zelvan_unity_names:${header}" "")
    set(reading_header TRUE)
    zelvan_unity_declared_names(${header} entities header_used)
    list(APPEND entities ${header_used})
    set_property(GLOBAL PROPERTY "zelvan_unity_names:${header}" "${entities}")
  endif()
  get_property(names GLOBAL PROPERTY "zelvan_unity_names:${header}")
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The names as `name=entity` of the project's headers that PATH includes,
# directly or through them, read once for each header: the names its code
# may refer to without declaring them.
function(zelvan_unity_seen path out)
  get_property(known GLOBAL PROPERTY "zelvan_unity_seen:${path}" SET)
  if(NOT known)
    # Marked first, so that headers that include each other end.
    set_property(GLOBAL PROPERTY "zelvan_unity_seen:${path}" "")
    zelvan_unity_headers(${path} headers)
    set(seen "")
    foreach(header IN LISTS headers)
      zelvan_unity_header_names(${header} names)
      zelvan_unity_seen(${header} more)
      list(APPEND seen ${names} ${more})
    endforeach()
    list(REMOVE_DUPLICATES seen)
    set_property(GLOBAL PROPERTY "zelvan_unity_seen:${path}" "${seen}")
  endif()
  get_property(seen GLOBAL PROPERTY "zelvan_unity_seen:${path}")
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# RESULT: whether namespace OUTER holds INNER or is it ("(global)" holds
# every namespace).
macro(zelvan_unity_holds outer inner result)
  string(FIND "${inner}::" "${outer}::" _at)
  if(_at EQUAL 0 OR "${outer}" STREQUAL "(global)")
    set(${result} TRUE)
  else()
    set(${result} FALSE)
  endif()
endmacro()

# RESULT becomes TRUE when TAKEN, a name as a source takes it
# (`name=entity@namespace`), and OTHER, the same name as another source
# takes it or (FROM_HEADER) as a header gives it, can meet as two entities:
# they name two (an entity spelled relative to an enclosing namespace is the
# same as the one spelled in full), visible in one namespace or in two of
# which one holds the other; for a header's name, where it stands or inside
# it, so that the first hides it or makes it ambiguous there.
macro(zelvan_unity_meet taken other from_header result)
  set(_meet FALSE)
  if(NOT taken STREQUAL other)
    string(REGEX REPLACE "^[^=]*=(.*)@[^@]*$" "\\1" _first "${taken}")
    string(REGEX REPLACE "^[^=]*=(.*)@[^@]*$" "\\1" _second "${other}")
    if(NOT _first STREQUAL _second)
      set(_meet TRUE)
      foreach(_pair "${_first};${_second}" "${_second};${_first}")
        list(GET _pair 0 _long)
        list(GET _pair 1 _short)
        string(FIND "${_long}" "::${_short}" _at REVERSE)
        if(_at GREATER -1)
          string(LENGTH "${_long}" _long_length)
          string(LENGTH "::${_short}" _short_length)
          math(EXPR _end "${_long_length} - ${_short_length}")
          if(_at EQUAL _end)
            set(_meet FALSE)
          endif()
        endif()
      endforeach()
    endif()
  endif()
  if(_meet)
    string(REGEX REPLACE "^.*@" "" _where "${taken}")
    string(REGEX REPLACE "^.*@" "" _other_where "${other}")
    zelvan_unity_holds("${_other_where}" "${_where}" _inside)
    set(_outside FALSE)
    if(NOT ${from_header})
      zelvan_unity_holds("${_where}" "${_other_where}" _outside)
    endif()
    if(NOT (_where STREQUAL "*" OR _other_where STREQUAL "*" OR _inside OR _outside))
      set(_meet FALSE)
    endif()
  endif()
  if(_meet)
    set(${result} TRUE)
  endif()
endmacro()

# The unity group of a target's source PATH: the first group of the
# target, in the caller's scope, with room left and no name that clashes
# with the source's; a new group when no group has both. A group keeps, for
# each name, the namespaces its sources declare it in
# (`namespaces_<group>_<name>`), the names they take (`taken_...`) and the
# names their headers give (`seen_...`); `taken_names_<group>` lists the
# names taken. A source's own headers' names are `seen_here_<name>` while
# it is placed.
macro(zelvan_unity_group path chosen)
  zelvan_unity_source_names(${path} declared used)
  list(TRANSFORM declared REPLACE "@.*" "" OUTPUT_VARIABLE declared_names)
  list(TRANSFORM declared REPLACE "^[^@]*@" "" OUTPUT_VARIABLE declared_namespaces)
  list(TRANSFORM used REPLACE "=.*" "" OUTPUT_VARIABLE used_names)
  # Of its headers' names, those that the target's sources take.
  set(seen "")
  list(LENGTH target_taken left)
  if(left GREATER 0)
    zelvan_unity_seen(${path} all_seen)
  endif()
  if(left GREATER 0 AND all_seen)
    set(rest ${target_taken})
    while(left GREATER 0)
      list(SUBLIST rest 0 20 some)
      if(left GREATER 20)
        list(SUBLIST rest 20 -1 rest)
      else()
        set(rest "")
      endif()
      list(JOIN some "|" alternatives)
      set(matching ${all_seen})
      list(FILTER matching INCLUDE REGEX "^(${alternatives})=")
      list(APPEND seen ${matching})
      list(LENGTH rest left)
    endwhile()
  endif()
  foreach(entry IN LISTS seen)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    list(APPEND seen_here_${name} "${entry}")
  endforeach()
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
    # A name declared and taken, or declared in one namespace or in two of
    # which one holds the other (the inner one would hide the outer one
    # from the code around it).
    foreach(name namespace IN ZIP_LISTS declared_names declared_namespaces)
      if(DEFINED taken_${candidate}_${name})
        set(clash TRUE)
      endif()
      foreach(other IN LISTS namespaces_${candidate}_${name})
        zelvan_unity_holds("${namespace}" "${other}" outer)
        zelvan_unity_holds("${other}" "${namespace}" inner)
        if(namespace STREQUAL "#" OR other STREQUAL "#" OR outer OR inner)
          set(clash TRUE)
        endif()
      endforeach()
      if(clash)
        break()
      endif()
    endforeach()
    # A name taken and declared, or taken as one entity and as another by a
    # neighbour or its headers: what a using-declaration or directive makes
    # visible reaches the sources after it in the unit.
    if(NOT clash)
      foreach(name entry IN ZIP_LISTS used_names used)
        if(DEFINED namespaces_${candidate}_${name})
          set(clash TRUE)
        endif()
        foreach(other IN LISTS taken_${candidate}_${name})
          zelvan_unity_meet("${entry}" "${other}" FALSE clash)
        endforeach()
        foreach(other IN LISTS seen_${candidate}_${name})
          zelvan_unity_meet("${entry}" "${other}" TRUE clash)
        endforeach()
        if(clash)
          break()
        endif()
      endforeach()
    endif()
    if(NOT clash)
      foreach(name IN LISTS taken_names_${candidate})
        foreach(other IN LISTS seen_here_${name})
          foreach(entry IN LISTS taken_${candidate}_${name})
            zelvan_unity_meet("${entry}" "${other}" TRUE clash)
          endforeach()
        endforeach()
        if(clash)
          break()
        endif()
      endforeach()
    endif()
    if(NOT clash)
      set(${chosen} ${candidate})
      break()
    endif()
  endforeach()
  if(${chosen} STREQUAL "")
    math(EXPR index "${index} + 1")
    set(${chosen} ${index})
    set(count_${index} 0)
    set(taken_names_${index} "")
  endif()
  math(EXPR count_${${chosen}} "${count_${${chosen}}} + 1")
  foreach(name namespace IN ZIP_LISTS declared_names declared_namespaces)
    list(APPEND namespaces_${${chosen}}_${name} "${namespace}")
  endforeach()
  foreach(name entry IN ZIP_LISTS used_names used)
    list(APPEND taken_${${chosen}}_${name} "${entry}")
    list(APPEND taken_names_${${chosen}} ${name})
  endforeach()
  list(REMOVE_DUPLICATES taken_names_${${chosen}})
  foreach(entry IN LISTS seen)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    list(APPEND seen_${${chosen}}_${name} "${entry}")
    unset(seen_here_${name})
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
  if(NOT ZELVAN_FAST_BUILD)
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
  if(NOT ZELVAN_FAST_BUILD)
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
  if(NOT ZELVAN_FAST_BUILD OR NOT ZELVAN_TESTS)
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
  if(NOT ZELVAN_FAST_BUILD)
    return()
  endif()
  if(zelvan_notebook_impl IN_LIST libs)
    target_precompile_headers(${target} REUSE_FROM zelvan_engine_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM zelvan_test_pch)
  endif()
endfunction()
