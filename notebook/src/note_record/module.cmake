target_sources(zelvan_notebook_impl PRIVATE src/note_record/note_record.cpp src/note_record/note_content_schema.cpp
  src/note_record/output_schemas.cpp
  src/note_record/stored_states.cpp)
zelvan_test(note_record_tests
  SOURCES src/note_record/note_record_test.cpp
  LIBS zelvan_notebook_impl)
