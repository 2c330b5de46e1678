# Recording: the capture coordinator, its lanes and sources, the microphone and
# the computer's audio, the recording panel, markers and shortcuts.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_source_statuses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_lane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_coordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_surface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_source_selector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_view_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_transcript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_pill.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_markers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_recording_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_microphone.cpp)

zelvan_qt_test(capture_source_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_source_test.cpp LIBS app_core)
zelvan_qt_test(capture_lane_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_lane_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_capture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(capture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(capture_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(capture_tests zelvan_notebook)
endif()

zelvan_qt_test(pulse_microphone_tests SESSION
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_microphone_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(pulse_microphone_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(pulse_microphone_tests zelvan_notebook)
endif()
zelvan_qt_test(pulse_microphone_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_microphone_reader_test.cpp
  LIBS app_core zelvan_host_channels_testing zelvan_fake_notebook_control)

# The computer's audio and the microphone through the host's channel on the
# test session's PulseAudio, into the real engine.
zelvan_qt_test(desktop_capture_session_tests SESSION
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_session_test.cpp
  LIBS app_core zelvan_host_channels zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(desktop_capture_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(desktop_capture_session_tests zelvan_notebook)
endif()
zelvan_qt_test(capture_coordinator_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_coordinator_test.cpp
  LIBS app_core zelvan_fake_notebook_control)

# The coordinator over the real sessions, host channel and engine.
zelvan_qt_test(capture_coordinator_session_tests SESSION
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_coordinator_session_test.cpp
  LIBS app_core zelvan_host_channels zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(capture_coordinator_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(capture_coordinator_session_tests zelvan_notebook zelvan_logged_notebook)
endif()

# The capture surface bridge, against a scripted surface and the host's own
# channels.
app_core_test(capture_surface_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_surface_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(capture_surface_test PRIVATE zelvan_host_core)
endif()

# The recording views.
app_core_test(capture_source_selector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_source_selector_test.cpp)
app_core_test(recording_shortcuts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_shortcuts_test.cpp)
app_core_test(hero_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hero_capture_test.cpp)
app_core_test(hero_capture_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hero_capture_engine_test.cpp)
app_core_test(recording_markers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_markers_test.cpp)
app_core_test(recording_markers_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_markers_engine_test.cpp)
# The error line's accessibility alert and the pill's names.
app_core_test_on_display(hero_capture_accessibility hero_capture_test theErrorLineIsALiveRegion
                         thePillRenamesOnlyOnAChange)
app_core_test(saved_recording_editor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/saved_recording_editor_test.cpp)
