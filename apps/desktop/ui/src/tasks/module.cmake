# Tasks: the task client, the board and its dialogs.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_sources_dialog.cpp)

app_core_test(tasks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_test.cpp)
app_core_test(tasks_board_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_board_test.cpp)
app_core_test(task_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_dialogs_test.cpp)
app_core_test(task_sources_dialog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_sources_dialog_test.cpp)
app_core_test_on_display(tasks_board_keys tasks_board_test tabEntersAColumnOnce tabEntersTheTaskListOnce)
