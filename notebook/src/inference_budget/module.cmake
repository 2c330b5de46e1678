target_sources(zelvan_notebook_impl PRIVATE
  src/inference_budget/budget_json.cpp
  src/inference_budget/budget_ops.cpp)
zelvan_test(inference_budget_tests
  SOURCES
    src/inference_budget/budget_json_test.cpp
    src/inference_budget/budget_ops_test.cpp
  LIBS zelvan_notebook_impl)
