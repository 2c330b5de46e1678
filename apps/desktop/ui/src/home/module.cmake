# The top of the interface: the home screen with the workspace's
# destinations, its outside commands, its recording area, the library page
# and the actions on a recording, and the gate that opens the notebook before
# the home screen shows.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/home_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_processing_selector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_area.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/destination_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_gate.cpp)

app_core_test(home_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_screen_test.cpp)
app_core_test(home_screen_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_screen_engine_test.cpp)
app_core_test(recording_actions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_actions_test.cpp)
app_core_test(sharing_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_pages_test.cpp)
app_core_test(recording_area_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_area_test.cpp)
# The quick menu among the program's windows on the session's display.
app_core_test_on_display(recording_area_accessibility recording_area_test aScreenReaderWalksToTheQuickMenu)
app_core_test(recording_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_view_test.cpp)
app_core_test_on_display(recording_view_keys recording_view_test tabEntersTheTranscriptOnce)
app_core_test(vault_gate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_gate_test.cpp)

# Every screen of the program, in its typefaces, at the window's sizes in
# both brightnesses: nothing drawn over, cut off or outside the window;
# signed out, and signed in with the pages and dialogs the screens open.
# The walks signed out and signed in, each minutes long in one process on a
# busy two-core machine, run one of their eight windows (four sizes in both
# brightnesses) a process. The first steps: the states a new user reaches
# that a walk passes by. The Tab chain: every screen walked by keys.
foreach(walk layout_walk_test layout_walk_signed_in_test layout_walk_first_run_test default_window_test first_steps_test
        tab_chain_test)
  set(shards "")
  if(walk MATCHES "^layout_walk_(signed_in_)?test$")
    set(shards SHARDS 8)
  endif()
  app_core_test(${walk} ${shards} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${walk}.cpp)
  if(ZELVAN_TESTS)
    add_dependencies(${walk} app_assets)
    target_compile_definitions(${walk} PRIVATE ZELVAN_APP_DATA_DIR="${ZELVAN_APP_DATA_DIR}")
    # The walks are the longest of these tests: they start first, so that
    # the run does not end waiting on one.
    get_directory_property(entries TESTS)
    list(FILTER entries INCLUDE REGEX "^${walk}(\\.shard[0-9]+of[0-9]+)?$")
    set_tests_properties(${entries} PROPERTIES COST 150)
  endif()
endforeach()
