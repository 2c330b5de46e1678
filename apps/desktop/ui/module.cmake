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
add_library(app_core STATIC)
target_include_directories(app_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ui ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The screens' state objects and views carry signals.
set_target_properties(app_core PROPERTIES AUTOMOC ON)
target_link_libraries(app_core PUBLIC zelvan_desktop_channel app_engine_access Qt6::Widgets Qt6::Network
  PRIVATE Qt6::DBus Qt6Keychain::Qt6Keychain)
zelvan_desktop_precompile(app_core)

# The look of every screen and the workspace frame around them.
find_package(Qt6 6.4 REQUIRED COMPONENTS Svg)
target_link_libraries(app_core PRIVATE Qt6::Svg)
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(app_core PRIVATE ICU::i18n)
set_target_properties(app_core PROPERTIES AUTOMOC ON)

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
# The emoji font of the PDF exports is also the interface's fallback for
# emoji, which the desktop may have no font for.
file(GLOB app_font_files ${ZELVAN_RUNTIMES_DIR}/fonts/plex/*.woff2)
list(APPEND app_font_files ${ZELVAN_RUNTIMES_DIR}/fonts/plex/LICENSE.txt ${ZELVAN_EMOJI_FONT})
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

# app_core_test(NAME [SESSION] [SHARDS count] SOURCES...): a test of
# app_core that may load the scripted engine, the logging engine, the real
# one or the scripted connectivity library by path.
function(app_core_test name)
  cmake_parse_arguments(T "SESSION" "SHARDS" "SOURCES" ${ARGN})
  if(T_SESSION)
    set(session SESSION)
  endif()
  if(T_SHARDS)
    set(shards SHARDS ${T_SHARDS})
  endif()
  zelvan_qt_test(${name} ${session} ${shards} SOURCES ${T_SOURCES} LIBS app_core zelvan_fake_notebook_control Qt6::Test)
  if(ZELVAN_TESTS)
    target_compile_definitions(${name} PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS}
      ZELVAN_FAKE_CONNECTIVITY="$<TARGET_FILE:quadrel_fake_connectivity>")
    add_dependencies(${name} zelvan_fake_notebook zelvan_logged_notebook zelvan_notebook quadrel_fake_connectivity)
  endif()
endfunction()

# app_core_test_on_display(NAME TEST CASE...): cases of the test TEST that
# need a platform with accessibility, run again on the private session's
# display.
function(app_core_test_on_display name test)
  if(ZELVAN_TESTS)
    add_test(NAME ${name}
      COMMAND /usr/bin/python3 ${ZELVAN_DESKTOP_SESSION} -- $<TARGET_FILE:app_core_tests> ${test} ${ARGN})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "ZELVAN_QT_TEST_ON_DISPLAY=1")
  endif()
endfunction()
target_link_libraries(app_core PUBLIC zelvan_host_channels)

# The scripted text embedding library of the meaning-search tests.
if(ZELVAN_TESTS)
  add_library(quadrel_fake_text_embedding SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_text_embedding/fake_text_embedding.cpp)
  target_link_libraries(quadrel_fake_text_embedding PRIVATE zelvan_core)
  set_target_properties(quadrel_fake_text_embedding PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()

# Speech recognition: the speech-to-text adapter over the scripted library,
# and the windows of saved recordings.
if(ZELVAN_TESTS)
  add_library(zelvan_fake_stt SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_stt/fake_stt.cpp)
  target_link_libraries(zelvan_fake_stt PRIVATE zelvan_core)
  set_target_properties(zelvan_fake_stt PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()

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

# The assistant clients' own configuration files: their places, the YAML
# editor that keeps every other character, and the connections with their
# receipts and lock files.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET GLOBAL yaml-0.1)
target_link_libraries(app_core PRIVATE PkgConfig::YAML)

# Pairing a new device with a QR code: the pairing sheet, drawn with
# libqrencode, and the prompt that lets the other devices trust it.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(app_core PRIVATE PkgConfig::QRENCODE)

# The feature areas of the interface, each with its sources and tests.
foreach(area engine vault account capture playback records notes library search mind_maps tasks attachments generation local_models speech translation devices sharing assistants automations exports settings widgets home app)
  include(ui/src/${area}/module.cmake)
endforeach()

# The program of the tests above fails a test that lets a failure escape a
# detached task.
if(TARGET app_core_tests)
  target_sources(app_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ui/src/testing/detached_escapes.cpp)
  target_link_libraries(app_core_tests PRIVATE app_core Qt6::Test)
endif()
