# The account service: its settings, the browser sign-in and the account controls.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/account_service_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_controls.cpp)

configure_file(${CMAKE_CURRENT_LIST_DIR}/account_service_settings.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/account_service_settings.h @ONLY)
app_core_test(account_browser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_browser_test.cpp)
app_core_test(account_controls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_controls_test.cpp)
