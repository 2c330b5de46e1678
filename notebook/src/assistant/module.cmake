# Assistant access: grants with one-time tokens, the tool catalogue and tool
# calls with receipts.
target_sources(zelvan_notebook_impl PRIVATE
  src/assistant/assistant_records.cpp
  src/assistant/catalogue.cpp
  src/assistant/clients.cpp
  src/assistant/assistant_handler.cpp)
zelvan_test(assistant_tests
  SOURCES src/assistant/assistant_records_test.cpp
          src/assistant/assistant_handler_test.cpp
  LIBS zelvan_notebook_impl)
