# The processing channels of a transport.
target_sources(quadrel_connectivity_impl PRIVATE src/jobs/job_channels.cpp)
