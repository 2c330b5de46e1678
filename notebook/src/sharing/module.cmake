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
# Shared media: the audio and attachments of shared notes and notebooks,
# listed and served by the owner's device and received, verified, stored
# and read on the recipient's.
target_sources(zelvan_notebook_impl PRIVATE
  src/sharing/media_sources.cpp
  src/sharing/media_store.cpp
  src/sharing/owner_media.cpp
  src/sharing/media_transfer.cpp
  src/sharing/received_media.cpp)
zelvan_test(shared_media_tests
  SOURCES src/sharing/media_sources_test.cpp
          src/sharing/media_transfer_test.cpp
          src/sharing/owner_media_test.cpp
          src/sharing/received_media_test.cpp
          src/sharing/media_exchange_test.cpp
          src/sharing/media_commands_test.cpp
  LIBS zelvan_notebook_impl)
