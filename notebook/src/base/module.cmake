target_sources(zelvan_notebook_impl PRIVATE
  src/base/engine_error.cpp)
