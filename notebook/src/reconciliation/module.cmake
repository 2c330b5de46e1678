target_sources(zelvan_notebook_impl PRIVATE
  src/reconciliation/reconciliation_plan.cpp
  src/reconciliation/reconciliation_state.cpp
  src/reconciliation/plan_view.cpp
  src/reconciliation/step_question.cpp
  src/reconciliation/step_answer.cpp
  src/reconciliation/plan_notes.cpp)
zelvan_test(reconciliation_tests
  SOURCES src/reconciliation/reconciliation_plan_test.cpp
          src/reconciliation/reconciliation_state_test.cpp
          src/reconciliation/plan_view_test.cpp
          src/reconciliation/steps_test.cpp
          src/reconciliation/plan_notes_test.cpp
  LIBS zelvan_notebook_impl)
