target_sources(zelvan_notebook_impl PRIVATE
  src/notebooks/folders.cpp)
