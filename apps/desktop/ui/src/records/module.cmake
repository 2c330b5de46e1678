# The records several features share: a note's, with the labels of its
# capture sources, and the places a generated topic or task came from.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_attribution.cpp)

zelvan_qt_test(note_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_test.cpp LIBS app_core)
app_core_test(source_attribution_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_attribution_test.cpp)
