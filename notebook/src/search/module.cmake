target_sources(zelvan_notebook_impl PRIVATE
  src/search/cache.cpp
  src/search/entries.cpp
  src/search/index_status.cpp
  src/search/search_command.cpp
  src/search/search_filter.cpp
  src/search/lexical_query.cpp
  src/search/embedding.cpp
  src/search/kept_vectors.cpp
  src/search/semantic_query.cpp
  src/search/semantic_work.cpp)
zelvan_test(search_tests
  SOURCES src/search/search_command_test.cpp
          src/search/entries_test.cpp
          src/search/cache_test.cpp
          src/search/search_filter_test.cpp src/search/lexical_query_test.cpp
          src/search/semantic_test.cpp
  LIBS zelvan_notebook_impl)
