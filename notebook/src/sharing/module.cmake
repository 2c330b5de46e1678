# Sharing: shares of notes and notebooks with another account, their grants
# and the records and commands that travel between the two accounts.
target_sources(zelvan_notebook_impl PRIVATE
  src/sharing/sharing_records.cpp
  src/sharing/sharing_store.cpp
  src/sharing/sharing_command.cpp
  src/sharing/shared_library.cpp
  src/sharing/shared_transfer.cpp
  src/sharing/shared_documents.cpp)
zelvan_test(sharing_tests
  SOURCES src/sharing/sharing_records_test.cpp
          src/sharing/sharing_command_test.cpp
          src/sharing/shared_library_test.cpp
          src/sharing/shared_transfer_test.cpp
          src/sharing/sharing_engine_test.cpp
          src/sharing/shared_documents_test.cpp
          src/sharing/shared_exchange_test.cpp
  LIBS zelvan_notebook_impl)
