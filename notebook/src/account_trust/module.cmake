# The account trust snapshot and the trust questions it answers.
target_sources(zelvan_notebook_impl PRIVATE src/account_trust/account_trust.cpp)
zelvan_test(account_trust_tests
  SOURCES src/account_trust/account_trust_test.cpp
  LIBS zelvan_notebook_impl)
