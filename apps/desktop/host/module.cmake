# The host program bin/zelvan_app: the window, the plug-ins, the host
# channels, and the user interface loaded from bin/data/libapp.so.
add_library(zelvan_host_core STATIC
  host/host.cpp
  host/linux_plugins.cpp)
target_include_directories(zelvan_host_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host)
target_link_libraries(zelvan_host_core PUBLIC zelvan_host_channels zelvan_host_playback zelvan_desktop_channel Qt6::Widgets)
zelvan_desktop_precompile(zelvan_host_core)

set(host_sources host/main.cpp)
if(ZELVAN_SANITIZE)
  list(APPEND host_sources ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
endif()
add_executable(zelvan_app ${host_sources})
target_link_libraries(zelvan_app PRIVATE zelvan_host_core)
zelvan_desktop_precompile(zelvan_app)
# The program is useless without its user interface beside it.
add_dependencies(zelvan_app app zelvan_stt)

if(ZELVAN_TESTS)
  # A stand-in user interface for the tests that run the program: it records
  # its arguments and answers the code it is told to.
  add_library(zelvan_test_entry SHARED host/testing/test_entry.cpp)
  target_link_libraries(zelvan_test_entry PRIVATE Qt6::Widgets zelvan_desktop_channel)
  set_target_properties(zelvan_test_entry PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/entries)
endif()
# Audio playback to the sound server, in a library of its own, outside the
# shared precompiled header: only libpulse's headers and library, as its
# -D_REENTRANT would differ from that header.
pkg_check_modules(PULSE REQUIRED libpulse)
add_library(zelvan_host_playback STATIC host/audio/wav_player.cpp host/audio/pulse_output.cpp)
target_include_directories(zelvan_host_playback PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host)
target_include_directories(zelvan_host_playback PRIVATE ${PULSE_INCLUDE_DIRS})
target_link_libraries(zelvan_host_playback PUBLIC zelvan_desktop_channel PRIVATE ${PULSE_LINK_LIBRARIES})
zelvan_qt_test(wav_player_tests SESSION
  SOURCES host/audio/wav_player_test.cpp
  LIBS zelvan_host_playback)
if(ZELVAN_TESTS)
  # A program that plays a file and ends: the tests run it again and again,
  # to see every end clean.
  add_executable(playback_exit_probe host/audio/testing/playback_exit_probe.cpp ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
  target_link_libraries(playback_exit_probe PRIVATE zelvan_host_playback)
  set_target_properties(playback_exit_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(wav_player_tests PRIVATE ZELVAN_PLAYBACK_EXIT_PROBE="$<TARGET_FILE:playback_exit_probe>")
  add_dependencies(wav_player_tests playback_exit_probe)
endif()

zelvan_qt_test(host_tests
  SOURCES host/host_test.cpp
  LIBS zelvan_host_core)
if(ZELVAN_TESTS)
  target_compile_definitions(host_tests PRIVATE
    ZELVAN_APP_PROGRAM="$<TARGET_FILE:zelvan_app>"
    ZELVAN_TEST_ENTRY="$<TARGET_FILE:zelvan_test_entry>")
  add_dependencies(host_tests zelvan_app zelvan_test_entry)
endif()
zelvan_qt_test(linux_plugins_tests
  SOURCES host/linux_plugins_test.cpp
  LIBS zelvan_host_core)

# The capture of the microphone and of the computer's output, and the
# device resources: the host channels' own code.
add_library(zelvan_host_channels STATIC
  host/audio/capture_lanes.cpp
  host/audio/endpoint_probe.cpp
  host/audio/desktop_audio_channel.cpp
  host/audio/pulse_backend.cpp
  host/resources/resources_channel.cpp
  host/host_window.cpp)
target_include_directories(zelvan_host_channels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host)
# Only the headers and the library: libpulse's -D_REENTRANT would differ
# from the shared precompiled header.
target_include_directories(zelvan_host_channels PRIVATE ${PULSE_INCLUDE_DIRS})
target_link_libraries(zelvan_host_channels PUBLIC zelvan_desktop_channel Qt6::Widgets PRIVATE ${PULSE_LINK_LIBRARIES})
zelvan_desktop_precompile(zelvan_host_channels)

if(ZELVAN_TESTS)
  add_library(zelvan_host_channels_testing STATIC host/audio/testing/scripted_backend.cpp)
  target_link_libraries(zelvan_host_channels_testing PUBLIC zelvan_host_channels)
endif()
zelvan_qt_test(capture_lanes_tests
  SOURCES host/audio/capture_lanes_test.cpp
  LIBS zelvan_host_channels_testing)
zelvan_qt_test(desktop_audio_channel_tests
  SOURCES host/audio/desktop_audio_channel_test.cpp
  LIBS zelvan_host_channels_testing)
zelvan_qt_test(resources_channel_tests
  SOURCES host/resources/resources_channel_test.cpp
  LIBS zelvan_host_channels)
zelvan_qt_test(pulse_backend_tests SESSION
  SOURCES host/audio/pulse_backend_test.cpp
  LIBS zelvan_host_channels)
if(ZELVAN_TESTS)
  target_compile_definitions(pulse_backend_tests PRIVATE
    ZELVAN_APP_PROGRAM="$<TARGET_FILE:zelvan_app>"
    ZELVAN_TEST_ENTRY="$<TARGET_FILE:zelvan_test_entry>")
  add_dependencies(pulse_backend_tests zelvan_app zelvan_test_entry)
endif()
