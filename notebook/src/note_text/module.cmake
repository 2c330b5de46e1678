target_sources(zelvan_notebook_impl PRIVATE src/note_text/text_records.cpp src/note_text/text_requests.cpp
  src/note_text/passage_input.cpp)
zelvan_test(note_text_tests
  SOURCES src/note_text/text_records_test.cpp
          src/note_text/text_requests_test.cpp
          src/note_text/passage_input_test.cpp
  LIBS zelvan_notebook_impl)
