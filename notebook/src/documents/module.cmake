target_sources(zelvan_notebook_impl PRIVATE
  src/documents/thumbnail_cache.cpp
  src/documents/documents.cpp)
zelvan_test(documents_tests
  SOURCES src/documents/thumbnail_cache_test.cpp
          src/documents/documents_test.cpp
  LIBS zelvan_notebook_impl)
