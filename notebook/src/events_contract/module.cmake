target_sources(zelvan_notebook_impl PRIVATE
  src/events_contract/words.cpp
  src/events_contract/ledger_format.cpp
  src/events_contract/ledger_state.cpp
  src/events_contract/ledger_reading.cpp
  src/events_contract/events_requests.cpp)
zelvan_test(events_contract_tests
  SOURCES
    src/events_contract/ledger_format_test.cpp
    src/events_contract/ledger_state_test.cpp
    src/events_contract/ledger_reading_test.cpp
    src/events_contract/events_requests_test.cpp
  LIBS zelvan_notebook_impl)
