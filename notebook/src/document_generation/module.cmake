target_sources(zelvan_notebook_impl PRIVATE
  src/document_generation/document_generation.cpp
  src/document_generation/output_choice.cpp)
zelvan_test(document_generation_tests
  SOURCES src/document_generation/document_generation_test.cpp src/document_generation/output_choice_test.cpp
  LIBS zelvan_notebook_impl)
