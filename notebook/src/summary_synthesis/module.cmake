target_sources(zelvan_notebook_impl PRIVATE
  src/summary_synthesis/synthesis_plan.cpp
  src/summary_synthesis/summary_stage.cpp
  src/summary_synthesis/events_summary.cpp)
zelvan_test(summary_synthesis_tests
  SOURCES src/summary_synthesis/synthesis_plan_test.cpp
          src/summary_synthesis/summary_stage_test.cpp
          src/summary_synthesis/events_summary_test.cpp
  LIBS zelvan_notebook_impl)
