target_sources(zelvan_notebook_impl PRIVATE
  src/tasks/task_store.cpp
  src/tasks/task_columns.cpp
  src/tasks/task_command.cpp
  src/tasks/task_actions.cpp
  src/tasks/task_query.cpp
  src/tasks/task_import.cpp)
zelvan_test(tasks_tests
  SOURCES src/tasks/task_store_test.cpp
          src/tasks/task_columns_test.cpp
          src/tasks/task_command_test.cpp
          src/tasks/task_actions_test.cpp
          src/tasks/task_query_test.cpp
          src/tasks/task_sources_test.cpp
          src/tasks/task_import_test.cpp
  LIBS zelvan_notebook_impl)
