# The trust in other devices: the account trust snapshot and the questions
# it answers, the peer roster of the user's decisions, and the revocation
# list of cloud sharing. The snapshot and the roster ask each other.
target_sources(zelvan_notebook_impl PRIVATE
  src/trust/account_trust.cpp
  src/trust/peer_roster.cpp
  src/trust/revocations.cpp)
zelvan_test(trust_tests
  SOURCES src/trust/account_trust_test.cpp
          src/trust/peer_roster_test.cpp
          src/trust/revocations_test.cpp
  LIBS zelvan_notebook_impl)
