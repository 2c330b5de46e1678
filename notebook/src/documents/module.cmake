target_sources(zelvan_notebook_impl PRIVATE
  src/documents/thumbnail_cache.cpp
  src/documents/folders.cpp
  src/documents/documents.cpp
  src/documents/attachments.cpp
  src/documents/thumbnails.cpp
  src/documents/document_command.cpp
  src/documents/capture_sources.cpp)
zelvan_test(documents_tests
  SOURCES src/documents/thumbnail_cache_test.cpp
          src/documents/documents_test.cpp
          src/documents/document_command_test.cpp
          src/documents/attachment_actions_test.cpp
          src/documents/thumbnail_actions_test.cpp
          src/documents/capture_sources_test.cpp
  LIBS zelvan_notebook_impl PkgConfig::IMAGE_LIBS)
