target_sources(zelvan_notebook_impl PRIVATE src/documents/thumbnail_cache.cpp)
zelvan_test(documents_tests
  SOURCES src/documents/thumbnail_cache_test.cpp
  LIBS zelvan_notebook_impl)
