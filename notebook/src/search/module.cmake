target_sources(zelvan_notebook_impl PRIVATE src/search/text_filters.cpp)
zelvan_test(search_tests
  SOURCES src/search/text_filters_test.cpp
  LIBS zelvan_notebook_impl)
