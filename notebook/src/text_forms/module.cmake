target_sources(zelvan_notebook_impl PRIVATE
  src/text_forms/text_filters.cpp
  src/text_forms/dates.cpp)
zelvan_test(text_forms_tests
  SOURCES src/text_forms/text_filters_test.cpp
          src/text_forms/dates_test.cpp
  LIBS zelvan_notebook_impl)
