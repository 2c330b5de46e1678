target_sources(zelvan_notebook_impl PRIVATE
  src/mind_maps/map_store.cpp
  src/mind_maps/map_command.cpp
  src/mind_maps/map_import.cpp
  src/mind_maps/map_sources.cpp
  src/mind_maps/map_actions.cpp)
zelvan_test(mind_maps_tests
  SOURCES src/mind_maps/map_store_test.cpp
          src/mind_maps/map_command_test.cpp
          src/mind_maps/map_import_test.cpp
          src/mind_maps/map_actions_test.cpp
          src/mind_maps/map_sources_test.cpp
  LIBS zelvan_notebook_impl)
