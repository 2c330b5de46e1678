target_sources(zelvan_notebook_impl PRIVATE
  src/backup/snapshot.cpp)
zelvan_test(backup_tests
  SOURCES src/backup/snapshot_test.cpp
  LIBS zelvan_notebook_impl)
