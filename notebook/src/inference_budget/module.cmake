target_sources(zelvan_notebook_impl PRIVATE
  src/inference_budget/budget_json.cpp)
zelvan_test(inference_budget_tests
  SOURCES
    src/inference_budget/budget_json_test.cpp
  LIBS zelvan_notebook_impl)
