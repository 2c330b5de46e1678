# Notebooks: the notebook dialogs, notebook records, the overview's client and its
# versions.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notebooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notebook_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notebook_overview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notebook_map_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overview_versions.cpp)

app_core_test(notebooks_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notebooks_test.cpp)
app_core_test(notebook_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notebook_library_test.cpp)
# The picker's menu among the program's windows on the session's display.
app_core_test_on_display(notebook_library_accessibility notebook_library_test aScreenReaderWalksToThePickersMenu)
app_core_test(notebook_overview_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notebook_overview_test.cpp)
