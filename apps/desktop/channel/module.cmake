# The method channel library that the host and the user interface link.
add_library(zelvan_desktop_channel STATIC
  channel/src/value.cpp
  channel/src/clock.cpp
  channel/src/reply.cpp
  channel/src/registry.cpp
  channel/src/plugins.cpp)
target_include_directories(zelvan_desktop_channel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelvan_desktop_channel PUBLIC Qt6::Core QCoro6::Core zelvan_core)

zelvan_qt_test(desktop_channel_tests
  SOURCES channel/src/registry_test.cpp
  LIBS zelvan_desktop_channel)
