zelvan_test(record_golden_tests
  SOURCES src/record_goldens/record_golden_test.cpp
  LIBS zelvan_notebook_impl)
if(ZELVAN_TESTS)
  target_compile_definitions(record_golden_tests PRIVATE
    ZELVAN_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/record_goldens/testing")
endif()
