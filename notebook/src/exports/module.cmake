target_sources(zelvan_notebook_impl PRIVATE
  src/exports/export_guard.cpp)
