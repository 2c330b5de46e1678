# The processing channels of a transport.
target_sources(quadrel_connectivity_impl PRIVATE src/jobs/job_channels.cpp)
zelvan_test(connectivity_jobs_tests
  SOURCES src/jobs/job_channels_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
