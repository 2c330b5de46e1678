target_sources(zelvan_notebook_impl PRIVATE
  src/change_tracking/change_tracking.cpp)
zelvan_test(change_tracking_tests
  SOURCES src/change_tracking/change_tracking_test.cpp
  LIBS zelvan_notebook_impl)
