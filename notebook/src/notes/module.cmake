target_sources(zelvan_notebook_impl PRIVATE src/notes/notes_ops.cpp)
zelvan_test(notes_tests
  SOURCES src/notes/notes_ops_test.cpp
  LIBS zelvan_notebook_impl)
