target_sources(zelvan_notebook_impl PRIVATE
  src/desktop_jobs/attachment_jobs.cpp
  src/desktop_jobs/desktop_job_command.cpp
  src/desktop_jobs/desktop_jobs.cpp
  src/desktop_jobs/inputs.cpp
  src/desktop_jobs/job_store.cpp)
zelvan_test(desktop_jobs_tests
  SOURCES
    src/desktop_jobs/records_test.cpp
    src/desktop_jobs/desktop_jobs_test.cpp
    src/desktop_jobs/attachment_jobs_test.cpp
  LIBS zelvan_notebook_impl)
