# The records several features share: a note's, with the labels of its
# capture sources.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note.cpp)

zelvan_qt_test(note_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_test.cpp LIBS app_core)
