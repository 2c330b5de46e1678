target_sources(zelvan_notebook_impl PRIVATE
  src/legacy_recovery/head_hash.cpp
  src/legacy_recovery/legacy_records.cpp
  src/legacy_recovery/archive.cpp
  src/legacy_recovery/preview.cpp
  src/legacy_recovery/legacy_command.cpp
  src/legacy_recovery/copy_restore.cpp)
zelvan_test(legacy_recovery_tests
  SOURCES src/legacy_recovery/head_hash_test.cpp src/legacy_recovery/legacy_command_test.cpp
    src/legacy_recovery/legacy_records_test.cpp src/legacy_recovery/preview_test.cpp
    src/legacy_recovery/copy_restore_test.cpp
  LIBS zelvan_notebook_impl)
