# Mind maps: the map client and the map screen.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mind_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_canvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_outline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_view_drawing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mind_map_view_editing.cpp)

app_core_test(mind_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mind_map_test.cpp)
app_core_test(mind_map_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mind_map_view_test.cpp)
# The topic told to a screen reader as taking the keyboard, also after a
# move and a drop.
app_core_test_on_display(mind_map_accessibility mind_map_view_test theFocusToldIsTheTopic aMovedBranchKeepsTheFocus
  aDropOntoAnotherTopicKeepsTheFocus)
