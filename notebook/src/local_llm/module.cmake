target_sources(zelvan_notebook_impl PRIVATE
  src/local_llm/part_gate.cpp
  src/local_llm/prompt.cpp)
zelvan_test(local_llm_tests
  SOURCES
    src/local_llm/part_gate_test.cpp
    src/local_llm/prompt_test.cpp
  LIBS zelvan_notebook_impl)
