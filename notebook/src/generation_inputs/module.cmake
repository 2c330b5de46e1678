target_sources(zelvan_notebook_impl PRIVATE
  src/generation_inputs/image_source.cpp
  src/generation_inputs/image_reader.cpp
  src/generation_inputs/skeleton.cpp
  src/generation_inputs/image_inputs.cpp
  src/generation_inputs/document_inputs.cpp
  src/generation_inputs/image_transfer.cpp)
zelvan_test(generation_inputs_tests
  SOURCES src/generation_inputs/image_reader_test.cpp
          src/generation_inputs/document_inputs_test.cpp
          src/generation_inputs/image_inputs_test.cpp
          src/generation_inputs/image_transfer_test.cpp
  LIBS zelvan_notebook_impl PkgConfig::IMAGE_LIBS)
