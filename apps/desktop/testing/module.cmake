# Support of the desktop tests: the offscreen Qt Test main, the
# accessible-name checker and the leak suppressions of outside libraries.
set(ZELVAN_DESKTOP_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/testing/lsan_suppressions.cpp)
set(ZELVAN_DESKTOP_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/testing/session.py)

if(ZELVAN_TESTS)
  add_library(zelvan_desktop_testing STATIC testing/qt_test.cpp testing/accessible_names.cpp)
  target_include_directories(zelvan_desktop_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_link_libraries(zelvan_desktop_testing PUBLIC Qt6::Widgets Qt6::Test)
  zelvan_desktop_precompile(zelvan_desktop_testing)
endif()

# zelvan_qt_test(NAME [SESSION] SOURCES sources... LIBS libs...): a Qt Test
# program beside its module, run offscreen with a private XDG_RUNTIME_DIR;
# with SESSION, inside the private desktop session of testing/session.py.
function(zelvan_qt_test name)
  if(NOT ZELVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SESSION" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zelvan_desktop_testing)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests AUTOMOC ON)
  zelvan_desktop_precompile(${name})
  if(T_SESSION)
    add_test(NAME ${name} COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} -- $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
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
