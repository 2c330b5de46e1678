# The direct store: change capture of the synced tables, the signed
# revision log, the row codec and the flush.
target_sources(zelvan_notebook_impl PRIVATE
  src/direct/signature.cpp
  src/direct/formats.cpp
  src/direct/rows.cpp
  src/direct/direct_store.cpp
  src/direct/revision_log.cpp
  src/direct/flush.cpp
  src/direct/ingest.cpp
  src/direct/inbox.cpp
  src/direct/row_scope.cpp
  src/direct/projection.cpp
  src/direct/document_merge.cpp
  src/direct/settle.cpp
  src/direct/conflicts.cpp)
zelvan_test(direct_tests
  SOURCES src/direct/signature_test.cpp
          src/direct/formats_test.cpp
          src/direct/rows_test.cpp
          src/direct/direct_store_test.cpp
          src/direct/revision_log_test.cpp
          src/direct/flush_test.cpp
          src/direct/ingest_test.cpp
          src/direct/inbox_test.cpp
          src/direct/projection_test.cpp
          src/direct/document_merge_test.cpp
          src/direct/settle_test.cpp
          src/direct/conflicts_test.cpp
  LIBS zelvan_notebook_impl)
