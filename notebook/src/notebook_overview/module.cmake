target_sources(zelvan_notebook_impl PRIVATE
  src/notebook_overview/change_counts.cpp
  src/notebook_overview/overview_command.cpp
  src/notebook_overview/overview_handler.cpp
  src/notebook_overview/overview_helpers.cpp
  src/notebook_overview/overview_input.cpp
  src/notebook_overview/overview_map.cpp
  src/notebook_overview/overview_reduce.cpp
  src/notebook_overview/overview_result.cpp
  src/notebook_overview/overview_texts.cpp)
zelvan_test(notebook_overview_tests
  SOURCES src/notebook_overview/change_counts_test.cpp
          src/notebook_overview/overview_commands_test.cpp
          src/notebook_overview/overview_generation_test.cpp
          src/notebook_overview/overview_map_test.cpp
          src/notebook_overview/overview_texts_test.cpp
  LIBS zelvan_notebook_impl)
