target_sources(zelvan_notebook_impl PRIVATE src/settings/notes_model.cpp)
