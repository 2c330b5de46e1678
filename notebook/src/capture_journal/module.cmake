target_sources(zelvan_notebook_impl PRIVATE
  src/capture_journal/journal_records.cpp
  src/capture_journal/capture_journal.cpp
  src/capture_journal/capture_sources.cpp
  src/capture_journal/live_capture.cpp)
zelvan_test(capture_journal_tests
  SOURCES src/capture_journal/journal_records_test.cpp
          src/capture_journal/capture_journal_test.cpp
          src/capture_journal/crash_test.cpp
          src/capture_journal/live_capture_test.cpp
          src/capture_journal/capture_sources_test.cpp
  LIBS zelvan_notebook_impl)
