# Generating notes: sessions, providers, the processing choice and the resource guard.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inference_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thermal_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generation_checkpoint_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generation_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_lifetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_selector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_background_notice.cpp)

app_core_test(processing_decision_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_decision_test.cpp)
app_core_test(processing_lifetime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_lifetime_test.cpp)
app_core_test(processing_selector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_selector_test.cpp)

# Admission of local AI work by device resources, and its recovery.
app_core_test(device_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_resources_test.cpp)
zelvan_qt_test(inference_recovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/inference_recovery_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(thermal_recovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thermal_recovery_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(processing_background_notice_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_background_notice_test.cpp
  LIBS app_core zelvan_fake_notebook_control)

# A recording through this device end to end on the real engine: the speech
# library's tiny models, the model server with the engine's scripted model
# and the real embedding library.
app_core_test(on_device_notes_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/on_device_notes_engine_test.cpp)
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

# Note generation: provider configurations and keys, model input, the
# checkpoint queue and generation sessions.
app_core_test(provider_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_config_test.cpp)
app_core_test(generation_checkpoint_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/generation_checkpoint_queue_test.cpp)
app_core_test(generation_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/generation_session_test.cpp)
app_core_test(generation_session_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/generation_session_engine_test.cpp)

# The provider client over the scripted chat server, alone and into the
# real engine.
app_core_test(provider_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_models_test.cpp)
app_core_test(provider_models_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_models_engine_test.cpp)
app_core_test(provider_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_settings_test.cpp)
if(ZELVAN_TESTS)
  foreach(test provider_models_test provider_models_engine_test provider_settings_test)
    target_link_libraries(${test} PRIVATE zelvan_fake_chat_server)
  endforeach()
endif()
