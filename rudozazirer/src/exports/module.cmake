zelvan_test(rudozazirer_exports_tests
  SOURCES src/exports/exports_test.cpp ${RUDOZAZIRER_LSAN}
  LIBS quadrel_rudozazirer rudozazirer_testing)
if(ZELVAN_TESTS)
  target_include_directories(rudozazirer_exports_tests PRIVATE include)
  add_test(NAME rudozazirer_exports_only_c_functions
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/src/exports/check_exports.sh $<TARGET_FILE:quadrel_rudozazirer>)
endif()
