# Automations: rules, destinations, deliveries and their views.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_view_inputs.h
  ${CMAKE_CURRENT_LIST_DIR}/automation_destinations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_passes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webhook_automations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_connections_view.cpp)

app_core_test(automation_destinations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_destinations_test.cpp)
app_core_test(automation_sender_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_sender_test.cpp)
app_core_test(automation_passes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_passes_test.cpp)
app_core_test(automation_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_rules_test.cpp)
app_core_test(webhook_automations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webhook_automations_test.cpp)
app_core_test(webhook_automations_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webhook_automations_engine_test.cpp)
app_core_test(automation_labels_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_labels_test.cpp)
app_core_test(automation_editor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_editor_test.cpp)
app_core_test(automation_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_history_test.cpp)
