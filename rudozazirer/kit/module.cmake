target_sources(quadrel_rudozazirer_impl PRIVATE
  kit/fbank.cpp
  kit/onnx_session.cpp
  kit/speaker_embedding_extractor.cpp)

# The fixtures of the library's tests and benchmarks.
add_library(rudozazirer_testing STATIC EXCLUDE_FROM_ALL testing/fixtures.cpp)
target_include_directories(rudozazirer_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rudozazirer_testing PUBLIC zelvan_onnx_testing)

zelvan_test(rudozazirer_kit_tests
  SOURCES kit/fbank_test.cpp kit/speaker_embedding_extractor_test.cpp ${RUDOZAZIRER_LSAN}
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
