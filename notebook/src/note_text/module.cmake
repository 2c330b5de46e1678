target_sources(zelvan_notebook_impl PRIVATE src/note_text/text_records.cpp)
zelvan_test(note_text_tests
  SOURCES src/note_text/text_records_test.cpp
  LIBS zelvan_notebook_impl)
