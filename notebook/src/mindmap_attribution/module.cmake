target_sources(zelvan_notebook_impl PRIVATE src/mindmap_attribution/attribution.cpp)
zelvan_test(mindmap_attribution_tests
  SOURCES src/mindmap_attribution/attribution_test.cpp
  LIBS zelvan_notebook_impl)
