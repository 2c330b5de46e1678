# The user interface bin/data/libapp.so, with its assets in bin/data/assets/.
set(ZELVAN_APP_DATA_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/data)

# The road to the engine: bindings, storage worker, backend and scheduler.
include(ui/src/engine_access.cmake)

# The user interface's sources, one per feature; the library and its tests
# both link them. Add new features' sources here.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
find_package(Qt6Keychain 0.13 REQUIRED)
add_library(app_core STATIC
  ui/src/zelvan_app.cpp
  ui/src/notices.cpp
  ui/src/vault_access.cpp
  ui/src/connectivity_bindings.cpp
  ui/src/note.cpp
  ui/src/capture.cpp
  ui/src/capture_source.cpp
  ui/src/capture_lane.cpp
  ui/src/desktop_capture.cpp)
target_sources(app_core PRIVATE
  ui/src/root_files.cpp
  ui/src/cooperative_work.cpp
  ui/src/playback.cpp
  ui/src/capture_coordinator.cpp
  ui/src/controller_services.cpp
  ui/src/controller.cpp)
# The controller is a QObject with a signal.
set_target_properties(app_core PROPERTIES AUTOMOC ON)
target_include_directories(app_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ui)
target_link_libraries(app_core PUBLIC zelvan_desktop_channel app_engine_access Qt6::Widgets
  PRIVATE Qt6::DBus Qt6Keychain::Qt6Keychain)
zelvan_desktop_precompile(app_core)

