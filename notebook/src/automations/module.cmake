target_sources(zelvan_notebook_impl PRIVATE
  src/automations/automation_records.cpp
  src/automations/automation_command.cpp
  src/automations/automation_store.cpp
  src/automations/ready_events.cpp
  src/automations/rule_actions.cpp
  src/automations/deliveries.cpp
  src/automations/delivery_actions.cpp
  src/automations/folder_publish.cpp
  src/automations/automation_handler.cpp)
zelvan_test(automations_tests
  SOURCES src/automations/automation_command_test.cpp
          src/automations/rule_actions_test.cpp
          src/automations/ready_events_test.cpp
          src/automations/delivery_actions_test.cpp
          src/automations/folder_publish_test.cpp
  LIBS zelvan_notebook_impl)
