# Support of the desktop tests: the offscreen Qt Test main, the
# accessible-name checker and the leak suppressions of outside libraries.
set(ZELVAN_DESKTOP_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/testing/lsan_suppressions.cpp)
set(ZELVAN_DESKTOP_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/testing/session.py)
# The end-to-end runs of the program run in the private session; with
# ZELVAN_HEAP_CHECK, their processes run under the C library's heap checks
# (session.py --heap-check), for a tree without the sanitizers.
option(ZELVAN_HEAP_CHECK "Run the end-to-end runs of the program under the C library's heap checks" OFF)
set(ZELVAN_E2E_SESSION /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION})
if(ZELVAN_HEAP_CHECK)
  list(APPEND ZELVAN_E2E_SESSION --heap-check)
endif()
list(APPEND ZELVAN_E2E_SESSION --)

# zelvan_e2e_windows(NAME SCRIPT TIMEOUT ARGS...): the end-to-end run
# testing/SCRIPT with ARGS in the dark theme at the smallest window and in
# the light one at the window the program opens with, as NAME-WINDOW. The
# longest start first (their cost is their time limit): on a clean tree,
# which has no times of earlier runs, a long run started last would keep
# the whole suite waiting for it.
function(zelvan_e2e_windows name script timeout)
  foreach(window dark-1021x650 light-1280x720)
    add_test(NAME ${name}-${window}
      COMMAND ${ZELVAN_E2E_SESSION} /usr/bin/python3 ${ZELVAN_DESKTOP_TESTING_SOURCE_DIR}/${script} ${ARGN} ${window})
    set_tests_properties(${name}-${window} PROPERTIES TIMEOUT ${timeout} COST ${timeout} LABELS e2e)
  endforeach()
endfunction()
set(ZELVAN_DESKTOP_TESTING_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/testing)

