# Models on this device: the catalogue, downloads, the runtime folder, GPUs and jobs.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/desktop_model_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gguf_remote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_model_fit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_ai_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_model_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundled_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_gpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_gguf_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_llama_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_model_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_setup_state.h
  ${CMAKE_CURRENT_LIST_DIR}/model_setup_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_model_selector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/custom_desktop_model_panel.cpp)

# The desktop's models: catalogue, GGUF headers, runtime folder and GPUs.
zelvan_qt_test(desktop_model_catalogue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_catalogue_test.cpp LIBS app_core)
zelvan_qt_test(desktop_model_catalogue_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_catalogue_engine_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_compile_definitions(desktop_model_catalogue_engine_test PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  target_include_directories(desktop_model_catalogue_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  add_dependencies(desktop_model_catalogue_engine_test zelvan_notebook)
endif()
zelvan_qt_test(gguf_remote_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gguf_remote_test.cpp
  LIBS app_core zelvan_gguf_testing zelvan_fake_notebook_control)
zelvan_qt_test(model_hub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_hub_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_ai_install_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_ai_install_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_ai_download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_ai_download_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_model_setup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_setup_test.cpp
  LIBS app_core zelvan_fake_notebook_control)
app_core_test(desktop_model_selector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_selector_test.cpp)
app_core_test(custom_desktop_model_panel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/custom_desktop_model_panel_test.cpp)
app_core_test(desktop_model_setup_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_setup_engine_test.cpp)
app_core_test(bundled_models_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundled_models_engine_test.cpp)
app_core_test(custom_desktop_model_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/custom_desktop_model_engine_test.cpp)
zelvan_qt_test(bundled_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundled_models_test.cpp LIBS app_core zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  target_link_libraries(desktop_ai_download_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(model_hub_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(custom_desktop_model_panel_test PRIVATE zelvan_fake_chat_server zelvan_gguf_testing)
  target_link_libraries(desktop_model_setup_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(desktop_model_setup_engine_test PRIVATE zelvan_fake_chat_server)
  target_link_libraries(custom_desktop_model_engine_test PRIVATE zelvan_fake_chat_server zelvan_gguf_testing)
endif()
zelvan_qt_test(desktop_gpu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_gpu_test.cpp
  LIBS app_core gpu_probe_core zelvan_fake_notebook_control)
zelvan_qt_test(desktop_gguf_plan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_gguf_plan_test.cpp
  LIBS app_core zelvan_gguf_testing zelvan_fake_notebook_control)
if(ZELVAN_TESTS)
  foreach(test desktop_gpu_test desktop_gguf_plan_test)
    target_compile_definitions(${test} PRIVATE ZELVAN_DESKTOP_AI_RUNTIME="${app_desktop_ai}")
    add_dependencies(${test} app_desktop_ai_runtime)
  endforeach()
endif()
zelvan_qt_test(model_setup_status_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_setup_status_test.cpp LIBS app_core)
app_core_test(desktop_model_fit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_model_fit_test.cpp)

# A stage on the desktop model: the model job over the stand-in server
# program and over the real server with the engine's scripted model.
app_core_test(local_llama_job_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_llama_job_test.cpp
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
app_core_test(local_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_models_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_models_test PRIVATE zelvan_fake_chat_server)
  target_compile_definitions(local_models_test PRIVATE ZELVAN_FAKE_LLM_SERVER="$<TARGET_FILE:zelvan_fake_llm_server>")
  add_dependencies(local_models_test zelvan_fake_llm_server)
endif()

# The local models on the real engine and the real server (the scripted
# model's source is in the program once, with the model job's test).
app_core_test(local_models_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_models_engine_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(local_models_engine_test PRIVATE zelvan_gguf_testing)
  target_include_directories(local_models_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src)
  target_compile_definitions(local_models_engine_test PRIVATE ZELVAN_LLM_SERVER="$<TARGET_FILE:zelvan_llm_server>")
  add_dependencies(local_models_engine_test zelvan_llm_server)
endif()
