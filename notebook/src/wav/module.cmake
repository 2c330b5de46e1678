target_sources(zelvan_notebook_impl PRIVATE
  src/wav/riff_header.cpp
  src/wav/render_import.cpp)
zelvan_test(wav_tests
  SOURCES src/wav/riff_header_test.cpp src/wav/render_import_test.cpp
  LIBS zelvan_notebook_impl)
