# Shared media: the audio and attachments of shared notes and notebooks,
# listed and served by the owner's device and received, verified, stored
# and read on the recipient's.
target_sources(zelvan_notebook_impl PRIVATE
  src/shared_media/media_sources.cpp
  src/shared_media/media_store.cpp
  src/shared_media/owner_media.cpp
  src/shared_media/media_transfer.cpp
  src/shared_media/received_media.cpp)
zelvan_test(shared_media_tests
  SOURCES src/shared_media/media_sources_test.cpp
          src/shared_media/media_transfer_test.cpp
          src/shared_media/owner_media_test.cpp
          src/shared_media/received_media_test.cpp
          src/shared_media/media_exchange_test.cpp
          src/shared_media/media_commands_test.cpp
  LIBS zelvan_notebook_impl)
