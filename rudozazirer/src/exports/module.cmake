# Its cases number the job handles of a library loaded afresh.
zelvan_test(rudozazirer_exports_tests ISOLATED
  SOURCES src/exports/exports_test.cpp
  LIBS quadrel_rudozazirer rudozazirer_testing)
if(ZELVAN_TESTS)
  target_include_directories(rudozazirer_exports_tests PRIVATE include)
  add_test(NAME rudozazirer_exports_only_c_functions
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:quadrel_rudozazirer> "quadrel_[a-z0-9_]+"
            quadrel_rudozazirer_begin quadrel_rudozazirer_progress quadrel_rudozazirer_cancel
            quadrel_rudozazirer_end quadrel_rudozazirer_process quadrel_rudozazirer_process_nemotron
            quadrel_voice_embedding_create quadrel_voice_embedding_compute quadrel_voice_embedding_destroy
            quadrel_text_embedding_begin quadrel_text_embedding_cancelled quadrel_text_embedding_cancel
            quadrel_text_embedding_process quadrel_text_embedding_prepared_done quadrel_text_embedding_finish
            quadrel_separation_begin quadrel_separation_process_v2 quadrel_separation_progress
            quadrel_separation_cancel quadrel_separation_end quadrel_separation_process
            # the three free functions are one function under three names
            --one-function quadrel_rudozazirer_free quadrel_separation_free quadrel_text_embedding_free)
endif()
