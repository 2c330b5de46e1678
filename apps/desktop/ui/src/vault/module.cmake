# The notebook's keys in the keyring.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vault_access.cpp)


app_core_test(vault_access_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_access_test.cpp)
app_core_test(keyring_session_test SESSION SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyring_session_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(keyring_session_test PRIVATE Qt6::DBus zelvan_fake_chat_server)
endif()
