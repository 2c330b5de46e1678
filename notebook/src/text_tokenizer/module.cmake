target_sources(zelvan_notebook_impl PRIVATE
  src/text_tokenizer/token_window.cpp
  src/text_tokenizer/bert_tokenizer.cpp
  src/text_tokenizer/text_tokenizer.cpp)
zelvan_test(text_tokenizer_tests
  SOURCES src/text_tokenizer/token_window_test.cpp src/text_tokenizer/bert_tokenizer_test.cpp
          src/text_tokenizer/text_tokenizer_test.cpp
  LIBS zelvan_notebook_impl)
