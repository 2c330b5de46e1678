target_sources(zelvan_notebook_impl PRIVATE src/focused_extraction/focused_extraction.cpp)
zelvan_test(focused_extraction_tests
  SOURCES src/focused_extraction/focused_extraction_test.cpp
  LIBS zelvan_notebook_impl)
