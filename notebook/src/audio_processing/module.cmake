pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET GLOBAL speexdsp)
target_sources(zelvan_notebook_impl PRIVATE
  src/audio_processing/wav_header.cpp
  src/audio_processing/wav_resample.cpp
  src/audio_processing/denoiser.cpp)
target_link_libraries(zelvan_notebook_impl PRIVATE PkgConfig::SPEEXDSP)
zelvan_test(audio_processing_tests
  SOURCES src/audio_processing/wav_resample_test.cpp src/audio_processing/denoiser_test.cpp
  LIBS zelvan_notebook_impl)