if(ZELVAN_TESTS)
  add_library(zelvan_desktop_testing STATIC testing/qt_test.cpp testing/qt_test_group.cpp testing/accessible_names.cpp)
  target_include_directories(zelvan_desktop_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_link_libraries(zelvan_desktop_testing PUBLIC Qt6::Widgets Qt6::Test)
  zelvan_desktop_test_precompile(zelvan_desktop_testing)
endif()

# The speech library's tiny models, for the tests and benchmarks that run
# the real library.
if(ZELVAN_TESTS OR ZELVAN_BENCH)
  add_library(zelvan_tiny_speech_models STATIC testing/tiny_speech/tiny_speech_models.cpp)
  target_include_directories(zelvan_tiny_speech_models PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/tiny_speech)
  target_link_libraries(zelvan_tiny_speech_models PRIVATE speech_runtime_testing)
endif()

# zelvan_qt_test(NAME [SESSION] [SHARDS count] SOURCES sources... LIBS
# libs...): a Qt Test program beside its module, run offscreen with a
# private XDG_RUNTIME_DIR; with SESSION, inside the private desktop session
# of testing/session.py. With SHARDS, its ctest entries are
# NAME.shardKofCOUNT, each run with ZELVAN_QT_TEST_SHARDS=COUNT and
# ZELVAN_QT_TEST_SHARD_INDEX=K-1 in its environment, which the test reads
# to run its own part of its rows: for a long test, so that each process
# stays far from Qt Test's time-out on a busy machine and the cores share
# its parts. The entry NAME.shards checks that the shards hold every row
# once, one of each test function each (testing/qt_test_shards.py).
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
  cmake_parse_arguments(T "SESSION" "SHARDS" "SOURCES;LIBS" ${ARGN})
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
  elseif(T_SHARDS)
    foreach(number RANGE 1 ${T_SHARDS})
      math(EXPR index "${number} - 1")
      add_test(NAME ${name}.shard${number}of${T_SHARDS} COMMAND ${program})
      set_tests_properties(${name}.shard${number}of${T_SHARDS} PROPERTIES ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;ZELVAN_QT_TEST_SHARDS=${T_SHARDS};ZELVAN_QT_TEST_SHARD_INDEX=${index}")
    endforeach()
    add_test(NAME ${name}.shards
      COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_TESTING_SOURCE_DIR}/qt_test_shards.py ${T_SHARDS} ${program})
    set_tests_properties(${name}.shards PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    return()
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

# The test NAME of the program GROUP, as the object library NAME of its
# sources. A test whose main is ZELVAN_QT_TEST_MAIN or
# ZELVAN_QT_TEST_GUILESS_MAIN registers under its source's path
# (qt_test.h), and zelvan_finish_qt_test_groups lets tests compiled alike
# share units; any other main is renamed to the test's own entry, with a
# registration of that entry under the test's name.
function(zelvan_qt_test_in_group group name sources libs)
  if(NOT TARGET ${group})
    add_executable(${group} ${ZELVAN_DESKTOP_TESTING_SOURCE_DIR}/qt_test_group_main.cpp
      ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
    target_link_libraries(${group} PRIVATE zelvan_desktop_testing)
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    zelvan_desktop_test_precompile(${group})
    set_property(GLOBAL APPEND PROPERTY ZELVAN_QT_TEST_GROUPS ${group})
  endif()
  set(registers FALSE)
  set(relatives "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    list(APPEND relatives ${relative})
    file(STRINGS ${path} found REGEX "^ZELVAN_QT_TEST_(GUILESS_)?MAIN\\(")
    if(found)
      set(registers TRUE)
    endif()
  endforeach()
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PRIVATE ${libs} zelvan_desktop_testing)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(registers)
    target_compile_definitions(${name} PRIVATE ZELVAN_QT_TEST_IN_GROUP)
    zelvan_desktop_test_precompile(${name})
    list(JOIN relatives "," joined)
    set_property(GLOBAL APPEND PROPERTY ZELVAN_QT_TEST_SOURCES_${group} "${name}=${joined}")
    set_property(GLOBAL APPEND PROPERTY ZELVAN_QT_TEST_MEMBERS_${group} ${name})
  else()
    string(MAKE_C_IDENTIFIER "zelvan_qt_test_entry_${name}" entry)
    set(registration ${CMAKE_CURRENT_BINARY_DIR}/qt_test_entries/${name}.cpp)
    file(CONFIGURE OUTPUT ${registration} CONTENT [[#include "qt_test_group.h"
int @entry@(int argc, char** argv);
static const desktop_testing::QtTestRegistration registration("@name@", &@entry@);
]] @ONLY)
    target_sources(${name} PRIVATE ${registration})
    target_compile_definitions(${name} PRIVATE main=${entry})
    zelvan_desktop_test_precompile(${name})
  endif()
  target_link_libraries(${group} PRIVATE ${name})
endfunction()

# Called once after the last Qt test: the tests of a program that are
# compiled alike share units (zelvan_share_test_units), and the program
# gets its table of which test is written in which sources, and a ctest
# entry that checks that every test compiled into it is some test's.
function(zelvan_finish_qt_test_groups)
  get_property(groups GLOBAL PROPERTY ZELVAN_QT_TEST_GROUPS)
  foreach(group IN LISTS groups)
    get_property(members GLOBAL PROPERTY ZELVAN_QT_TEST_MEMBERS_${group})
    zelvan_share_test_units("${members}")
    foreach(member IN LISTS members)
      get_target_property(sources ${member} SOURCES)
      if(sources MATCHES "compiled_with_another_test\\.h$")
        set_target_properties(${member} PROPERTIES AUTOMOC OFF)
      endif()
    endforeach()
    get_property(tests GLOBAL PROPERTY ZELVAN_QT_TEST_SOURCES_${group})
    set(table "// The tests of this program and the sources each is written in.\n#include \"qt_test_group.h\"\n")
    set(index 0)
    foreach(test IN LISTS tests)
      string(REGEX REPLACE "=.*" "" name "${test}")
      string(REGEX REPLACE "^[^=]*=" "" sources "${test}")
      string(APPEND table "static const desktop_testing::QtTestSources test${index}(\"${name}\", \"${sources}\");\n")
      math(EXPR index "${index} + 1")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${group}_table.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${table}" @ONLY)
    target_sources(${group} PRIVATE ${file})
    add_test(NAME ${group}.entries COMMAND $<TARGET_FILE:${group}> --check-entries)
  endforeach()
endfunction()

zelvan_qt_test(accessible_names_tests SOURCES testing/accessible_names_test.cpp)

# The end-to-end smoke test: the program under Xvfb with its own D-Bus
# session, accessibility bus, sound server and keyring, found through the
# accessibility tree.
if(ZELVAN_TESTS)
  add_test(NAME desktop-smoke
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/smoke.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-smoke PROPERTIES TIMEOUT 120 LABELS e2e)
  # The program started while the keyring does not answer for a while.
  add_test(NAME desktop-keyring-pause
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_keyring_pause.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-keyring-pause PROPERTIES TIMEOUT 120 LABELS e2e)
  # The encrypted backup exported from Recovery through the file dialog,
  # its message shown in one place.
  add_test(NAME desktop-backup
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_backup.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-backup PROPERTIES TIMEOUT 180 LABELS e2e)
  # A drop-down's list in both themes: its entries whole, in the menus' inks.
  add_test(NAME desktop-popups
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_popups.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-popups PROPERTIES TIMEOUT 120 LABELS e2e)
  add_test(NAME desktop-session COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/session_test.py)
  set_tests_properties(desktop-session PROPERTIES TIMEOUT 240)
  # The check of the layers of the interface's areas, over small trees.
  add_test(NAME interface-layers-check
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/check_layers_test.py
            ${CMAKE_SOURCE_DIR}/scripts/check-layers)
  # The check that the interface lets no failure go unlogged, over small trees.
  add_test(NAME interface-failures-check
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/check_failures_test.py
            ${CMAKE_SOURCE_DIR}/scripts/check-failures)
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
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_record_play.py
            $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)
  set_tests_properties(desktop-record-play PROPERTIES TIMEOUT 240 LABELS e2e)
  # A recording killed with SIGKILL while it records: the program started
  # again lists it, and the notebook keeps the audio it had shown as saved.
  add_test(NAME desktop-killed-recording
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_killed_recording.py
            $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)
  set_tests_properties(desktop-killed-recording PROPERTIES TIMEOUT 240 LABELS e2e)
  # A week's notebook made through the probe before the start, used in the
  # light theme at the window the program opens with and in the dark one at
  # the smallest: a note's controls made once, the refused paste, a topic's
  # related passage, where the keyboard goes, and the online provider's
  # address saved twice against the scripted chat server.
  # Its provider check may wait out the program's own work through the
  # provider on a slow machine (e2e_fuller_notebook.py).
  zelvan_e2e_windows(desktop-fuller-notebook e2e_fuller_notebook.py 420
    $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe> $<TARGET_FILE:fake_chat_program>)

  # The dialogs a person opens from the pages, each centred over its page
  # inside the window, and the menus inside the window, at the window the
  # program opens with, at 1021x650 and at 900x600; the notebook picker's
  # entries read over the bus.
  add_test(NAME desktop-dialogs
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_dialogs.py
            $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)
  set_tests_properties(desktop-dialogs PROPERTIES TIMEOUT 420 LABELS e2e)

  # The same notebook, each screen following a change without reopening:
  # the answer of "Load models" in view, the saved versions listed without
  # a press, the place kept through a rename and a refused paste, the last
  # note's new title in the quick recording menu over the bus (after a
  # restart too), and the notice's details at 560 wide; then Tab round
  # Search with its hits and Devices & Privacy and back (about 50 s more).
  zelvan_e2e_windows(desktop-screens-follow e2e_screens_follow.py 420
    $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)

  # A long note's tabs, each chosen after a click in the text of the one
  # before, open at their tops; a file added from the scrolled Attachments
  # tab shows its card where the note was.
  zelvan_e2e_windows(desktop-note-tabs e2e_note_tabs.py 300
    $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)

  # The same notebook by the keyboard alone, in both themes: the map's
  # topics, the export sheet's choices, the focus after "Edit task", the
  # recording panel's focus, and Tab round each main page and back.
  # About 150 presses of Tab, each answered over the accessibility bus,
  # then the rounds' 300-odd presses, each told and the bus quiet after it:
  # about 440 s beside two other runs of the program, twice that on two
  # cores shared with the other tests and two busy loops.
  zelvan_e2e_windows(desktop-keyboard e2e_keyboard.py 1200
    $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)

  # The task board by the keys and the mouse: each move of a task's menu,
  # each entry chosen by the name told over the bus, the done box both ways,
  # archiving, a move while a recording runs, and Tab round the board and
  # each section of Settings and back (about 200 presses, each told and the
  # bus quiet after it): about 310 s beside two other runs of the program.
  zelvan_e2e_windows(desktop-task-board e2e_task_board.py 720
    $<TARGET_FILE:zelvan_app> $<TARGET_FILE:notebook_probe>)

  # The library after a recording, with none, one and eight notebooks: the
  # recording's row first and whole at the list's top.
  foreach(notebooks 0 1 8)
    add_test(NAME desktop-library-recording-${notebooks}
      COMMAND ${ZELVAN_E2E_SESSION}
              /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_library_recording.py
              $<TARGET_FILE:zelvan_app> ${notebooks})
    set_tests_properties(desktop-library-recording-${notebooks} PROPERTIES TIMEOUT 240 LABELS e2e)
  endforeach()

  # Connecting Hermes from the settings with a home folder of its own, and
  # the bridge beside the program listing the grant's tools; then, at an
  # open-file limit of 1,024, the endpoint holding against held connections,
  # made-up tokens and a trickled head.
  add_test(NAME desktop-assistant-connect
    COMMAND ${ZELVAN_E2E_SESSION}
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_assistant_connect.py $<TARGET_FILE:zelvan_app>)
  set_tests_properties(desktop-assistant-connect PROPERTIES TIMEOUT 240 LABELS e2e)

  # The sign-in in the system browser end to end: the real connectivity
  # library against a loopback account service, a BROWSER script playing
  # the user's browser. The program reaches the service only in a build
  # with test seams.
  add_executable(fake_account_service testing/fake_account_service/fake_account_service.cpp)
  target_link_libraries(fake_account_service PRIVATE connectivity_testing zelvan_core)
  set_target_properties(fake_account_service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ZELVAN_TEST_SEAMS)
    add_test(NAME desktop-browser-signin
      COMMAND ${ZELVAN_E2E_SESSION}
              /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_browser_signin.py
              $<TARGET_FILE:zelvan_app> $<TARGET_FILE:fake_account_service>)
    set_tests_properties(desktop-browser-signin PROPERTIES TIMEOUT 240 LABELS e2e)
    # Two programs of one account against the same service: a desktop
    # sharing its model, the engine's scripted one in a runtime folder of
    # the run, and a laptop processing on it. The desktop's engine calls
    # are read back from the logging engine, the laptop's notebook through
    # the probe.
    add_executable(scripted_notes_model testing/scripted_notes_model/scripted_notes_model.cpp
                   ${CMAKE_SOURCE_DIR}/notebook/src/local_llm/testing/scripted_model.cpp)
    target_include_directories(scripted_notes_model PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
    target_link_libraries(scripted_notes_model PRIVATE zelvan_gguf_testing)
    set_target_properties(scripted_notes_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME desktop-paired-desktop
      COMMAND ${ZELVAN_E2E_SESSION}
              /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_paired_desktop.py
              $<TARGET_FILE:zelvan_app> $<TARGET_FILE:fake_account_service> $<TARGET_FILE:scripted_notes_model>
              $<TARGET_FILE:zelvan_logged_notebook> $<TARGET_FILE:notebook_probe>)
    # Started first: the longest run, mostly waiting on the two programs.
    set_tests_properties(desktop-paired-desktop PROPERTIES TIMEOUT 360 COST 200 LABELS "e2e;two_programs")
    # Two programs of two accounts: one shares a note with the other, whose
    # program receives it from the owner's and opens it from "Shared with
    # me", read-only with its shared media.
    add_test(NAME desktop-sharing
      COMMAND ${ZELVAN_E2E_SESSION}
              /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/testing/e2e_sharing.py
              $<TARGET_FILE:zelvan_app> $<TARGET_FILE:fake_account_service>)
    set_tests_properties(desktop-sharing PROPERTIES TIMEOUT 360 COST 150 LABELS "e2e;two_programs")
  endif()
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
  # The scripted chat server as a program of its own, which the fuller
  # notebook's runs set the provider up against.
  add_executable(fake_chat_program testing/fake_chat_server/fake_chat_program.cpp ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
  target_link_libraries(fake_chat_program PRIVATE zelvan_fake_chat_server zelvan_core Qt6::Network)
  set_target_properties(fake_chat_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

# What the end-to-end runs start, for a tree that builds only them
# (scripts/test's build of the program in the configuration users run).
if(ZELVAN_TESTS)
  add_custom_target(desktop_e2e)
  add_dependencies(desktop_e2e zelvan_app quadrel_connectivity quadrel_mcp notebook_probe fake_chat_program
                   fake_account_service)
  if(ZELVAN_TEST_SEAMS)
    add_dependencies(desktop_e2e scripted_notes_model zelvan_logged_notebook)
  endif()
endif()
