target_sources(zelvan_notebook_impl PRIVATE
  src/attachments/attachment_text.cpp
  src/attachments/extraction_command.cpp
  src/attachments/extraction.cpp)
zelvan_test(attachments_tests
  SOURCES src/attachments/extraction_test.cpp
  LIBS zelvan_notebook_impl)
