# The road to the engine: the services' change notices and the interfaces
# lower areas share, the backend's calls, the shared waits, failures and
# small values every area uses.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/change_signal.h
  ${CMAKE_CURRENT_LIST_DIR}/byte_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connectivity_bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/root_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cooperative_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retry_after.cpp
  ${CMAKE_CURRENT_LIST_DIR}/medium_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_signals.cpp)


# The road to the engine: bindings, storage worker, backend and scheduler.
include(${CMAKE_CURRENT_LIST_DIR}/engine_access.cmake)

app_core_test(connectivity_bindings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connectivity_bindings_test.cpp)

# Preferences files, cooperative work and model files, playback, and the
# capture coordinator.
zelvan_qt_test(root_files_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/root_files_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(cooperative_work_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cooperative_work_test.cpp LIBS app_core zelvan_fake_notebook_control)
zelvan_qt_test(waits_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/waits_test.cpp LIBS app_core)
app_core_test(retry_after_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_after_test.cpp)
app_core_test(change_notifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/change_notifier_test.cpp)
app_core_test(http_exchange_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_exchange_test.cpp)
app_core_test(model_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_input_test.cpp)
