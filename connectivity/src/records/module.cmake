# The record channel between two devices of one account: its messages, the
# pull, the exchange and the hand-over of cloud links.
target_sources(quadrel_connectivity_impl PRIVATE src/records/message.cpp src/records/channel.cpp
  src/records/exchange.cpp src/records/cloud_control.cpp)
zelvan_test(connectivity_records_tests
  SOURCES src/records/message_test.cpp src/records/exchange_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
