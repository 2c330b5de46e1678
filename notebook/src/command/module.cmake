target_sources(zelvan_notebook_impl PRIVATE
  src/command/families.cpp
  src/command/decode.cpp
  src/command/dispatch.cpp)
zelvan_test(command_tests
  SOURCES src/command/decode_test.cpp src/command/dispatch_test.cpp
  LIBS zelvan_notebook_impl)

if(ZELVAN_FUZZ)
  add_executable(command_fuzz src/command/command_fuzz.cpp)
  target_compile_options(command_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(command_fuzz PRIVATE zelvan_notebook_impl)
  target_link_options(command_fuzz PRIVATE -fsanitize=fuzzer)
endif()
