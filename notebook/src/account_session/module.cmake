# The signed-in account session.
target_sources(zelvan_notebook_impl PRIVATE
  src/account_session/session_store.cpp)
zelvan_test(account_session_tests
  SOURCES src/account_session/session_store_test.cpp
  LIBS zelvan_notebook_impl)
