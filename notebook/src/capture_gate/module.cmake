target_sources(zelvan_notebook_impl PRIVATE src/capture_gate/capture_gate.cpp)
zelvan_test(capture_gate_tests
  SOURCES src/capture_gate/capture_gate_test.cpp
  LIBS zelvan_notebook_impl)
