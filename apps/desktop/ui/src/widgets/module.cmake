# Shared controls and the look: controls, the label cut after a number of
# lines, the scroll bar that keeps its picture, the guarded dialogs, the text
# editor dialog, the dialog that closes with the text of its save, the page
# stack, the input policy, icons, the
# theme, its switch and the stored appearance, and the workspace's message
# line.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accessible_roles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendar_accessible.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_accessible.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elided_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fitted_scroll_area.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_scroll_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guarded_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/note_text_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reading_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/row_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scroll_area_accessible.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_appearance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/theme_switch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appearance_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace_message.cpp)

zelvan_qt_test(appearance_settings_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/appearance_settings_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(workspace_message_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/workspace_message_test.cpp LIBS app_core)
app_core_test(calendar_accessible_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/calendar_accessible_test.cpp)
app_core_test(controls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp)
app_core_test(elided_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/elided_text_test.cpp)
app_core_test(note_text_editor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_text_editor_test.cpp)
app_core_test(input_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_policy_test.cpp)
app_core_test_on_display(input_policy_accessibility input_policy_test theBusHearsEachFocusOnce eachChosenMenuEntryIsTold
                         aKeyThatMovesTheFocusIsToldAtOnce aClosedDialogGivesTheKeyboardBack)
app_core_test(reading_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_order_test.cpp)
app_core_test(scroll_area_accessible_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scroll_area_accessible_test.cpp)
app_core_test(kept_scroll_bar_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kept_scroll_bar_test.cpp)
app_core_test(page_stack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_stack_test.cpp)
app_core_test(accessible_roles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/accessible_roles_test.cpp)

# The look: theme, appearance, the appearance switch, messages and the
# workspace frame.
zelvan_qt_test(theme_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp LIBS app_core)
if(ZELVAN_TESTS)
  add_dependencies(theme_tests app_assets)
  target_compile_definitions(theme_tests PRIVATE ZELVAN_APP_DATA_DIR="${ZELVAN_APP_DATA_DIR}")
endif()
zelvan_qt_test(theme_switch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/theme_switch_test.cpp LIBS app_core zelvan_fake_notebook_control)

# The desktop's preferred brightness from a portal on the test session's bus.
zelvan_qt_test(system_appearance_session_tests SESSION SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_appearance_session_test.cpp
  LIBS app_core Qt6::DBus)
