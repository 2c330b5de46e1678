# Exports: the export sheet, its presentation and history.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note_exports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_export_presentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_export_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_export_sheet.cpp)

app_core_test(note_exports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_exports_test.cpp)
zelvan_qt_test(note_export_presentation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_export_presentation_test.cpp LIBS app_core)
app_core_test(note_export_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_export_history_test.cpp)
app_core_test(note_export_sheet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_export_sheet_test.cpp)
