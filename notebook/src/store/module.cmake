target_sources(zelvan_notebook_impl PRIVATE
  src/store/open_request.cpp
  src/store/notebook_store.cpp
  src/store/record_predicates.cpp
  src/store/scratch.cpp
  src/store/statements.cpp)
zelvan_test(store_tests
  SOURCES src/store/open_request_test.cpp src/store/notebook_store_test.cpp src/store/kept_records_test.cpp
          src/store/decode_ahead_test.cpp
          src/store/record_predicates_test.cpp src/store/scratch_test.cpp
  LIBS zelvan_notebook_impl)
