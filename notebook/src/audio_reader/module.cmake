target_sources(zelvan_notebook_impl PRIVATE
  src/audio_reader/audio_reader.cpp
  src/audio_reader/wav_job.cpp)
zelvan_test(audio_reader_tests
  SOURCES src/audio_reader/audio_reader_test.cpp src/audio_reader/wav_job_test.cpp
  LIBS zelvan_notebook_impl)
