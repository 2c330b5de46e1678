target_sources(zelvan_notebook_impl PRIVATE src/text_tokenizer/token_window.cpp)
zelvan_test(text_tokenizer_tests
  SOURCES src/text_tokenizer/token_window_test.cpp
  LIBS zelvan_notebook_impl)
