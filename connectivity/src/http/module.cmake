# The library's one HTTP client, on its asynchronous runtime.
target_sources(quadrel_connectivity_impl PRIVATE src/http/http_client.cpp)
zelvan_test(connectivity_http_tests
  SOURCES src/http/http_client_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
