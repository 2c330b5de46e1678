target_sources(zelvan_notebook_impl PRIVATE
  src/recordings/notes.cpp
  src/recordings/journal_records.cpp
  src/recordings/capture_journal.cpp
  src/recordings/live_capture.cpp)
zelvan_test(recordings_tests
  SOURCES src/recordings/notes_test.cpp
          src/recordings/damaged_notes_test.cpp
          src/recordings/journal_records_test.cpp
          src/recordings/capture_journal_test.cpp
          src/recordings/crash_test.cpp
          src/recordings/live_capture_test.cpp
  LIBS zelvan_notebook_impl)
