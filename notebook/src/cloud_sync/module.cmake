target_sources(zelvan_notebook_impl PRIVATE
  src/cloud_sync/cloud_store.cpp
  src/cloud_sync/payload.cpp
  src/cloud_sync/cloud_records.cpp
  src/cloud_sync/revocations.cpp)
zelvan_test(cloud_sync_tests
  SOURCES src/cloud_sync/cloud_store_test.cpp src/cloud_sync/payload_test.cpp src/cloud_sync/cloud_records_test.cpp
    src/cloud_sync/revocations_test.cpp
  LIBS zelvan_notebook_impl)
