target_sources(zelvan_notebook_impl PRIVATE
  src/schema/open.cpp)