add_library(app SHARED ui/main.cpp)
target_link_libraries(app PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,app_core>" ${CMAKE_DL_LIBS})
target_link_options(app PRIVATE ${ZELVAN_NO_UNDEFINED}
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/ui/exports.map)
set_target_properties(app PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${ZELVAN_APP_DATA_DIR}
  BUILD_RPATH "\$ORIGIN/../../lib"
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/exports.map)
zelvan_desktop_precompile(app)

# Assets: the typefaces with their licence, and the licence notices, each a
# text of ours naming its components followed by the licences of the
# libraries the build links (as their packages ship them).
set(app_assets ${ZELVAN_APP_DATA_DIR}/assets)
file(GLOB app_font_files ${ZELVAN_RUNTIMES_DIR}/fonts/plex/*.woff2)
list(APPEND app_font_files ${ZELVAN_RUNTIMES_DIR}/fonts/plex/LICENSE.txt)
set(app_asset_outputs)
foreach(font IN LISTS app_font_files)
  get_filename_component(name ${font} NAME)
  add_custom_command(OUTPUT ${app_assets}/fonts/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${font} ${app_assets}/fonts/${name}
    DEPENDS ${font} VERBATIM)
  list(APPEND app_asset_outputs ${app_assets}/fonts/${name})
endforeach()

# app_notice(FILE licences...): assets/FILE from ui/assets/FILE and the
# licence files that exist on this machine.
function(app_notice file)
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/ui/assets/${file})
  foreach(pattern IN LISTS ARGN)
    file(GLOB found ${pattern})
    list(APPEND sources ${found})
  endforeach()
  add_custom_command(OUTPUT ${app_assets}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app_assets}
    COMMAND ${CMAKE_COMMAND} -E cat ${sources} > ${app_assets}/${file}
    DEPENDS ${sources})
  set(app_asset_outputs ${app_asset_outputs} ${app_assets}/${file} PARENT_SCOPE)
endfunction()
set(doc /usr/share/doc)
app_notice(search-licenses.txt ${doc}/libsqlite3-0/copyright ${doc}/libssl3/copyright
  ${doc}/libsodium23/copyright ${doc}/libzstd1/copyright)
app_notice(llama-licenses.txt ${ZELVAN_RUNTIMES_DIR}/llama-LICENSE)
app_notice(model-licenses.txt)
app_notice(speexdsp-licenses.txt ${doc}/libspeexdsp1/copyright)
app_notice(rudozazirer-licenses.txt ${ZELVAN_RUNTIMES_DIR}/onnxruntime-LICENSE
  ${ZELVAN_RUNTIMES_DIR}/onnxruntime-ThirdPartyNotices.txt ${doc}/libeigen3-dev/copyright)
app_notice(separation-licenses.txt)
app_notice(pdf-export-licenses.txt ${doc}/fonts-noto-core/copyright ${doc}/fonts-liberation2/copyright
  ${doc}/libharfbuzz0b/copyright ${doc}/libfreetype6/copyright ${doc}/libicu[0-9]*/copyright)
app_notice(connectivity-licenses.txt ${doc}/libasio-dev/copyright ${doc}/libsodium23/copyright)
add_custom_target(app_assets DEPENDS ${app_asset_outputs})
add_dependencies(app app_assets)

if(ZELVAN_TESTS)
  add_test(NAME app_exports_only_its_entry
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:app> "zelvan_app_entry" zelvan_app_entry)
endif()

zelvan_qt_test(note_tests SOURCES ui/src/note_test.cpp LIBS app_core)
zelvan_qt_test(capture_source_tests SOURCES ui/src/capture_source_test.cpp LIBS app_core)
zelvan_qt_test(capture_lane_tests SOURCES ui/src/capture_lane_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_capture_tests SOURCES ui/src/desktop_capture_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(capture_tests SOURCES ui/src/capture_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(capture_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(capture_tests zelvan_notebook)
endif()

zelvan_qt_test(app_tests
  SOURCES ui/src/zelvan_app_test.cpp
  LIBS app_core)
if(ZELVAN_TESTS)
  target_compile_definitions(app_tests PRIVATE
    ZELVAN_APP_DATA_DIR="${ZELVAN_APP_DATA_DIR}" ZELVAN_APP_LIBRARY="$<TARGET_FILE:app>")
  add_dependencies(app_tests app)
endif()

# The scripted connectivity library of the transport tests.
if(ZELVAN_TESTS)
  add_library(quadrel_fake_connectivity SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_connectivity/fake_connectivity.cpp)
  target_link_libraries(quadrel_fake_connectivity PRIVATE zelvan_core)
  set_target_properties(quadrel_fake_connectivity PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()

# app_core_test(NAME [SESSION] SOURCES...): a test of app_core that may load
# the scripted engine, the logging engine, the real one or the scripted
# connectivity library by path.
function(app_core_test name)
  cmake_parse_arguments(T "SESSION" "" "SOURCES" ${ARGN})
  if(T_SESSION)
    set(session SESSION)
  endif()
  zelvan_qt_test(${name} ${session} SOURCES ${T_SOURCES} LIBS app_core zelvan_fake_notebook_control Qt6::Test)
  if(ZELVAN_TESTS)
    target_compile_definitions(${name} PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS}
      ZELVAN_FAKE_CONNECTIVITY="$<TARGET_FILE:quadrel_fake_connectivity>")
    add_dependencies(${name} zelvan_fake_notebook zelvan_logged_notebook zelvan_notebook quadrel_fake_connectivity)
  endif()
endfunction()

app_core_test(vault_access_test SOURCES ui/src/vault_access_test.cpp)
app_core_test(connectivity_bindings_test SOURCES ui/src/connectivity_bindings_test.cpp)
app_core_test(controller_test SOURCES ui/src/controller_test.cpp)
app_core_test(keyring_session_test SESSION SOURCES ui/src/keyring_session_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(keyring_session_test PRIVATE Qt6::DBus)
endif()

# The microphone on PulseAudio, through the host's capture stream.
add_library(app_pulse_microphone STATIC ui/src/pulse_microphone.cpp)
target_link_libraries(app_pulse_microphone PUBLIC app_core zelvan_host_channels)
zelvan_desktop_precompile(app_pulse_microphone)

zelvan_qt_test(pulse_microphone_tests SESSION
  SOURCES ui/src/pulse_microphone_test.cpp
  LIBS app_pulse_microphone zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(pulse_microphone_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(pulse_microphone_tests zelvan_notebook)
endif()

# The computer's audio and the microphone through the host's channel on the
# test session's PulseAudio, into the real engine.
zelvan_qt_test(desktop_capture_session_tests SESSION
  SOURCES ui/src/desktop_capture_session_test.cpp
  LIBS app_core zelvan_host_channels zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(desktop_capture_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(desktop_capture_session_tests zelvan_notebook)
endif()

# Preferences files, cooperative work and model files, playback, and the
# capture coordinator.
zelvan_qt_test(root_files_tests SOURCES ui/src/root_files_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(cooperative_work_tests SOURCES ui/src/cooperative_work_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(capture_coordinator_tests SOURCES ui/src/capture_coordinator_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(playback_tests SOURCES ui/src/playback_test.cpp LIBS app_core zelvan_fake_notebook_control)
# The host's player on the test session's sound server, over the real engine.
zelvan_qt_test(playback_session_tests SESSION
  SOURCES ui/src/playback_session_test.cpp
  LIBS app_core zelvan_host_playback zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(playback_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(playback_session_tests zelvan_notebook)
endif()
# The coordinator over the real sessions, host channel and engine.
zelvan_qt_test(capture_coordinator_session_tests SESSION
  SOURCES ui/src/capture_coordinator_session_test.cpp
  LIBS app_core app_pulse_microphone zelvan_host_channels zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(capture_coordinator_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(capture_coordinator_session_tests zelvan_notebook zelvan_logged_notebook)
endif()
