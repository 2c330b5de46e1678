# Translations: the service, its widgets and live translation.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/content_languages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translation_widgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_translation.cpp)

app_core_test(translation_widgets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/translation_widgets_test.cpp)
app_core_test(translations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/translations_test.cpp)
app_core_test(live_translation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_translation_test.cpp)
