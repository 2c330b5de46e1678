target_sources(zelvan_notebook_impl PRIVATE
  src/document_edits/document_edits.cpp)
zelvan_test(document_edits_tests
  SOURCES src/document_edits/document_edits_test.cpp
  LIBS zelvan_notebook_impl)
