target_sources(zelvan_notebook_impl PRIVATE
  src/notebooks/notebook_command.cpp)
zelvan_test(notebooks_tests
  SOURCES src/notebooks/notebook_command_test.cpp
  LIBS zelvan_notebook_impl)
