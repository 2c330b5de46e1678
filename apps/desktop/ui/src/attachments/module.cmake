# Attachments: files, drops and the clipboard becoming attachments, and the file dialogs.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/attachment_extraction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_acquisition.cpp)

zelvan_qt_test(attachment_extraction_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/attachment_extraction_test.cpp LIBS app_core zelvan_fake_notebook_control)
app_core_test(desktop_attachments_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_attachments_engine_test.cpp)

# Attachments from the file dialog, a drop or the clipboard; the mind-map,
# overview map and task clients.
app_core_test(attachment_acquisition_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/attachment_acquisition_test.cpp)

# The desktop's file dialogs and the folder they start in.
app_core_test(file_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_dialogs_test.cpp)
