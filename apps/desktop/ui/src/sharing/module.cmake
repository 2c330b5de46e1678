# Sharing with other accounts: memberships, the sharing screen and shared media.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sharing_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sharing_memberships.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sharing_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_media_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_library_screen.cpp)

app_core_test(sharing_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_client_test.cpp)
app_core_test(sharing_memberships_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_memberships_test.cpp)
app_core_test(sharing_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_screen_test.cpp)
app_core_test(sharing_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharing_engine_test.cpp)
app_core_test(shared_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_media_test.cpp)
app_core_test(shared_media_card_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_media_card_test.cpp)
app_core_test(shared_library_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_library_screen_test.cpp)
app_core_test(shared_library_screen_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_library_screen_engine_test.cpp)
app_core_test(shared_media_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_media_engine_test.cpp)
