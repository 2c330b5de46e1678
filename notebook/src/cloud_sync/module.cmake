target_sources(zelvan_notebook_impl PRIVATE
  src/cloud_sync/cloud_store.cpp
  src/cloud_sync/payload.cpp
  src/cloud_sync/cloud_records.cpp
  src/cloud_sync/secrets.cpp
  src/cloud_sync/integrations_store.cpp
  src/cloud_sync/revoked_links.cpp
  src/cloud_sync/progress.cpp
  src/cloud_sync/control.cpp
  src/cloud_sync/cloud_handler.cpp
  src/cloud_sync/outbox.cpp
  src/cloud_sync/garbage.cpp
  src/cloud_sync/prepare.cpp
  src/cloud_sync/seen.cpp
  src/cloud_sync/settlement.cpp
  src/cloud_sync/incoming.cpp
  src/cloud_sync/apply.cpp
  src/cloud_sync/status.cpp
  src/cloud_sync/cloudkit_reservations.cpp
  src/cloud_sync/integrations_command.cpp)
zelvan_test(cloud_sync_tests
  SOURCES src/cloud_sync/cloud_store_test.cpp src/cloud_sync/payload_test.cpp src/cloud_sync/cloud_records_test.cpp
    src/cloud_sync/control_records_test.cpp src/cloud_sync/integrations_store_test.cpp
    src/cloud_sync/cloud_command_test.cpp src/cloud_sync/cloud_handler_test.cpp src/cloud_sync/cloud_transfer_test.cpp
    src/cloud_sync/cloudkit_reservations_test.cpp src/cloud_sync/integrations_command_test.cpp
  LIBS zelvan_notebook_impl)
