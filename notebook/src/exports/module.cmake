target_sources(zelvan_notebook_impl PRIVATE
  src/exports/export_guard.cpp
  src/exports/export_records.cpp
  src/exports/export_history.cpp
  src/exports/text_output.cpp
  src/exports/render.cpp
  src/exports/content_walk.cpp
  src/exports/chunked_text.cpp
  src/exports/export_command.cpp)
zelvan_test(exports_tests
  SOURCES
    src/exports/export_records_test.cpp
    src/exports/export_history_test.cpp
    src/exports/render_test.cpp
    src/exports/content_walk_test.cpp
    src/exports/chunked_text_test.cpp
    src/exports/export_command_test.cpp
  LIBS zelvan_notebook_impl)
