target_sources(zelvan_notebook_impl PRIVATE
  src/generation_store/overview_record.cpp
  src/generation_store/overview_store.cpp
  src/generation_store/job_store.cpp)
zelvan_test(generation_store_tests
  SOURCES src/generation_store/overview_record_test.cpp
          src/generation_store/overview_store_test.cpp
          src/generation_store/job_store_test.cpp
  LIBS zelvan_notebook_impl)
