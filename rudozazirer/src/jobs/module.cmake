target_sources(quadrel_rudozazirer_impl PRIVATE
  src/jobs/result_text.cpp
  src/jobs/diarization_jobs.cpp)
zelvan_test(rudozazirer_jobs_tests
  SOURCES src/jobs/result_text_test.cpp src/jobs/diarization_jobs_test.cpp
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
