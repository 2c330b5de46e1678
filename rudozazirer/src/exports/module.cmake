if(ZELVAN_TESTS)
  add_test(NAME rudozazirer_exports_only_c_functions
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/src/exports/check_exports.sh $<TARGET_FILE:quadrel_rudozazirer>)
endif()
