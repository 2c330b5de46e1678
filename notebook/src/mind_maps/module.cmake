target_sources(zelvan_notebook_impl PRIVATE
  src/mind_maps/map_store.cpp)
zelvan_test(mind_maps_tests
  SOURCES src/mind_maps/map_store_test.cpp
  LIBS zelvan_notebook_impl)
