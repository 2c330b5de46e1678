target_sources(zelvan_notebook_impl PRIVATE
  src/notes/segments.cpp
  src/notes/note_content.cpp
  src/notes/notes_ops.cpp)
zelvan_test(notes_tests
  SOURCES src/notes/segments_test.cpp
          src/notes/note_content_test.cpp
          src/notes/notes_ops_test.cpp
  LIBS zelvan_notebook_impl)
