target_sources(zelvan_notebook_impl PRIVATE
  src/note_delta/output_schemas.cpp
  src/note_delta/excerpts.cpp
  src/note_delta/answers.cpp
  src/note_delta/evidence.cpp
  src/note_delta/explicit_fields.cpp
  src/note_delta/requests.cpp)
zelvan_test(note_delta_tests
  SOURCES src/note_delta/excerpts_test.cpp
          src/note_delta/answers_test.cpp
          src/note_delta/evidence_test.cpp
          src/note_delta/requests_test.cpp
  LIBS zelvan_notebook_impl)
target_sources(zelvan_notebook_impl PRIVATE src/note_delta/draft_answers.cpp)
zelvan_test(draft_answers_tests
  SOURCES src/note_delta/draft_answers_test.cpp
  LIBS zelvan_notebook_impl)
