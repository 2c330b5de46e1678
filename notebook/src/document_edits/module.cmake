target_sources(zelvan_notebook_impl PRIVATE
  src/document_edits/document_edits.cpp
  src/document_edits/document_actions.cpp)
zelvan_test(document_edits_tests
  SOURCES src/document_edits/document_edits_test.cpp src/document_edits/document_actions_test.cpp
  LIBS zelvan_notebook_impl)
