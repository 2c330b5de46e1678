# Support of the desktop tests: the offscreen Qt Test main, the
# accessible-name checker and the leak suppressions of outside libraries.
set(ZELVAN_DESKTOP_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/testing/lsan_suppressions.cpp)
set(ZELVAN_DESKTOP_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/testing/session.py)
set(ZELVAN_DESKTOP_TESTING_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/testing)

if(ZELVAN_TESTS)
  add_library(zelvan_desktop_testing STATIC testing/qt_test.cpp testing/qt_test_group.cpp testing/accessible_names.cpp)
  target_include_directories(zelvan_desktop_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_link_libraries(zelvan_desktop_testing PUBLIC Qt6::Widgets Qt6::Test)
  zelvan_desktop_test_precompile(zelvan_desktop_testing)
endif()

# zelvan_qt_test(NAME [SESSION] SOURCES sources... LIBS libs...): a Qt Test
# program beside its module, run offscreen with a private XDG_RUNTIME_DIR;
# with SESSION, inside the private desktop session of testing/session.py.
#
# The tests of the user interface's core (LIBS holding app_core, or a
# library that links it) are linked into one program, tests/app_core_tests,
# rather than each into a program of its own that links the whole core.
# NAME is then an object library of the test's sources, which
# target_compile_definitions, target_link_libraries and add_dependencies
# take as before; the ctest entry NAME runs `app_core_tests NAME`, and a
# test of its own that runs one of them names `$<TARGET_FILE:app_core_tests>
# NAME arguments...`. Each source is compiled with `main` renamed to the
# test's own entry, so QTEST_GUILESS_MAIN, ZELVAN_QT_TEST_MAIN and a main of
# the test's own all stay as they are. The sources share one program: their
# file-local names belong in an anonymous namespace.
function(zelvan_qt_test name)
  if(NOT ZELVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SESSION" "" "SOURCES;LIBS" ${ARGN})
  zelvan_qt_test_group(group ${T_LIBS})
  if(group)
    zelvan_qt_test_in_group(${group} ${name} "${T_SOURCES}" "${T_LIBS}")
    set(program $<TARGET_FILE:${group}> ${name})
  else()
    add_executable(${name} ${T_SOURCES} ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} zelvan_desktop_testing)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests AUTOMOC ON)
    zelvan_desktop_test_precompile(${name})
    set(program $<TARGET_FILE:${name}>)
  endif()
  if(T_SESSION)
    add_test(NAME ${name} COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} -- ${program})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  else()
    add_test(NAME ${name} COMMAND ${program})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# The program that holds the tests of LIBS, or "" for a program of their own.
function(zelvan_qt_test_group out)
  set(${out} "" PARENT_SCOPE)
  foreach(lib IN LISTS ARGN)
    set(links_core FALSE)
    if(lib STREQUAL "app_core")
      set(links_core TRUE)
    elseif(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(type ${lib} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        get_target_property(deps ${lib} LINK_LIBRARIES)
        if("app_core" IN_LIST deps)
          set(links_core TRUE)
        endif()
      endif()
    endif()
    if(links_core)
      set(${out} app_core_tests PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The test NAME of the program GROUP: its sources, with main renamed to the
# test's entry and a registration of that entry, as the object library NAME.
function(zelvan_qt_test_in_group group name sources libs)
  if(NOT TARGET ${group})
    add_executable(${group} ${ZELVAN_DESKTOP_TESTING_SOURCE_DIR}/qt_test_group_main.cpp
      ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
    target_link_libraries(${group} PRIVATE zelvan_desktop_testing)
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    zelvan_desktop_test_precompile(${group})
  endif()
  string(MAKE_C_IDENTIFIER "zelvan_qt_test_entry_${name}" entry)
  set(registration ${CMAKE_CURRENT_BINARY_DIR}/qt_test_entries/${name}.cpp)
  file(CONFIGURE OUTPUT ${registration} CONTENT [[#include "qt_test_group.h"
int @entry@(int argc, char** argv);
static const desktop_testing::QtTestRegistration registration("@name@", &@entry@);
]] @ONLY)
  add_library(${name} OBJECT ${sources} ${registration})
  target_link_libraries(${name} PRIVATE ${libs} zelvan_desktop_testing)
  target_compile_definitions(${name} PRIVATE main=${entry})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  # GCC refuses a precompiled header where `main` is a macro.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    zelvan_desktop_test_precompile(${name})
  endif()
  target_link_libraries(${group} PRIVATE ${name})
endfunction()

zelvan_qt_test(accessible_names_tests SOURCES testing/accessible_names_test.cpp)

# The end-to-end smoke test: the program under Xvfb with its own D-Bus
# session, accessibility bus, sound server and keyring, found through the
# accessibility tree.
if(ZELVAN_TESTS)
  add_test(NAME desktop-smoke
    COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/smoke.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-smoke PROPERTIES TIMEOUT 120)
  add_test(NAME desktop-session COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/session_test.py)
  set_tests_properties(desktop-session PROPERTIES TIMEOUT 240)
endif()

# The end-to-end run of the main road: create the notebook, import and
# record, find, play and rename, change the theme, close; then the notebook
# is read back through the probe, which opens it with the key it reads from
# its standard input and answers each command line with the engine's reply.
if(ZELVAN_TESTS)
  add_executable(notebook_probe testing/notebook_probe/notebook_probe.cpp)
  target_link_libraries(notebook_probe PRIVATE zelvan_notebook zelvan_core)
  target_include_directories(notebook_probe PRIVATE ${CMAKE_SOURCE_DIR}/notebook/include)
  set_target_properties(notebook_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME desktop-record-play
    COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_record_play.py
            $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)
  set_tests_properties(desktop-record-play PROPERTIES TIMEOUT 240)
endif()

# The scripted chat-completions server of the HTTP clients' tests, plain or
# TLS with a certificate authority made at test time; the provider stream
# benchmark reads from it too.
if(ZELVAN_TESTS OR ZELVAN_BENCH)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Network)
  find_package(OpenSSL REQUIRED)
  add_library(zelvan_fake_chat_server STATIC testing/fake_chat_server/fake_chat_server.cpp)
  target_include_directories(zelvan_fake_chat_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_chat_server)
  target_link_libraries(zelvan_fake_chat_server PUBLIC Qt6::Network PRIVATE zelvan_core OpenSSL::Crypto)
  set_target_properties(zelvan_fake_chat_server PROPERTIES AUTOMOC ON)
endif()

# A stand-in for the local model server program, which the model job's
# tests start in its place.
if(ZELVAN_TESTS)
  add_executable(zelvan_fake_llm_server testing/fake_llm_server/fake_llm_server.cpp ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
  target_link_libraries(zelvan_fake_llm_server PRIVATE zelvan_fake_chat_server Qt6::Network)
  set_target_properties(zelvan_fake_llm_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
