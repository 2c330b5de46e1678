target_sources(zelvan_notebook_impl PRIVATE src/sync/sync_head.cpp)
