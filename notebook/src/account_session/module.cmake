# The signed-in account session and the drop of its cloud credentials.
target_sources(zelvan_notebook_impl PRIVATE
  src/account_session/session_store.cpp
  src/account_session/cloud_credentials.cpp)
zelvan_test(account_session_tests
  SOURCES src/account_session/session_store_test.cpp
  LIBS zelvan_notebook_impl)
