# The record channel between two devices of one account.
target_sources(quadrel_connectivity_impl PRIVATE src/records/message.cpp)
zelvan_test(connectivity_records_tests
  SOURCES src/records/message_test.cpp
  LIBS quadrel_connectivity_impl)
