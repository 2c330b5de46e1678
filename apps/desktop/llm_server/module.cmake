# The local model server bin/zelvan_llm_server: one GGUF model on the
# installed inference runtime behind an OpenAI-compatible chat-completions
# interface on a loopback port, for the desktop's note generation. It loads
# the runtime's backend plugins from its own folder.
# The command line, the schema grammars and the model's worker need no Qt.
add_library(zelvan_llm_server_core STATIC
  llm_server/options.cpp
  llm_server/schema_grammar.cpp
  llm_server/generator.cpp)
target_include_directories(zelvan_llm_server_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/llm_server)
target_link_libraries(zelvan_llm_server_core PUBLIC zelvan_core zelvan::llama)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
set(llm_server_sources llm_server/main.cpp llm_server/chat_server.cpp)
if(ZELVAN_SANITIZE)
  list(APPEND llm_server_sources ${ZELVAN_DESKTOP_LSAN_SUPPRESSIONS})
endif()
add_executable(zelvan_llm_server ${llm_server_sources})
target_link_libraries(zelvan_llm_server PRIVATE zelvan_llm_server_core Qt6::Core Qt6::Network)
if(ZELVAN_TEST_SEAMS)
  target_compile_definitions(zelvan_llm_server PRIVATE ZELVAN_LLM_SERVER_TEST_SEAMS)
endif()

# Its parts in process, and the program itself started by the tests, over
# the engine's scripted model and its notes schema.
zelvan_test(llm_server_tests
  SOURCES
    llm_server/llm_server_test.cpp
    ${CMAKE_SOURCE_DIR}/notebook/src/local_llm/testing/scripted_model.cpp
    ${CMAKE_SOURCE_DIR}/notebook/src/note_record/note_content_schema.cpp
    ${CMAKE_SOURCE_DIR}/notebook/src/note_record/output_schemas.cpp
    ${CMAKE_SOURCE_DIR}/notebook/src/translations/contract.cpp
  LIBS zelvan_llm_server_core zelvan_gguf_testing)
if(ZELVAN_TESTS)
  target_include_directories(llm_server_tests PRIVATE ${CMAKE_SOURCE_DIR}/notebook/src ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_compile_definitions(llm_server_tests PRIVATE ZELVAN_LLM_SERVER="$<TARGET_FILE:zelvan_llm_server>")
  add_dependencies(llm_server_tests zelvan_llm_server)
endif()
