# The connectivity client: the state of a transport handle, its command
# handlers and its poll answer.
target_sources(quadrel_connectivity_impl PRIVATE src/failure.cpp src/client.cpp src/account.cpp src/account_rendezvous.cpp
  src/account_connectivity.cpp src/client_login.cpp)
zelvan_test(connectivity_client_tests
  SOURCES src/client_test.cpp
  LIBS quadrel_connectivity_impl)
zelvan_test(connectivity_account_tests
  SOURCES src/account_test.cpp src/account_rendezvous_test.cpp src/client_login_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
