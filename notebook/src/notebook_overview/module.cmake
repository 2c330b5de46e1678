target_sources(zelvan_notebook_impl PRIVATE
  src/notebook_overview/change_counts.cpp
  src/notebook_overview/overview_texts.cpp)
zelvan_test(notebook_overview_tests
  SOURCES src/notebook_overview/change_counts_test.cpp
          src/notebook_overview/overview_texts_test.cpp
  LIBS zelvan_notebook_impl)
