# The home screen: the workspace's destinations, its lifecycle and outside
# commands, its recording area, the library page and the actions on a recording.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/home_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_area.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/destination_pages.cpp)

app_core_test(home_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_screen_test.cpp)
app_core_test(home_screen_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_screen_engine_test.cpp)
app_core_test(recording_actions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_actions_test.cpp)
app_core_test(sharing_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_pages_test.cpp)
app_core_test(recording_area_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_area_test.cpp)
app_core_test(recording_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_view_test.cpp)
