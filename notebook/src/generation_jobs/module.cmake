target_sources(zelvan_notebook_impl PRIVATE
  src/generation_jobs/generation_command.cpp
  src/generation_jobs/job_view.cpp
  src/generation_jobs/job_listings.cpp
  src/generation_jobs/reconciliation_source.cpp
  src/generation_jobs/generation_handler.cpp
  src/generation_jobs/request_ranges.cpp
  src/generation_jobs/plan_identity.cpp
  src/generation_jobs/answer_checks.cpp
  src/generation_jobs/job_actions.cpp
  src/generation_jobs/replanning.cpp
  src/generation_jobs/begin_job.cpp
  src/generation_jobs/finish_job.cpp)
zelvan_test(generation_jobs_tests
  SOURCES src/generation_jobs/generation_command_test.cpp
          src/generation_jobs/generation_handler_test.cpp
          src/generation_jobs/request_ranges_test.cpp
          src/generation_jobs/plan_identity_test.cpp
  LIBS zelvan_notebook_impl)
