# The user interface bin/data/libapp.so, with its assets in bin/data/assets/.
set(ZELVAN_APP_DATA_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/data)

# The built-in meaning-search model: the engine's identifier, the digest the
# model file must have (a placeholder that no file has, until a build ships
# the model: -DZELVAN_EMBEDDING_MODEL_SHA256=<digest>) and the engine's
# tokenizer pins.
string(SHA256 app_embedding_placeholder "zelvan: no built-in embedding model")
set(ZELVAN_EMBEDDING_MODEL_SHA256 ${app_embedding_placeholder}
    CACHE STRING "SHA-256 (64 lower-case hex digits) of the built-in embedding model file")
string(LENGTH "${ZELVAN_EMBEDDING_MODEL_SHA256}" app_embedding_sha256_length)
if(NOT ZELVAN_EMBEDDING_MODEL_SHA256 MATCHES "^[0-9a-f]+$" OR NOT app_embedding_sha256_length EQUAL 64)
  message(FATAL_ERROR "ZELVAN_EMBEDDING_MODEL_SHA256 must be 64 lower-case hexadecimal digits")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/notebook/src/settings/model_constants.h app_model_id_line
     REGEX "\"minilm-l6-v2/[0-9a-f]+\"")
string(REGEX MATCH "minilm-l6-v2/[0-9a-f]+" ZELVAN_EMBEDDING_MODEL_ID "${app_model_id_line}")
if(NOT ZELVAN_EMBEDDING_MODEL_ID)
  message(FATAL_ERROR "The engine's embedding model identifier was not found")
endif()
configure_file(ui/src/search_embedding_constants.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/search_embedding_constants.h @ONLY)

