target_sources(quadrel_rudozazirer_impl PRIVATE
  src/separation/audio_files.cpp
  src/separation/gains.cpp
  src/separation/stitcher.cpp
  src/separation/identity_tracker.cpp
  src/separation/separation_model.cpp
  src/separation/separation_jobs.cpp
  src/separation/separation_run.cpp)
zelvan_test(rudozazirer_separation_tests
  SOURCES src/separation/audio_files_test.cpp src/separation/gains_test.cpp src/separation/stitcher_test.cpp
          src/separation/identity_tracker_test.cpp src/separation/separation_test.cpp
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
