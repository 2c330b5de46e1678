# The speech-to-text library libzelvan_stt.so beside the program, over the
# speech engine's C functions.
add_library(zelvan_stt_impl STATIC stt_bridge/stt_bridge.cpp)
target_include_directories(zelvan_stt_impl PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/stt_bridge
  ${CMAKE_SOURCE_DIR}/speech_engine/include)
target_link_libraries(zelvan_stt_impl PUBLIC zelvan_core)
set_target_properties(zelvan_stt_impl PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(zelvan_stt SHARED stt_bridge/exports.cpp)
target_link_libraries(zelvan_stt PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zelvan_stt_impl>" quadrel_nemotron)
target_link_options(zelvan_stt PRIVATE ${ZELVAN_NO_UNDEFINED}
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/stt_bridge/exports.map)
set_target_properties(zelvan_stt PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  BUILD_RPATH "\$ORIGIN/../lib"
  INSTALL_RPATH "\$ORIGIN/../lib"
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/stt_bridge/exports.map)

if(ZELVAN_TESTS)
  add_test(NAME stt_library_exports_only_its_functions
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:zelvan_stt> "zelvan_stt_[a-z_]+"
            zelvan_stt_request zelvan_stt_free zelvan_stt_abort zelvan_stt_release)
endif()
# The library's own code over the real engine and its tiny test models.
zelvan_test(stt_bridge_tests
  SOURCES stt_bridge/stt_bridge_test.cpp
  LIBS zelvan_stt_impl speech_runtime_testing zelvan_tiny_speech_models)
