target_sources(zelvan_notebook_impl PRIVATE
  src/audio_tracks/track.cpp
  src/audio_tracks/voice.cpp
  src/audio_tracks/audio_command.cpp
  src/audio_tracks/track_store.cpp
  src/audio_tracks/denoise_job.cpp
  src/audio_tracks/audio_actions.cpp
  src/audio_tracks/voice_jobs.cpp)
zelvan_test(audio_tracks_tests
  SOURCES src/audio_tracks/track_test.cpp src/audio_tracks/voice_test.cpp
          src/audio_tracks/audio_command_test.cpp src/audio_tracks/track_store_test.cpp
          src/audio_tracks/audio_actions_test.cpp src/audio_tracks/voice_jobs_test.cpp
  LIBS zelvan_notebook_impl)
