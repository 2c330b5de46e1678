target_sources(zelvan_notebook_impl PRIVATE
  src/summary_synthesis/synthesis_plan.cpp
  src/summary_synthesis/summary_stage.cpp)
zelvan_test(summary_synthesis_tests
  SOURCES src/summary_synthesis/synthesis_plan_test.cpp
          src/summary_synthesis/summary_stage_test.cpp
  LIBS zelvan_notebook_impl)
