target_sources(zelvan_notebook_impl PRIVATE
  src/local_llm/part_gate.cpp
  src/local_llm/prompt.cpp
  src/local_llm/handles.cpp
  src/local_llm/request.cpp
  src/local_llm/grammars.cpp
  src/local_llm/runtime.cpp)
target_link_libraries(zelvan_notebook_impl PUBLIC zelvan::llama)
zelvan_test(local_llm_tests
  SOURCES
    src/local_llm/part_gate_test.cpp
    src/local_llm/prompt_test.cpp
    src/local_llm/handles_test.cpp
    src/local_llm/grammars_test.cpp
    src/local_llm/generation_test.cpp
    src/local_llm/testing/scripted_model.cpp
  LIBS zelvan_notebook_impl zelvan_gguf_testing)
# The engine library loaded from a folder of its own by a program that links
# no inference runtime.
zelvan_test(local_llm_folder_tests
  SOURCES
    src/local_llm/library_folder_test.cpp
    src/local_llm/testing/scripted_model.cpp
    src/settings/model_constants.cpp
  LIBS zelvan_gguf_testing ${CMAKE_DL_LIBS})
if(ZELVAN_TESTS)
  target_include_directories(local_llm_folder_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(local_llm_folder_tests PRIVATE ZELVAN_NOTEBOOK_LIBRARY="$<TARGET_FILE:zelvan_notebook>")
  add_dependencies(local_llm_folder_tests zelvan_notebook)
endif()
