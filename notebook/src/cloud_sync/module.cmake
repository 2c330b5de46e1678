target_sources(zelvan_notebook_impl PRIVATE
  src/cloud_sync/cloud_store.cpp)
zelvan_test(cloud_sync_tests
  SOURCES src/cloud_sync/cloud_store_test.cpp
  LIBS zelvan_notebook_impl)
