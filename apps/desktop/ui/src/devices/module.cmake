# Devices and sync: device sync and its parts, the notebook a background sync
# opens, pairing, the devices screen, desktop jobs, sync conflicts, drive
# connections and recovery from the old server.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_duties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_processing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_preferences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_cloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_connection_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_signin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sync_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_fleet_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background_notebook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_conflicts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_jobs_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_jobs_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_recovery_review.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_recovery_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_conflicts_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_connections_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_pairing_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fleet_pairing_prompt.cpp)

app_core_test(sync_conflicts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_conflicts_test.cpp)
app_core_test(device_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_test.cpp)
app_core_test(device_sync_access_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_access_test.cpp)
app_core_test(device_sync_processing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_processing_test.cpp)
app_core_test(device_sync_preferences_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_preferences_test.cpp)
app_core_test(cloud_connection_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_connection_flow_test.cpp)
app_core_test(cloud_connections_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_connections_screen_test.cpp)
app_core_test(devices_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_screen_test.cpp)
app_core_test(devices_screen_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_screen_engine_test.cpp)
app_core_test(device_sync_duties_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_duties_test.cpp)
app_core_test(device_sync_signin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_signin_test.cpp)
app_core_test(device_pairing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_pairing_test.cpp)
app_core_test(device_fleet_pairing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_fleet_pairing_test.cpp)
app_core_test(device_sync_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_engine_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(device_sync_engine_test PRIVATE
    ZELVAN_FAKE_TRANSPORT="$<TARGET_FILE:quadrel_fake_transport>")
  add_dependencies(device_sync_engine_test quadrel_fake_transport)
endif()
app_core_test(desktop_jobs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_jobs_test.cpp)
app_core_test(desktop_jobs_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_jobs_client_test.cpp)
app_core_test(desktop_jobs_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_jobs_engine_test.cpp)
app_core_test(sync_conflicts_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_conflicts_screen_test.cpp)
app_core_test(sync_conflicts_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_conflicts_engine_test.cpp)
app_core_test(legacy_recovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/legacy_recovery_test.cpp)
app_core_test(legacy_recovery_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/legacy_recovery_screen_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(legacy_recovery_test PRIVATE zelvan_fake_chat_server)
endif()
app_core_test(device_pairing_sheet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_pairing_sheet_test.cpp)
app_core_test(fleet_pairing_prompt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_pairing_prompt_test.cpp)
app_core_test(device_pairing_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_pairing_engine_test.cpp)

# Two devices pairing over the real connectivity library against the
# loopback account service of the connectivity tests.
app_core_test(device_pairing_loopback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_pairing_loopback_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(device_pairing_loopback_test PRIVATE
    ZELVAN_REAL_CONNECTIVITY="$<TARGET_FILE:quadrel_connectivity>")
  target_link_libraries(device_pairing_loopback_test PRIVATE connectivity_testing)
  add_dependencies(device_pairing_loopback_test quadrel_connectivity)
endif()
