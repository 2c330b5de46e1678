target_sources(zelvan_notebook_impl PRIVATE src/legacy_recovery/head_hash.cpp)
zelvan_test(legacy_recovery_tests
  SOURCES src/legacy_recovery/head_hash_test.cpp
  LIBS zelvan_notebook_impl)
