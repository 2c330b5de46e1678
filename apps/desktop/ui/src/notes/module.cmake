# Notes and documents: the document records, the documents workspace (its
# shell, its state, its panes and its view), a notebook's overview screen, the
# transcript, the workspace frame and its messages.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/documents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_translation_surface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_output_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_transcript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/related_passages_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/documents_workspace_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_pane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sliding_transcript_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_attachments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notebook_overview_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/documents_workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace_chrome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generation_drafts.cpp)


app_core_test(documents_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp)
app_core_test(documents_workspace_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_workspace_test.cpp)
app_core_test(documents_road_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_road_test.cpp)
app_core_test(document_transcript_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_transcript_test.cpp)
app_core_test(related_passages_dialog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/related_passages_dialog_test.cpp)
app_core_test(note_output_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_output_view_test.cpp)
# The note's output view over the real engine: a generated note's source chips.
app_core_test(note_output_view_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_output_view_engine_test.cpp)
# The notice's accessibility alert.
app_core_test_on_display(documents_workspace_accessibility documents_workspace_test theNotice)
# The keyboard back from the system's file dialog, which needs a display.
app_core_test_on_display(documents_workspace_file_dialog documents_workspace_test anAddedFileLeavesTheFocusOnFile)
zelvan_qt_test(workspace_chrome_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/workspace_chrome_test.cpp LIBS app_core)
# The names announced by a redraw.
app_core_test_on_display(workspace_chrome_accessibility workspace_chrome_tests aRedrawThatChangesNothingRenamesNothing)
app_core_test(generation_drafts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/generation_drafts_test.cpp)
app_core_test(notebook_overview_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notebook_overview_screen_test.cpp)
# The selection a tab change tells.
app_core_test_on_display(notebook_overview_accessibility notebook_overview_screen_test theShownPageIsTold)
