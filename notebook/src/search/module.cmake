target_sources(zelvan_notebook_impl PRIVATE
  src/search/text_filters.cpp
  src/search/change_tracking.cpp
  src/search/cache.cpp
  src/search/entries.cpp
  src/search/index_status.cpp
  src/search/search_command.cpp)
zelvan_test(search_tests
  SOURCES src/search/text_filters_test.cpp src/search/change_tracking_test.cpp
          src/search/search_command_test.cpp
          src/search/entries_test.cpp
          src/search/cache_test.cpp
  LIBS zelvan_notebook_impl)
