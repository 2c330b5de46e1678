# Speech: transcription, the live preview, speakers, separation and enhancement.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/whisper_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rudozazirer_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rudozazirer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/separation_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/separation_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/separation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_enhancement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcription_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_transcription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speaker_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_track_choices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_tools.cpp)

# The speaker models' digests as the build pins them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/speaker_model_constants.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/speaker_model_constants.h @ONLY)

zelvan_qt_test(whisper_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/whisper_engine_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(whisper_engine_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(whisper_engine_test zelvan_fake_stt)
endif()
zelvan_qt_test(transcription_windows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcription_windows_test.cpp
  LIBS app_core zelvan_fake_notebook_control)

# The live preview over a scripted journal and the scripted library.
app_core_test(live_transcription_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_transcription_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(live_transcription_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(live_transcription_test zelvan_fake_stt)
endif()

# Transcription jobs of the local models over the scripted library.
app_core_test(local_transcription_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_transcription_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(local_transcription_test PRIVATE ZELVAN_FAKE_STT="$<TARGET_FILE:zelvan_fake_stt>")
  add_dependencies(local_transcription_test zelvan_fake_stt)
endif()

# Transcription on this device on the real engine and the real speech
# library with its tiny test models.
app_core_test(local_transcription_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_transcription_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_transcription_engine_test PRIVATE zelvan_tiny_speech_models)
  target_compile_definitions(local_transcription_engine_test PRIVATE ZELVAN_STT_LIBRARY="$<TARGET_FILE:zelvan_stt>")
  add_dependencies(local_transcription_engine_test zelvan_stt)
endif()
app_core_test(speaker_tools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/speaker_tools_test.cpp)
app_core_test(audio_tools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_tools_test.cpp)
app_core_test(rudozazirer_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rudozazirer_engine_test.cpp)
app_core_test(rudozazirer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rudozazirer_test.cpp)
app_core_test(separation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/separation_test.cpp)
app_core_test(audio_enhancement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_enhancement_test.cpp)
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
