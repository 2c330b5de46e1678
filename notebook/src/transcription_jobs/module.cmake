target_sources(zelvan_notebook_impl PRIVATE
  src/transcription_jobs/incoming_segment.cpp
  src/transcription_jobs/largest_entry.cpp)
zelvan_test(transcription_jobs_tests
  SOURCES src/transcription_jobs/largest_entry_test.cpp
  LIBS zelvan_notebook_impl)
