target_sources(zelvan_notebook_impl PRIVATE src/recording_controls/recording_controls.cpp)
zelvan_test(recording_controls_tests
  SOURCES src/recording_controls/recording_controls_test.cpp
  LIBS zelvan_notebook_impl)
