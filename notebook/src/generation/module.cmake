target_sources(zelvan_notebook_impl PRIVATE
  src/generation/note_content.cpp
  src/generation/segments.cpp
  src/generation/notes_validation.cpp
  src/generation/job_records/job_records.cpp
  src/generation/job_records/attempt_answers.cpp
  src/generation/job_records/request_inputs.cpp
  src/generation/job_records/request_sources.cpp
  src/generation/note_text/text_records.cpp
  src/generation/note_text/text_requests.cpp
  src/generation/note_text/passage_input.cpp
  src/generation/note_delta/excerpts.cpp
  src/generation/note_delta/answers.cpp
  src/generation/note_delta/evidence.cpp
  src/generation/note_delta/explicit_fields.cpp
  src/generation/note_delta/requests.cpp
  src/generation/note_delta/draft_answers.cpp
  src/generation/focused_extraction/focused_extraction.cpp
  src/generation/summary_synthesis/plan_ranges.cpp
  src/generation/summary_synthesis/synthesis_plan.cpp
  src/generation/summary_synthesis/summary_stage.cpp
  src/generation/summary_synthesis/events_notes.cpp
  src/generation/summary_synthesis/events_summary.cpp)
zelvan_test(generation_tests
  SOURCES src/generation/note_content_test.cpp
          src/generation/segments_test.cpp
          src/generation/notes_validation_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(job_records_tests
  SOURCES src/generation/job_records/job_records_test.cpp
          src/generation/job_records/attempt_answers_test.cpp
          src/generation/job_records/request_inputs_test.cpp
          src/generation/job_records/request_sources_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(note_text_tests
  SOURCES src/generation/note_text/text_records_test.cpp
          src/generation/note_text/text_requests_test.cpp
          src/generation/note_text/passage_input_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(note_delta_tests
  SOURCES src/generation/note_delta/excerpts_test.cpp
          src/generation/note_delta/answers_test.cpp
          src/generation/note_delta/evidence_test.cpp
          src/generation/note_delta/requests_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(draft_answers_tests
  SOURCES src/generation/note_delta/draft_answers_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(focused_extraction_tests
  SOURCES src/generation/focused_extraction/focused_extraction_test.cpp
  LIBS zelvan_notebook_impl)
zelvan_test(summary_synthesis_tests
  SOURCES src/generation/summary_synthesis/plan_ranges_test.cpp
          src/generation/summary_synthesis/synthesis_plan_test.cpp
          src/generation/summary_synthesis/summary_stage_test.cpp
          src/generation/summary_synthesis/events_notes_test.cpp
          src/generation/summary_synthesis/events_summary_test.cpp
  LIBS zelvan_notebook_impl)
target_sources(zelvan_notebook_impl PRIVATE
  src/generation/reconciliation/reconciliation_plan.cpp
  src/generation/reconciliation/reconciliation_state.cpp
  src/generation/reconciliation/plan_view.cpp
  src/generation/reconciliation/step_question.cpp
  src/generation/reconciliation/step_answer.cpp
  src/generation/reconciliation/plan_notes.cpp)
zelvan_test(reconciliation_tests
  SOURCES src/generation/reconciliation/reconciliation_plan_test.cpp
          src/generation/reconciliation/reconciliation_state_test.cpp
          src/generation/reconciliation/plan_view_test.cpp
          src/generation/reconciliation/steps_test.cpp
          src/generation/reconciliation/plan_notes_test.cpp
  LIBS zelvan_notebook_impl)
target_sources(zelvan_notebook_impl PRIVATE
  src/generation/reconcile_pass/batch_text.cpp
  src/generation/reconcile_pass/repack.cpp
  src/generation/reconcile_pass/groups.cpp
  src/generation/reconcile_pass/ledger_pass.cpp)
zelvan_test(reconcile_pass_tests
  SOURCES src/generation/reconcile_pass/batch_text_test.cpp
          src/generation/reconcile_pass/repack_test.cpp
          src/generation/reconcile_pass/groups_test.cpp
          src/generation/reconcile_pass/ledger_pass_test.cpp
  LIBS zelvan_notebook_impl)
target_sources(zelvan_notebook_impl PRIVATE src/generation/task_requirements/task_requirements.cpp)
zelvan_test(task_requirements_tests
  SOURCES src/generation/task_requirements/task_requirements_test.cpp
  LIBS zelvan_notebook_impl)
