# Settings and the first run: the settings screen, its sections (recovery
# among them, with the licence page) and the first-run flow.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/onboarding_journey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integrations_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_screen.cpp)

app_core_test(onboarding_journey_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onboarding_journey_test.cpp)
app_core_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
app_core_test(integrations_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/integrations_settings_test.cpp)
app_core_test(settings_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_screen_test.cpp)
app_core_test(recovery_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_settings_test.cpp)
