target_sources(zelvan_notebook_impl PRIVATE
  src/transcription_jobs/incoming_segment.cpp
  src/transcription_jobs/job_gate.cpp
  src/transcription_jobs/job_store.cpp
  src/transcription_jobs/largest_entry.cpp
  src/transcription_jobs/peer_trust.cpp
  src/transcription_jobs/prepared_audio.cpp
  src/transcription_jobs/records.cpp
  src/transcription_jobs/transcript_revision.cpp
  src/transcription_jobs/transcription_command.cpp
  src/transcription_jobs/transcription_jobs.cpp)
zelvan_test(transcription_jobs_tests
  SOURCES
    src/transcription_jobs/largest_entry_test.cpp
    src/transcription_jobs/prepared_audio_test.cpp
    src/transcription_jobs/records_test.cpp
    src/transcription_jobs/transcription_command_test.cpp
    src/transcription_jobs/transcription_jobs_test.cpp
  LIBS zelvan_notebook_impl)
