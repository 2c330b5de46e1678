# Playing recordings: the one player and its strip.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hero_player.cpp)

zelvan_qt_test(playback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp LIBS app_core zelvan_fake_notebook_control)

# The host's player on the test session's sound server, over the real engine.
zelvan_qt_test(playback_session_tests SESSION
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_session_test.cpp
  LIBS app_core zelvan_host_playback zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(playback_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(playback_session_tests zelvan_notebook)
endif()
app_core_test(hero_player_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hero_player_test.cpp)
