target_sources(zelvan_notebook_impl PRIVATE
  src/sync/sync_head.cpp
  src/sync/probe.cpp
  src/sync/inventory.cpp
  src/sync/staging.cpp)
zelvan_test(sync_tests
  SOURCES src/sync/probe_test.cpp src/sync/inventory_test.cpp src/sync/staging_test.cpp
    src/sync/revision_info_test.cpp
  LIBS zelvan_notebook_impl)
