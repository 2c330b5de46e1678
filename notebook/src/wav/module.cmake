target_sources(zelvan_notebook_impl PRIVATE src/wav/riff_header.cpp)
zelvan_test(wav_tests
  SOURCES src/wav/riff_header_test.cpp
  LIBS zelvan_notebook_impl)
