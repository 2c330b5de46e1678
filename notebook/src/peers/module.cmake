target_sources(zelvan_notebook_impl PRIVATE src/peers/peer_scope.cpp)
