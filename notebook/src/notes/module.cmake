target_sources(zelvan_notebook_impl PRIVATE
  src/notes/segments.cpp)
zelvan_test(notes_tests
  SOURCES src/notes/segments_test.cpp
  LIBS zelvan_notebook_impl)
