target_sources(zelvan_notebook_impl PRIVATE
  src/speakers/speaker_choice.cpp
  src/speakers/speaker_command.cpp
  src/speakers/speaker_records.cpp
  src/speakers/speakers.cpp)
zelvan_test(speakers_tests
  SOURCES
    src/speakers/speaker_choice_test.cpp
    src/speakers/speaker_command_test.cpp
    src/speakers/speaker_records_test.cpp
    src/speakers/speakers_test.cpp
  LIBS zelvan_notebook_impl)
