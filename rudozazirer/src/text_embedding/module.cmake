target_sources(quadrel_rudozazirer_impl PRIVATE src/text_embedding/text_embedding.cpp)
zelvan_test(rudozazirer_text_embedding_tests
  SOURCES src/text_embedding/text_embedding_test.cpp ${RUDOZAZIRER_LSAN}
  LIBS quadrel_rudozazirer_impl rudozazirer_testing zelvan_core)
