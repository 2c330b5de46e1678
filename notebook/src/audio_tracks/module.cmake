target_sources(zelvan_notebook_impl PRIVATE
  src/audio_tracks/track.cpp
  src/audio_tracks/voice.cpp
  src/audio_tracks/audio_command.cpp
  src/audio_tracks/track_store.cpp
  src/audio_tracks/denoise_job.cpp
  src/audio_tracks/audio_actions.cpp
  src/audio_tracks/voice_jobs.cpp
  src/audio_tracks/audio_reader.cpp
  src/audio_tracks/wav_job.cpp
  src/audio_tracks/riff_header.cpp
  src/audio_tracks/render_import.cpp)
zelvan_test(audio_tracks_tests
  SOURCES src/audio_tracks/track_test.cpp src/audio_tracks/voice_test.cpp
          src/audio_tracks/audio_command_test.cpp src/audio_tracks/track_store_test.cpp
          src/audio_tracks/audio_actions_test.cpp src/audio_tracks/voice_jobs_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(audio_reader_tests
  SOURCES src/audio_tracks/audio_reader_test.cpp src/audio_tracks/wav_job_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(wav_tests
  SOURCES src/audio_tracks/riff_header_test.cpp src/audio_tracks/render_import_test.cpp
  LIBS zelvan_notebook_impl)
