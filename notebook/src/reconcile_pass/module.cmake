target_sources(zelvan_notebook_impl PRIVATE
  src/reconcile_pass/batch_text.cpp
  src/reconcile_pass/repack.cpp
  src/reconcile_pass/groups.cpp
  src/reconcile_pass/ledger_pass.cpp)
zelvan_test(reconcile_pass_tests
  SOURCES src/reconcile_pass/batch_text_test.cpp
          src/reconcile_pass/repack_test.cpp
          src/reconcile_pass/groups_test.cpp
          src/reconcile_pass/ledger_pass_test.cpp
  LIBS zelvan_notebook_impl)