# The digests of the speaker models as model setup installs them: the
# segmentation, speaker-embedding, streaming diarization and separation
# files (placeholders that no file has, until a shipping build sets them).
foreach(role SEGMENTATION SPEAKER_EMBEDDING RUDOZAZIRER SEPARATION)
  string(SHA256 app_speaker_placeholder "zelvan: no built-in ${role} model")
  set(ZELVAN_${role}_MODEL_SHA256 ${app_speaker_placeholder}
      CACHE STRING "SHA-256 (64 lower-case hex digits) of the built-in ${role} model file")
  string(LENGTH "${ZELVAN_${role}_MODEL_SHA256}" app_speaker_sha256_length)
  if(NOT ZELVAN_${role}_MODEL_SHA256 MATCHES "^[0-9a-f]+$" OR NOT app_speaker_sha256_length EQUAL 64)
    message(FATAL_ERROR "ZELVAN_${role}_MODEL_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
endforeach()
configure_file(ui/src/speaker_model_constants.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/speaker_model_constants.h @ONLY)

# The account service of this build: its address, the account website and
# the certificate that goes with the service (empty by default: account
# features are unavailable). A build with test seams also reads the same
# settings from the environment under the prefix QUADREL_ instead of ZELVAN_.
set(ZELVAN_ACCOUNT_SERVICE_URL "" CACHE STRING "The account service address (https)")
set(ZELVAN_ACCOUNT_WEBSITE_URL "" CACHE STRING "The account website address (https)")
set(ZELVAN_ACCOUNT_CERTIFICATE_FILE "" CACHE FILEPATH "A file holding the account service certificate text")
foreach(setting ZELVAN_ACCOUNT_SERVICE_URL ZELVAN_ACCOUNT_WEBSITE_URL)
  string(FIND "${${setting}}" "\"" app_account_quote)
  string(FIND "${${setting}}" "\\" app_account_backslash)
  if(NOT app_account_quote EQUAL -1 OR NOT app_account_backslash EQUAL -1)
    message(FATAL_ERROR "${setting} must not hold quotation marks or backslashes")
  endif()
endforeach()
set(app_account_certificate_bytes "")
if(ZELVAN_ACCOUNT_CERTIFICATE_FILE)
  file(READ "${ZELVAN_ACCOUNT_CERTIFICATE_FILE}" app_account_certificate_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," app_account_certificate_bytes "${app_account_certificate_hex}")
endif()
if(ZELVAN_TEST_SEAMS)
  set(app_account_test_seams true)
else()
  set(app_account_test_seams false)
endif()
configure_file(ui/src/account_service_settings.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/account_service_settings.h @ONLY)

# The road to the engine: bindings, storage worker, backend and scheduler.
include(ui/src/engine_access.cmake)

# The desktop AI runtime folder of the build, bin/desktop_ai: its manifest,
# and a "cpu" variant whose probe is the built gpu_probe beside the ggml
# backend libraries it loads (a "vulkan" variant too when the installed
# runtime carries that backend), and the local model server of each
# variant, "<backend>/zelvan_llm_server".
# The manifest's models come from ZELVAN_DESKTOP_MODELS_JSON (a JSON list),
# empty otherwise: the built-in models' digests need their files.
set(ZELVAN_DESKTOP_MODELS_JSON "[]" CACHE STRING "The model list of the desktop AI runtime manifest (JSON)")
set(app_desktop_ai ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/desktop_ai)
set(app_desktop_ai_backends cpu)
file(GLOB app_vulkan_backend ${ZELVAN_RUNTIMES_DIR}/lib/libggml-vulkan*.so)
if(app_vulkan_backend)
  list(APPEND app_desktop_ai_backends vulkan)
endif()
set(app_desktop_ai_variants)
set(app_desktop_ai_commands)
foreach(backend IN LISTS app_desktop_ai_backends)
  if(app_desktop_ai_variants)
    string(APPEND app_desktop_ai_variants ",")
  endif()
  string(APPEND app_desktop_ai_variants
    "{\"backend\":\"${backend}\",\"probe\":\"${backend}/gpu_probe\",\"server\":\"${backend}/zelvan_llm_server\"}")
  if(backend STREQUAL "cpu")
    file(GLOB app_backend_libraries ${ZELVAN_RUNTIMES_DIR}/lib/libggml-cpu-*.so)
  else()
    file(GLOB app_backend_libraries ${ZELVAN_RUNTIMES_DIR}/lib/libggml-${backend}*.so)
  endif()
  list(APPEND app_desktop_ai_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app_desktop_ai}/${backend}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:gpu_probe> ${app_desktop_ai}/${backend}/gpu_probe
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:zelvan_llm_server>
            ${app_desktop_ai}/${backend}/zelvan_llm_server)
  foreach(library IN LISTS app_backend_libraries)
    get_filename_component(name ${library} NAME)
    list(APPEND app_desktop_ai_commands
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${library} ${app_desktop_ai}/${backend}/${name})
  endforeach()
endforeach()
file(GENERATE OUTPUT ${app_desktop_ai}/manifest.json CONTENT
  "{\"schema\":1,\"runtime\":{\"variants\":[${app_desktop_ai_variants}]},\"models\":${ZELVAN_DESKTOP_MODELS_JSON}}\n")
add_custom_target(app_desktop_ai_runtime ${app_desktop_ai_commands} DEPENDS gpu_probe zelvan_llm_server VERBATIM)

# The user interface's sources, one per feature; the library and its tests
# both link them. Add new features' sources here.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus Network)
find_package(Qt6Keychain 0.13 REQUIRED)
add_library(app_core STATIC
  ui/src/zelvan_app.cpp
  ui/src/notices.cpp
  ui/src/vault_access.cpp
  ui/src/connectivity_bindings.cpp
  ui/src/account_service_config.cpp
  ui/src/account_browser.cpp
  ui/src/device_sync.cpp
  ui/src/device_sync_access.cpp
  ui/src/device_sync_duties.cpp
  ui/src/device_sync_processing.cpp
  ui/src/device_sync_preferences.cpp
  ui/src/device_sync_cloud.cpp
  ui/src/cloud_connection_flow.cpp
  ui/src/device_sync_signin.cpp
  ui/src/account_controls.cpp
  ui/src/sharing_client.cpp
  ui/src/sharing_memberships.cpp
  ui/src/sharing_screen.cpp
  ui/src/shared_media.cpp
  ui/src/shared_media_card.cpp
  ui/src/shared_library_screen.cpp
  ui/src/device_sync_pairing.cpp
  ui/src/device_pairing.cpp
  ui/src/device_fleet_pairing.cpp
  ui/src/background_sync.cpp
  ui/src/note.cpp
  ui/src/capture.cpp
  ui/src/capture_source.cpp
  ui/src/capture_lane.cpp
  ui/src/desktop_capture.cpp
  ui/src/documents.cpp
  ui/src/notebooks.cpp
  ui/src/sync_conflicts.cpp
  ui/src/attachment_extraction.cpp
  ui/src/note_text_editor.cpp
  ui/src/translation_widgets.cpp
  ui/src/note_output_view.cpp
  ui/src/document_transcript.cpp
  ui/src/related_passages_dialog.cpp
  ui/src/search_screen.cpp
  ui/src/documents_workspace.cpp
  ui/src/notebook_library.cpp
  ui/src/root_files.cpp
  ui/src/cooperative_work.cpp
  ui/src/playback.cpp
  ui/src/capture_coordinator.cpp
  ui/src/device_resources.cpp
  ui/src/inference_recovery.cpp
  ui/src/thermal_recovery.cpp
  ui/src/text_embedding_engine.cpp
  ui/src/semantic_search.cpp
  ui/src/local_search.cpp
  ui/src/translations.cpp
  ui/src/live_translation.cpp
  ui/src/provider_settings.cpp
  ui/src/whisper_engine.cpp
  ui/src/rudozazirer_engine.cpp
  ui/src/rudozazirer.cpp
  ui/src/separation_model.cpp
  ui/src/separation_engine.cpp
  ui/src/separation.cpp
  ui/src/audio_enhancement.cpp
  ui/src/device_audio_services.cpp
  ui/src/transcription_windows.cpp
  ui/src/live_transcription.cpp
  ui/src/provider_config.cpp
  ui/src/model_input.cpp
  ui/src/generation_checkpoint_queue.cpp
  ui/src/generation_session.cpp
  ui/src/http_exchange.cpp
  ui/src/automation_destinations.cpp
  ui/src/retry_after.cpp
  ui/src/automation_sender.cpp
  ui/src/automation_passes.cpp
  ui/src/automation_rules.cpp
  ui/src/webhook_automations.cpp
  ui/src/provider_models.cpp
  ui/src/controller_services.cpp
  ui/src/controller.cpp
  ui/src/controller_models.cpp
  ui/src/controller_processing.cpp)
target_include_directories(app_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ui ${CMAKE_CURRENT_BINARY_DIR}/generated)
# The screens' state objects and views carry signals.
set_target_properties(app_core PROPERTIES AUTOMOC ON)
target_link_libraries(app_core PUBLIC zelvan_desktop_channel app_engine_access Qt6::Widgets Qt6::Network
  PRIVATE Qt6::DBus Qt6Keychain::Qt6Keychain OpenSSL::Crypto)
zelvan_desktop_precompile(app_core)

# The desktop's language models: the catalogue, GGUF headers, the desktop AI
# runtime folder, its GPUs and the run plan of a model.
target_sources(app_core PRIVATE
  ui/src/desktop_model_catalogue.cpp
  ui/src/gguf_remote.cpp
  ui/src/model_hub.cpp
  ui/src/desktop_model_fit.cpp
  ui/src/desktop_ai_install.cpp
  ui/src/desktop_model_setup.cpp
  ui/src/bundled_models.cpp
  ui/src/desktop_gpu.cpp
  ui/src/desktop_gguf_plan.cpp
  ui/src/local_llama_job.cpp
  ui/src/local_models.cpp
  ui/src/local_model_jobs.cpp
  ui/src/local_search_service.cpp)
# Where notes are made, and the jobs this desktop runs for paired devices.
target_sources(app_core PRIVATE ui/src/processing_decision.cpp ui/src/desktop_jobs.cpp)

# The look of every screen and the workspace frame around them.
find_package(Qt6 6.4 REQUIRED COMPONENTS Svg)
target_sources(app_core PRIVATE
  ui/src/theme.cpp
  ui/src/icons.cpp
  ui/src/controls.cpp
  ui/src/system_appearance.cpp
  ui/src/appearance_settings.cpp
  ui/src/theme_switch.cpp
  ui/src/workspace_message.cpp
  ui/src/workspace_chrome.cpp
  ui/src/model_setup_state.h
  ui/src/model_setup_status.cpp
  ui/src/desktop_model_selector.cpp
  ui/src/custom_desktop_model_panel.cpp
  ui/src/processing_lifetime.cpp
  ui/src/processing_selector.cpp
  ui/src/processing_background_notice.cpp)

# The capture surface outside the window, the first-run flow and the
# settings' language and integrations sections.
target_sources(app_core PRIVATE
  ui/src/capture_surface.cpp
  ui/src/onboarding_journey.cpp
  ui/src/settings.cpp
  ui/src/integrations_settings.cpp
  ui/src/automation_connections_view.cpp)
target_link_libraries(app_core PRIVATE Qt6::Svg)
# Dates in the user's locale (the automation history's, the recovered
# versions').
target_sources(app_core PRIVATE ui/src/medium_date.cpp)
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(app_core PRIVATE ICU::i18n)
set_target_properties(app_core PROPERTIES AUTOMOC ON)

# Recordings brought back from an old server on the local network, and the
# review of the versions it set aside.
target_sources(app_core PRIVATE ui/src/legacy_recovery.cpp ui/src/legacy_recovery_review.cpp
  ui/src/legacy_recovery_screen.cpp)

# The recording views: the source choice, the player strip, the shortcut,
# the recording panel with its pill and popover, and a saved recording's
# markers.
target_sources(app_core PRIVATE
  ui/src/capture_source_selector.cpp
  ui/src/hero_player.cpp
  ui/src/recording_shortcuts.cpp
  ui/src/hero_capture.cpp
  ui/src/recording_markers.cpp)

# The settings screen with its Models, Audio and Recovery sections, and the
# review of saved versions it opens.
target_sources(app_core PRIVATE ui/src/settings_screen.cpp ui/src/recovery_settings.cpp
  ui/src/sync_conflicts_screen.cpp)

# The home screen: the workspace's destinations, its lifecycle and outside
# commands, its recording area and the actions on a recording.
target_sources(app_core PRIVATE ui/src/home/home_signals.cpp ui/src/home/home_screen.cpp
  ui/src/home/recording_actions.cpp ui/src/home/recording_area.cpp)
# The recording library and detail of the library page, and the gate that
# opens the notebook before any of it.
target_sources(app_core PRIVATE ui/src/home/recording_view.cpp ui/src/vault_gate.cpp)
# The task board and the search screen as destinations of the home.
target_sources(app_core PRIVATE ui/src/home/destination_pages.cpp)
# The devices page and the drive connections page it opens.
target_sources(app_core PRIVATE ui/src/devices_screen.cpp ui/src/cloud_connections_screen.cpp)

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
# The included offline models: the folder that the runtime installer
# placed, else a manifest that lists none.
set(app_offline_models ${ZELVAN_RUNTIMES_DIR}/offline_models)
if(EXISTS ${app_offline_models}/manifest.json)
  file(GLOB app_offline_files ${app_offline_models}/*)
else()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/offline_models/manifest.json "{\"models\":[]}\n")
  set(app_offline_files ${CMAKE_CURRENT_BINARY_DIR}/offline_models/manifest.json)
endif()
add_custom_command(OUTPUT ${app_assets}/offline_models/manifest.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${app_assets}/offline_models
  COMMAND ${CMAKE_COMMAND} -E copy ${app_offline_files} ${app_assets}/offline_models/
  DEPENDS ${app_offline_files})
list(APPEND app_asset_outputs ${app_assets}/offline_models/manifest.json)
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
add_dependencies(app app_assets app_desktop_ai_runtime)

# The speaker library, whose text embedding the user interface opens by
# name, beside the program.
add_custom_target(app_text_embedding_library
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:quadrel_rudozazirer>
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/$<TARGET_FILE_NAME:quadrel_rudozazirer>
  DEPENDS quadrel_rudozazirer VERBATIM)
add_dependencies(app app_text_embedding_library)

if(ZELVAN_TESTS)
  add_test(NAME app_exports_only_its_entry
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:app> "zelvan_app_entry" zelvan_app_entry)
endif()

# The system's file dialogs, and content leaving the notebook for files the
# user chose.
target_sources(app_core PRIVATE ui/src/file_dialogs.cpp ui/src/note_exports.cpp
  ui/src/note_export_presentation.cpp ui/src/note_export_history.cpp ui/src/note_export_sheet.cpp)

# Files and images becoming attachments, and the clients of the mind-map,
# overview map and task screens.
target_sources(app_core PRIVATE ui/src/attachment_acquisition.cpp ui/src/mind_map.cpp
  ui/src/notebook_overview.cpp ui/src/notebook_map_api.cpp ui/src/tasks.cpp)
# The mind-map screen.
target_sources(app_core PRIVATE ui/src/mind_map_view.cpp)
# The versions dialog of a notebook overview.
target_sources(app_core PRIVATE ui/src/overview_versions.cpp)

# The task board: the list and the board of columns, the task editor, the
# filters dialog and the sources of a task.
target_sources(app_core PRIVATE ui/src/tasks_board.cpp ui/src/task_dialogs.cpp
  ui/src/task_sources_dialog.cpp)
# The screen of one notebook: its overview in tabs, with its map and tasks.
target_sources(app_core PRIVATE ui/src/notebook_overview_screen.cpp)
# The unfinished generation attempts of a recording.
target_sources(app_core PRIVATE ui/src/generation_drafts.cpp)
# The title and notebook of a just-saved recording's note.
target_sources(app_core PRIVATE ui/src/saved_recording_editor.cpp)
# The speakers of a recording: identification, label revisions, names and turns.
target_sources(app_core PRIVATE ui/src/speaker_tools.cpp)
# The audio of a recording: derived tracks and the variant in use.
target_sources(app_core PRIVATE ui/src/audio_tools.cpp ui/src/audio_track_choices.cpp)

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
  LIBS app_core zelvan_fake_notebook_control Qt6::DBus)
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
  # The same, under the library's own name with its five exports only, for
  # runs of the whole program: it plays the script file that
  # QUADREL_FAKE_TRANSPORT_SCRIPT names.
  add_library(quadrel_fake_transport SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_connectivity/fake_connectivity.cpp)
  target_link_libraries(quadrel_fake_transport PRIVATE zelvan_core)
  target_compile_definitions(quadrel_fake_transport PRIVATE ZELVAN_FAKE_SCRIPT_FILE)
  set_target_properties(quadrel_fake_transport PROPERTIES CXX_VISIBILITY_PRESET hidden
    OUTPUT_NAME quadrel_connectivity LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/fake_transport)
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
app_core_test(notebooks_client_test SOURCES ui/src/notebooks_test.cpp)
app_core_test(documents_client_test SOURCES ui/src/documents_test.cpp)
app_core_test(sync_conflicts_test SOURCES ui/src/sync_conflicts_test.cpp)
zelvan_qt_test(attachment_extraction_test SOURCES ui/src/attachment_extraction_test.cpp LIBS app_core zelvan_fake_notebook_control)
app_core_test(note_text_editor_test SOURCES ui/src/note_text_editor_test.cpp)
app_core_test(documents_workspace_test SOURCES ui/src/documents_workspace_test.cpp)
app_core_test(documents_road_test SOURCES ui/src/documents_road_test.cpp)
app_core_test(notebook_library_test SOURCES ui/src/notebook_library_test.cpp)
app_core_test(document_transcript_test SOURCES ui/src/document_transcript_test.cpp)
app_core_test(related_passages_dialog_test SOURCES ui/src/related_passages_dialog_test.cpp)
app_core_test(search_screen_test SOURCES ui/src/search_screen_test.cpp)
app_core_test(translation_widgets_test SOURCES ui/src/translation_widgets_test.cpp)
app_core_test(note_output_view_test SOURCES ui/src/note_output_view_test.cpp)
if(ZELVAN_TESTS)
  # The notice's accessibility alert needs a platform with accessibility:
  # its case runs again on the private session's display.
  add_test(NAME documents_workspace_accessibility
    COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} --
            $<TARGET_FILE:app_core_tests> documents_workspace_test theNotice)
  set_tests_properties(documents_workspace_accessibility PROPERTIES TIMEOUT 120
    ENVIRONMENT "ZELVAN_QT_TEST_ON_DISPLAY=1")
endif()
app_core_test(note_exports_test SOURCES ui/src/note_exports_test.cpp)
zelvan_qt_test(note_export_presentation_test SOURCES ui/src/note_export_presentation_test.cpp LIBS app_core)
app_core_test(note_export_history_test SOURCES ui/src/note_export_history_test.cpp)
app_core_test(note_export_sheet_test SOURCES ui/src/note_export_sheet_test.cpp)
app_core_test(connectivity_bindings_test SOURCES ui/src/connectivity_bindings_test.cpp)
app_core_test(account_browser_test SOURCES ui/src/account_browser_test.cpp)
app_core_test(device_sync_test SOURCES ui/src/device_sync_test.cpp)
app_core_test(device_sync_access_test SOURCES ui/src/device_sync_access_test.cpp)
app_core_test(device_sync_processing_test SOURCES ui/src/device_sync_processing_test.cpp)
app_core_test(device_sync_preferences_test SOURCES ui/src/device_sync_preferences_test.cpp)
app_core_test(cloud_connection_flow_test SOURCES ui/src/cloud_connection_flow_test.cpp)
app_core_test(cloud_connections_screen_test SOURCES ui/src/cloud_connections_screen_test.cpp)
app_core_test(controls_test SOURCES ui/src/controls_test.cpp)
app_core_test(devices_screen_test SOURCES ui/src/devices_screen_test.cpp)
app_core_test(devices_screen_engine_test SOURCES ui/src/devices_screen_engine_test.cpp)
app_core_test(device_sync_duties_test SOURCES ui/src/device_sync_duties_test.cpp)
app_core_test(device_sync_signin_test SOURCES ui/src/device_sync_signin_test.cpp)
app_core_test(account_controls_test SOURCES ui/src/account_controls_test.cpp)
app_core_test(sharing_client_test SOURCES ui/src/sharing_client_test.cpp)
app_core_test(sharing_memberships_test SOURCES ui/src/sharing_memberships_test.cpp)
app_core_test(sharing_screen_test SOURCES ui/src/sharing_screen_test.cpp)
app_core_test(sharing_engine_test SOURCES ui/src/sharing_engine_test.cpp)
app_core_test(shared_media_test SOURCES ui/src/shared_media_test.cpp)
app_core_test(shared_media_card_test SOURCES ui/src/shared_media_card_test.cpp)
app_core_test(shared_library_screen_test SOURCES ui/src/shared_library_screen_test.cpp)
app_core_test(shared_library_screen_engine_test SOURCES ui/src/shared_library_screen_engine_test.cpp)
app_core_test(shared_media_engine_test SOURCES ui/src/shared_media_engine_test.cpp)
app_core_test(device_pairing_test SOURCES ui/src/device_pairing_test.cpp)
app_core_test(device_fleet_pairing_test SOURCES ui/src/device_fleet_pairing_test.cpp)
app_core_test(device_sync_engine_test SOURCES ui/src/device_sync_engine_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(device_sync_engine_test PRIVATE
    ZELVAN_FAKE_TRANSPORT="$<TARGET_FILE:quadrel_fake_transport>")
  add_dependencies(device_sync_engine_test quadrel_fake_transport)
endif()
app_core_test(controller_test SOURCES ui/src/controller_test.cpp)
app_core_test(desktop_jobs_test SOURCES ui/src/desktop_jobs_test.cpp)
app_core_test(desktop_jobs_client_test SOURCES ui/src/desktop_jobs_client_test.cpp)
app_core_test(desktop_jobs_engine_test SOURCES ui/src/desktop_jobs_engine_test.cpp)
app_core_test(desktop_attachments_engine_test SOURCES ui/src/desktop_attachments_engine_test.cpp)
app_core_test(processing_decision_test SOURCES ui/src/processing_decision_test.cpp)
app_core_test(processing_lifetime_test SOURCES ui/src/processing_lifetime_test.cpp)
app_core_test(processing_selector_test SOURCES ui/src/processing_selector_test.cpp)
app_core_test(controller_models_test SOURCES ui/src/controller_models_test.cpp)
app_core_test(controller_processing_test SOURCES ui/src/controller_processing_test.cpp)
app_core_test(keyring_session_test SESSION SOURCES ui/src/keyring_session_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(keyring_session_test PRIVATE Qt6::DBus zelvan_fake_chat_server)
endif()

# The microphone on PulseAudio, through the host's capture stream: the
# program records with it.
target_sources(app_core PRIVATE ui/src/pulse_microphone.cpp)
target_link_libraries(app_core PUBLIC zelvan_host_channels)

zelvan_qt_test(pulse_microphone_tests SESSION
  SOURCES ui/src/pulse_microphone_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(pulse_microphone_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(pulse_microphone_tests zelvan_notebook)
endif()
zelvan_qt_test(pulse_microphone_reader_tests
  SOURCES ui/src/pulse_microphone_reader_test.cpp
  LIBS app_core zelvan_host_channels_testing zelvan_fake_notebook_control)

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
zelvan_qt_test(waits_tests SOURCES ui/src/waits_test.cpp LIBS app_core)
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
  LIBS app_core zelvan_host_channels zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(capture_coordinator_session_tests PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(capture_coordinator_session_tests zelvan_notebook zelvan_logged_notebook)
endif()

# Admission of local AI work by device resources, and its recovery.
app_core_test(device_resources_test SOURCES ui/src/device_resources_test.cpp)
zelvan_qt_test(inference_recovery_test SOURCES ui/src/inference_recovery_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(thermal_recovery_test SOURCES ui/src/thermal_recovery_test.cpp LIBS app_core zelvan_fake_notebook_control)

# The desktop's models: catalogue, GGUF headers, runtime folder and GPUs.
zelvan_qt_test(desktop_model_catalogue_test SOURCES ui/src/desktop_model_catalogue_test.cpp LIBS app_core)
zelvan_qt_test(desktop_model_catalogue_engine_test SOURCES ui/src/desktop_model_catalogue_engine_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(desktop_model_catalogue_engine_test PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  target_include_directories(desktop_model_catalogue_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  add_dependencies(desktop_model_catalogue_engine_test zelvan_notebook)
endif()
zelvan_qt_test(gguf_remote_test SOURCES ui/src/gguf_remote_test.cpp
  LIBS app_core zelvan_gguf_testing zelvan_fake_notebook_control)
zelvan_qt_test(model_hub_test SOURCES ui/src/model_hub_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_ai_install_test SOURCES ui/src/desktop_ai_install_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_ai_download_test SOURCES ui/src/desktop_ai_download_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_model_setup_test SOURCES ui/src/desktop_model_setup_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
app_core_test(desktop_model_selector_test SOURCES ui/src/desktop_model_selector_test.cpp)
app_core_test(custom_desktop_model_panel_test SOURCES ui/src/custom_desktop_model_panel_test.cpp)
app_core_test(desktop_model_setup_engine_test SOURCES ui/src/desktop_model_setup_engine_test.cpp)
app_core_test(custom_desktop_model_engine_test SOURCES ui/src/custom_desktop_model_engine_test.cpp)
zelvan_qt_test(bundled_models_test SOURCES ui/src/bundled_models_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_link_libraries(desktop_ai_download_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(model_hub_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(custom_desktop_model_panel_test PRIVATE zelvan_fake_chat_server zelvan_gguf_testing)
  target_link_libraries(desktop_model_setup_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(desktop_model_setup_engine_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(custom_desktop_model_engine_test PRIVATE zelvan_fake_chat_server zelvan_gguf_testing)
endif()
zelvan_qt_test(desktop_gpu_test SOURCES ui/src/desktop_gpu_test.cpp
  LIBS app_core gpu_probe_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_gguf_plan_test SOURCES ui/src/desktop_gguf_plan_test.cpp
  LIBS app_core zelvan_gguf_testing zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  foreach(test desktop_gpu_test desktop_gguf_plan_test)
    target_compile_definitions(${test} PRIVATE ZELVAN_DESKTOP_AI_RUNTIME="${app_desktop_ai}")
    add_dependencies(${test} app_desktop_ai_runtime)
  endforeach()
endif()

# The scripted text embedding library of the meaning-search tests.
if(ZELVAN_TESTS)
  add_library(quadrel_fake_text_embedding SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_text_embedding/fake_text_embedding.cpp)
  target_link_libraries(quadrel_fake_text_embedding PRIVATE zelvan_core)
  set_target_properties(quadrel_fake_text_embedding PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()

# Meaning search: embeddings, the indexer and the search service.
app_core_test(text_embedding_engine_test SOURCES ui/src/text_embedding_engine_test.cpp)
app_core_test(semantic_search_test SOURCES ui/src/semantic_search_test.cpp)
app_core_test(local_search_test SOURCES ui/src/local_search_test.cpp)
app_core_test(local_search_engine_test SOURCES ui/src/local_search_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_search_engine_test PRIVATE zelvan_onnx_testing)
  target_compile_definitions(local_search_engine_test PRIVATE
    ZELVAN_REAL_TEXT_EMBEDDING="$<TARGET_FILE:quadrel_rudozazirer>")
  add_dependencies(local_search_engine_test quadrel_rudozazirer)
  foreach(test text_embedding_engine_test semantic_search_test local_search_test local_search_engine_test)
    target_compile_definitions(${test} PRIVATE
      ZELVAN_FAKE_TEXT_EMBEDDING="$<TARGET_FILE:quadrel_fake_text_embedding>"
      ZELVAN_TEST_TOKENIZER="${ZELVAN_TEST_TOKENIZER_FILE}")
    add_dependencies(${test} quadrel_fake_text_embedding)
  endforeach()
endif()

# The look: theme, appearance, the appearance switch, messages and the
# workspace frame.
zelvan_qt_test(theme_tests SOURCES ui/src/theme_test.cpp LIBS app_core)
if(ZELVAN_TESTS)
  add_dependencies(theme_tests app_assets)
  target_compile_definitions(theme_tests PRIVATE ZELVAN_APP_DATA_DIR="${ZELVAN_APP_DATA_DIR}")
endif()
zelvan_qt_test(appearance_settings_tests SOURCES ui/src/appearance_settings_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(theme_switch_tests SOURCES ui/src/theme_switch_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(workspace_message_tests SOURCES ui/src/workspace_message_test.cpp LIBS app_core)
zelvan_qt_test(workspace_chrome_tests SOURCES ui/src/workspace_chrome_test.cpp LIBS app_core)
zelvan_qt_test(model_setup_status_tests SOURCES ui/src/model_setup_status_test.cpp LIBS app_core)
zelvan_qt_test(processing_background_notice_tests SOURCES ui/src/processing_background_notice_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
# The desktop's preferred brightness from a portal on the test session's bus.
zelvan_qt_test(system_appearance_session_tests SESSION SOURCES ui/src/system_appearance_session_test.cpp
  LIBS app_core Qt6::DBus)

# Speech recognition: the speech-to-text adapter over the scripted library,
# and the windows of saved recordings.
if(ZELVAN_TESTS)
  add_library(zelvan_fake_stt SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_stt/fake_stt.cpp)
  target_link_libraries(zelvan_fake_stt PRIVATE zelvan_core)
  set_target_properties(zelvan_fake_stt PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()
zelvan_qt_test(whisper_engine_test SOURCES ui/src/whisper_engine_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(whisper_engine_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(whisper_engine_test zelvan_fake_stt)
endif()
zelvan_qt_test(transcription_windows_test SOURCES ui/src/transcription_windows_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
# The live preview over a scripted journal and the scripted library.
app_core_test(live_transcription_test SOURCES ui/src/live_transcription_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(live_transcription_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(live_transcription_test zelvan_fake_stt)
endif()
# Transcription jobs of the local models over the scripted library.
app_core_test(local_transcription_test SOURCES ui/src/local_transcription_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(local_transcription_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(local_transcription_test zelvan_fake_stt)
endif()
# Transcription on this device on the real engine and the real speech
# library with its tiny test models.
app_core_test(local_transcription_engine_test SOURCES ui/src/local_transcription_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_transcription_engine_test PRIVATE zelvan_tiny_speech_models)
  target_compile_definitions(local_transcription_engine_test PRIVATE ZELVAN_STT_LIBRARY="$<TARGET_FILE:zelvan_stt>")
  add_dependencies(local_transcription_engine_test zelvan_stt)
endif()

# A recording through this device end to end on the real engine: the speech
# library's tiny models, the model server with the engine's scripted model
# and the real embedding library.
app_core_test(on_device_notes_engine_test SOURCES ui/src/on_device_notes_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(on_device_notes_engine_test PRIVATE zelvan_tiny_speech_models zelvan_gguf_testing
    zelvan_onnx_testing)
  target_include_directories(on_device_notes_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  target_compile_definitions(on_device_notes_engine_test PRIVATE ZELVAN_STT_LIBRARY="$<TARGET_FILE:zelvan_stt>"
    ZELVAN_LLM_SERVER="$<TARGET_FILE:zelvan_llm_server>"
    ZELVAN_REAL_TEXT_EMBEDDING="$<TARGET_FILE:quadrel_rudozazirer>"
    ZELVAN_FAKE_TEXT_EMBEDDING="$<TARGET_FILE:quadrel_fake_text_embedding>"
    ZELVAN_TEST_TOKENIZER="${ZELVAN_TEST_TOKENIZER_FILE}")
  add_dependencies(on_device_notes_engine_test zelvan_stt zelvan_llm_server quadrel_rudozazirer
    quadrel_fake_text_embedding)
endif()

# The capture surface bridge, against a scripted surface and the host's own
# channels.
app_core_test(capture_surface_test SOURCES ui/src/capture_surface_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(capture_surface_test PRIVATE zelvan_host_core)
endif()
app_core_test(onboarding_journey_test SOURCES ui/src/onboarding_journey_test.cpp)
app_core_test(settings_test SOURCES ui/src/settings_test.cpp)
app_core_test(integrations_settings_test SOURCES ui/src/integrations_settings_test.cpp)
app_core_test(settings_screen_test SOURCES ui/src/settings_screen_test.cpp)
app_core_test(recovery_settings_test SOURCES ui/src/recovery_settings_test.cpp)
app_core_test(sync_conflicts_screen_test SOURCES ui/src/sync_conflicts_screen_test.cpp)
app_core_test(sync_conflicts_engine_test SOURCES ui/src/sync_conflicts_engine_test.cpp)
app_core_test(desktop_model_fit_test SOURCES ui/src/desktop_model_fit_test.cpp)

# Note generation: provider configurations and keys, model input, the
# checkpoint queue and generation sessions.
app_core_test(provider_config_test SOURCES ui/src/provider_config_test.cpp)
app_core_test(automation_destinations_test SOURCES ui/src/automation_destinations_test.cpp)
app_core_test(retry_after_test SOURCES ui/src/retry_after_test.cpp)
app_core_test(http_exchange_test SOURCES ui/src/http_exchange_test.cpp)
app_core_test(legacy_recovery_test SOURCES ui/src/legacy_recovery_test.cpp)
app_core_test(legacy_recovery_screen_test SOURCES ui/src/legacy_recovery_screen_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(legacy_recovery_test PRIVATE zelvan_fake_chat_server)
endif()
app_core_test(automation_sender_test SOURCES ui/src/automation_sender_test.cpp)
app_core_test(automation_passes_test SOURCES ui/src/automation_passes_test.cpp)
app_core_test(automation_rules_test SOURCES ui/src/automation_rules_test.cpp)
app_core_test(webhook_automations_test SOURCES ui/src/webhook_automations_test.cpp)
app_core_test(webhook_automations_engine_test SOURCES ui/src/webhook_automations_engine_test.cpp)
app_core_test(automation_labels_test SOURCES ui/src/automation_labels_test.cpp)
app_core_test(automation_editor_test SOURCES ui/src/automation_editor_test.cpp)
app_core_test(automation_history_test SOURCES ui/src/automation_history_test.cpp)
app_core_test(model_input_test SOURCES ui/src/model_input_test.cpp)
app_core_test(generation_checkpoint_queue_test SOURCES ui/src/generation_checkpoint_queue_test.cpp)
app_core_test(generation_session_test SOURCES ui/src/generation_session_test.cpp)
app_core_test(generation_session_engine_test SOURCES ui/src/generation_session_engine_test.cpp)
# The provider client over the scripted chat server, alone and into the
# real engine.
app_core_test(provider_models_test SOURCES ui/src/provider_models_test.cpp)
app_core_test(provider_models_engine_test SOURCES ui/src/provider_models_engine_test.cpp)
app_core_test(provider_settings_test SOURCES ui/src/provider_settings_test.cpp)
if(ZELVAN_TESTS)
  foreach(test provider_models_test provider_models_engine_test provider_settings_test)
    target_link_libraries(${test} PRIVATE zelvan_fake_chat_server)
  endforeach()
endif()

# A stage on the desktop model: the model job over the stand-in server
# program and over the real server with the engine's scripted model.
app_core_test(local_llama_job_test SOURCES ui/src/local_llama_job_test.cpp
  ${CMAKE_SOURCE_DIR}/notebook/src/local_llm/testing/scripted_model.cpp
  ${CMAKE_SOURCE_DIR}/notebook/src/note_record/note_content_schema.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_llama_job_test PRIVATE zelvan_gguf_testing zelvan_fake_chat_server)
  target_include_directories(local_llama_job_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  target_compile_definitions(local_llama_job_test PRIVATE
    ZELVAN_FAKE_LLM_SERVER="$<TARGET_FILE:zelvan_fake_llm_server>"
    ZELVAN_LLM_SERVER="$<TARGET_FILE:zelvan_llm_server>")
  add_dependencies(local_llama_job_test zelvan_fake_llm_server zelvan_llm_server)
endif()

# The local models over a scripted engine and the stand-in server program.
app_core_test(local_models_test SOURCES ui/src/local_models_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_models_test PRIVATE zelvan_fake_chat_server)
  target_compile_definitions(local_models_test PRIVATE ZELVAN_FAKE_LLM_SERVER="$<TARGET_FILE:zelvan_fake_llm_server>")
  add_dependencies(local_models_test zelvan_fake_llm_server)
endif()
# The local models on the real engine and the real server (the scripted
# model's source is in the program once, with the model job's test).
app_core_test(local_models_engine_test SOURCES ui/src/local_models_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_models_engine_test PRIVATE zelvan_gguf_testing)
  target_include_directories(local_models_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  target_compile_definitions(local_models_engine_test PRIVATE ZELVAN_LLM_SERVER="$<TARGET_FILE:zelvan_llm_server>")
  add_dependencies(local_models_engine_test zelvan_llm_server)
endif()

# The recording views.
app_core_test(capture_source_selector_test SOURCES ui/src/capture_source_selector_test.cpp)
app_core_test(hero_player_test SOURCES ui/src/hero_player_test.cpp)
app_core_test(recording_shortcuts_test SOURCES ui/src/recording_shortcuts_test.cpp)
app_core_test(hero_capture_test SOURCES ui/src/hero_capture_test.cpp)
app_core_test(hero_capture_engine_test SOURCES ui/src/hero_capture_engine_test.cpp)
app_core_test(recording_markers_test SOURCES ui/src/recording_markers_test.cpp)
app_core_test(recording_markers_engine_test SOURCES ui/src/recording_markers_engine_test.cpp)
app_core_test(home_screen_test SOURCES ui/src/home/home_screen_test.cpp)
app_core_test(home_screen_engine_test SOURCES ui/src/home/home_screen_engine_test.cpp)
app_core_test(recording_actions_test SOURCES ui/src/home/recording_actions_test.cpp)
app_core_test(sharing_pages_test SOURCES ui/src/home/sharing_pages_test.cpp)
app_core_test(recording_area_test SOURCES ui/src/home/recording_area_test.cpp)
app_core_test(recording_view_test SOURCES ui/src/home/recording_view_test.cpp)
app_core_test(vault_gate_test SOURCES ui/src/vault_gate_test.cpp)
if(ZELVAN_TESTS)
  # The error line's accessibility alert needs a platform with
  # accessibility: its case runs again on the private session's display.
  add_test(NAME hero_capture_accessibility
    COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} --
            $<TARGET_FILE:app_core_tests> hero_capture_test theErrorLineIsALiveRegion)
  set_tests_properties(hero_capture_accessibility PROPERTIES TIMEOUT 120
    ENVIRONMENT "ZELVAN_QT_TEST_ON_DISPLAY=1")
endif()

# Attachments from the file dialog, a drop or the clipboard; the mind-map,
# overview map and task clients.
app_core_test(attachment_acquisition_test SOURCES ui/src/attachment_acquisition_test.cpp)
app_core_test(mind_map_test SOURCES ui/src/mind_map_test.cpp)
app_core_test(mind_map_view_test SOURCES ui/src/mind_map_view_test.cpp)
app_core_test(tasks_test SOURCES ui/src/tasks_test.cpp)
app_core_test(tasks_board_test SOURCES ui/src/tasks_board_test.cpp)
app_core_test(task_dialogs_test SOURCES ui/src/task_dialogs_test.cpp)
app_core_test(task_sources_dialog_test SOURCES ui/src/task_sources_dialog_test.cpp)
app_core_test(notebook_overview_test SOURCES ui/src/notebook_overview_test.cpp)
app_core_test(notebook_overview_screen_test SOURCES ui/src/notebook_overview_screen_test.cpp)
app_core_test(generation_drafts_test SOURCES ui/src/generation_drafts_test.cpp)
app_core_test(saved_recording_editor_test SOURCES ui/src/saved_recording_editor_test.cpp)
app_core_test(speaker_tools_test SOURCES ui/src/speaker_tools_test.cpp)
app_core_test(audio_tools_test SOURCES ui/src/audio_tools_test.cpp)

# Who spoke when: the diarization binding and service, over a scripted
# library (and an older build of it without the streaming entry).
if(ZELVAN_TESTS)
  foreach(fake quadrel_fake_rudozazirer quadrel_fake_rudozazirer_old)
    add_library(${fake} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_rudozazirer/fake_rudozazirer.cpp)
    target_link_libraries(${fake} PRIVATE zelvan_core)
    set_target_properties(${fake} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  endforeach()
  target_compile_definitions(quadrel_fake_rudozazirer_old PRIVATE FAKE_RUDOZAZIRER_WITHOUT_STREAMING)
endif()
app_core_test(rudozazirer_engine_test SOURCES ui/src/rudozazirer_engine_test.cpp)
app_core_test(rudozazirer_test SOURCES ui/src/rudozazirer_test.cpp)
app_core_test(separation_test SOURCES ui/src/separation_test.cpp)
app_core_test(audio_enhancement_test SOURCES ui/src/audio_enhancement_test.cpp)
app_core_test(translations_test SOURCES ui/src/translations_test.cpp)
app_core_test(live_translation_test SOURCES ui/src/live_translation_test.cpp)
if(ZELVAN_TESTS)
  foreach(test rudozazirer_engine_test rudozazirer_test separation_test)
    target_compile_definitions(${test} PRIVATE
      ZELVAN_FAKE_RUDOZAZIRER="$<TARGET_FILE:quadrel_fake_rudozazirer>"
      ZELVAN_FAKE_RUDOZAZIRER_OLD="$<TARGET_FILE:quadrel_fake_rudozazirer_old>")
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_rudozazirer)
    add_dependencies(${test} quadrel_fake_rudozazirer quadrel_fake_rudozazirer_old)
  endforeach()
endif()
if(ZELVAN_TESTS)
  # The separation also runs once over the real library and its tiny models.
  target_link_libraries(separation_test PRIVATE rudozazirer_testing)
  target_compile_definitions(separation_test PRIVATE ZELVAN_REAL_RUDOZAZIRER="$<TARGET_FILE:quadrel_rudozazirer>")
  add_dependencies(separation_test quadrel_rudozazirer)
endif()

# The device's speaker, voice and noise services made by the controller's
# platform, over the real engine and the real library with its tiny models.
app_core_test(device_audio_services_test SOURCES ui/src/device_audio_services_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(device_audio_services_test PRIVATE rudozazirer_testing)
  target_include_directories(device_audio_services_test PRIVATE ${CMAKE_SOURCE_DIR}/rudozazirer/include)
  target_compile_definitions(device_audio_services_test PRIVATE
    ZELVAN_REAL_RUDOZAZIRER="$<TARGET_FILE:quadrel_rudozazirer>")
  add_dependencies(device_audio_services_test quadrel_rudozazirer)
endif()

# Outside assistants: the loopback endpoint the bridge program posts to, the
# private profiles that point the bridge at it, and the guarded writing of
# files outside the notebook.
target_sources(app_core PRIVATE ui/src/loopback_http.cpp ui/src/assistant_file_access.cpp ui/src/assistants.cpp)
app_core_test(assistant_file_access_test SOURCES ui/src/assistant_file_access_test.cpp)
app_core_test(assistants_test SOURCES ui/src/assistants_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistants_test PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistants_test quadrel_mcp)
endif()

# The coding agent's configuration, edited by the bridge program beside this
# program in its configuration mode.
target_sources(app_core PRIVATE ui/src/assistant_bridge_path.cpp ui/src/assistant_codex_configuration.cpp)
app_core_test(assistant_codex_configuration_test SOURCES ui/src/assistant_codex_configuration_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistant_codex_configuration_test PRIVATE
    QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistant_codex_configuration_test quadrel_mcp)
endif()

# The assistant clients' own configuration files: their places, the YAML
# editor that keeps every other character, and the connections with their
# receipts and lock files.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET GLOBAL yaml-0.1)
target_sources(app_core PRIVATE ui/src/yaml_edit.cpp ui/src/assistant_connections.cpp)
target_link_libraries(app_core PRIVATE PkgConfig::YAML)
app_core_test(assistant_connections_test SOURCES ui/src/assistant_connections_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistant_connections_test PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistant_connections_test quadrel_mcp)
endif()
app_core_test(assistant_grants_test SOURCES ui/src/assistant_grants_test.cpp)

# The "AI assistants" panel of the integrations page and its access dialog.
target_sources(app_core PRIVATE ui/src/assistant_connections_view.cpp)
app_core_test(assistant_connections_view_test SOURCES ui/src/assistant_connections_view_test.cpp)
if(ZELVAN_TESTS)
  foreach(assistant_test assistant_grants_test assistant_connections_view_test)
    target_compile_definitions(${assistant_test} PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
    add_dependencies(${assistant_test} quadrel_mcp)
  endforeach()
endif()

# Pairing a new device with a QR code: the pairing sheet, drawn with
# libqrencode, and the prompt that lets the other devices trust it.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_sources(app_core PRIVATE ui/src/device_pairing_sheet.cpp ui/src/fleet_pairing_prompt.cpp)
target_link_libraries(app_core PRIVATE PkgConfig::QRENCODE)
app_core_test(device_pairing_sheet_test SOURCES ui/src/device_pairing_sheet_test.cpp)
app_core_test(fleet_pairing_prompt_test SOURCES ui/src/fleet_pairing_prompt_test.cpp)
app_core_test(device_pairing_engine_test SOURCES ui/src/device_pairing_engine_test.cpp)

# Two devices pairing over the real connectivity library against the
# loopback account service of the connectivity tests.
app_core_test(device_pairing_loopback_test SOURCES ui/src/device_pairing_loopback_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(device_pairing_loopback_test PRIVATE
    ZELVAN_REAL_CONNECTIVITY="$<TARGET_FILE:quadrel_connectivity>")
  target_link_libraries(device_pairing_loopback_test PRIVATE connectivity_testing)
  add_dependencies(device_pairing_loopback_test quadrel_connectivity)
endif()
