target_sources(zelvan_notebook_impl PRIVATE
  src/command/families.cpp
  src/command/decode.cpp
  src/command/dispatch.cpp
  src/command/budget_ops.cpp)
zelvan_test(command_tests
  SOURCES src/command/decode_test.cpp src/command/dispatch_test.cpp src/command/budget_ops_test.cpp
  LIBS zelvan_notebook_impl)

zelvan_fuzz(command_fuzz SOURCES src/command/command_fuzz.cpp LIBS zelvan_notebook_impl)
