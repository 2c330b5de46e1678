# What the cloud runs share: the transfer bookkeeping and the integration
# choice, the one cloud task slot, the CloudKit session, the checks that
# let a transfer go on, and the periodic cloud check.
target_sources(quadrel_connectivity_impl PRIVATE src/cloud_transfer/transfer_state.cpp src/cloud_transfer/task_slot.cpp
  src/cloud_transfer/cloudkit_session.cpp src/cloud_transfer/transfer_context.cpp
  src/cloud_transfer/cloud_check.cpp src/cloud_transfer/transfer_lease.cpp
  src/cloud_transfer/provider_access.cpp src/cloud_transfer/transfer_run.cpp
  src/cloud_transfer/object_upload.cpp src/cloud_transfer/garbage_pass.cpp
  src/cloud_transfer/link_receive.cpp src/cloud_transfer/run_steps.cpp src/cloud_transfer/provider_operations.cpp
  src/cloud_transfer/maintenance_task.cpp src/cloud_transfer/maintenance_step.cpp
  src/cloud_transfer/maintenance_run.cpp)
zelvan_test(connectivity_cloud_transfer_tests
  SOURCES src/cloud_transfer/transfer_state_test.cpp src/cloud_transfer/task_slot_test.cpp
    src/cloud_transfer/cloudkit_session_test.cpp src/cloud_transfer/transfer_context_test.cpp
    src/cloud_transfer/cloud_check_test.cpp src/cloud_transfer/transfer_run_test.cpp
    src/cloud_transfer/maintenance_task_test.cpp src/cloud_transfer/maintenance_step_test.cpp
    src/cloud_transfer/maintenance_run_test.cpp src/cloud_transfer/maintenance_access_test.cpp
    src/cloud_transfer/maintenance_exports_test.cpp
    src/cloud_transfer/check_session_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
