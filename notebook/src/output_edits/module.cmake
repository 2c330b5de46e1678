target_sources(zelvan_notebook_impl PRIVATE
  src/output_edits/output_command.cpp)
zelvan_test(output_edits_tests
  SOURCES src/output_edits/output_command_test.cpp
  LIBS zelvan_notebook_impl)
