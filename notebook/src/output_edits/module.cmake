target_sources(zelvan_notebook_impl PRIVATE
  src/output_edits/output_command.cpp
  src/output_edits/output_handler.cpp)
zelvan_test(output_edits_tests
  SOURCES src/output_edits/output_command_test.cpp
          src/output_edits/output_handler_test.cpp
  LIBS zelvan_notebook_impl)
