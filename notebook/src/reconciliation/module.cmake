target_sources(zelvan_notebook_impl PRIVATE src/reconciliation/reconciliation_plan.cpp)
zelvan_test(reconciliation_tests
  SOURCES src/reconciliation/reconciliation_plan_test.cpp
  LIBS zelvan_notebook_impl)
