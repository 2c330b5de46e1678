target_sources(zelvan_notebook_impl PRIVATE
  src/summary_synthesis/synthesis_plan.cpp)
zelvan_test(summary_synthesis_tests
  SOURCES src/summary_synthesis/synthesis_plan_test.cpp
  LIBS zelvan_notebook_impl)
