pkg_check_modules(IMAGE_LIBS REQUIRED IMPORTED_TARGET GLOBAL
  libpng16 libjpeg libgif libwebp libwebpdemux libtiff-4 libexif zlib stb)
target_sources(zelvan_notebook_impl PRIVATE
  src/images/image_decode.cpp
  src/images/image_worker.cpp)
target_link_libraries(zelvan_notebook_impl PRIVATE PkgConfig::IMAGE_LIBS)
zelvan_test(images_tests
  SOURCES src/images/image_decode_test.cpp src/images/image_worker_test.cpp
  LIBS zelvan_notebook_impl PkgConfig::IMAGE_LIBS)
