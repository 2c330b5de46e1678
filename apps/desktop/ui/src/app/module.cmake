# The program's application object, the controller that makes and wires
# every service, the inert stand-ins it starts from, and the services the
# program puts in their place.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zelvan_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_warnings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_processing.cpp)

zelvan_qt_test(app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zelvan_app_test.cpp
  LIBS app_core zelvan_fake_notebook_control Qt6::DBus)
if(ZELVAN_TESTS)
  target_compile_definitions(app_tests PRIVATE
    ZELVAN_APP_DATA_DIR="${ZELVAN_APP_DATA_DIR}" ZELVAN_APP_LIBRARY="$<TARGET_FILE:app>")
  add_dependencies(app_tests app)
endif()
app_core_test(controller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp)
app_core_test(controller_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_models_test.cpp)
app_core_test(controller_processing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_processing_test.cpp)

# The device's speaker, voice and noise services made by the controller's
# platform, over the real engine and the real library with its tiny models.
app_core_test(device_audio_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_audio_services_test.cpp)
if(ZELVAN_TESTS)
  target_link_libraries(device_audio_services_test PRIVATE rudozazirer_testing)
  target_include_directories(device_audio_services_test PRIVATE ${CMAKE_SOURCE_DIR}/rudozazirer/include)
  target_compile_definitions(device_audio_services_test PRIVATE
    ZELVAN_REAL_RUDOZAZIRER="$<TARGET_FILE:quadrel_rudozazirer>")
  add_dependencies(device_audio_services_test quadrel_rudozazirer)
endif()
