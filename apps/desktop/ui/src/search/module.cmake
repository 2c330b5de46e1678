# Search by words and meaning: the search screen, the local index, embeddings.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/search_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_embedding_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semantic_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_search_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_service.cpp)

configure_file(${CMAKE_CURRENT_LIST_DIR}/search_embedding_constants.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/search_embedding_constants.h @ONLY)
app_core_test(search_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_screen_test.cpp)
# The selection the keys moving between hits tell.
app_core_test_on_display(search_screen_accessibility search_screen_test theSelectedHitIsTold)

# Meaning search: embeddings, the indexer and the search service.
app_core_test(text_embedding_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_embedding_engine_test.cpp)
app_core_test(semantic_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/semantic_search_test.cpp)
app_core_test(local_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_search_test.cpp)
app_core_test(local_search_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_search_engine_test.cpp)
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
