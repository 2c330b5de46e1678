/*
 * Runs apply_plan_to_notes over a job of two parts whose candidates and sources are numbered
 * across both parts. The tests build the state from the job, pass a copy of its output texts with
 * a hand-written plan, and read the edited texts back as JSON. They check the marks and the
 * record, removals and merges, outlines, and refusals that must leave the texts as they were.
 * Plans name candidates by number alone, so the entries of two_parts and the numbers in the plans
 * have to change together.
 */
#include "generation/reconciliation/plan_notes.h"

#include <gtest/gtest.h>

#include "generation/note_content.h"
#include "generation/reconciliation/testing/reconciliation_fixture.h"
#include "json/testing/json_text.h"

namespace zelvan::reconciliation {
namespace {

using core::json::Value;
using core::json::testing::with_nested_member;
using testing::json;
using testing::Job;

// Part 0: actions send, call, mail (0-2), decision d0 (3), question q0 (4);
// part 1: action resend (5), decision d1 (6). Sources: "a" of part 0, "b" of part 1.
Job two_parts() {
  // d0 cites "c", which is no source of the job, and d1 cites "b" before "a". A merge can
  // therefore show both where foreign evidence lands and that d1's own order is kept.
  return Job({{"",
               {{"a", "x"}},
               R"({"title":"one","actions":[{"task":"send","evidence":["a"],"source_chunk_hashes":["h0"]},)"
               R"({"task":"call","evidence":["a"]},{"task":"mail"}],"decisions":[{"text":"d0","evidence":["c"]}],)"
               R"("questions":[{"text":"q0"}]})"},
              {"",
               {{"b", "y"}},
               R"({"title":"two","actions":[{"task":"resend"}],"decisions":[{"text":"d1","evidence":["b","a"]}]})"}});
}

Value notes_value(const std::string& text) { return json(text); }

// Actions are told by their "task", decisions, questions and outline children by their "text". An
// entry must have one of the two, because the second lookup is dereferenced without a check.
std::vector<std::string> texts(const std::vector<Value>& entries) {
  std::vector<std::string> list;
  for (const Value& entry : entries) list.push_back(entry.find("task") ? entry.find("task")->as_string() : entry.find("text")->as_string());
  return list;
}

TEST(ReconciliationNotes, AnEmptyPlanMarksEveryEntry) {
  const Job job = two_parts();
  const auto state = job.build();
  ASSERT_TRUE(state);
  // The texts are edited in place, so the test works on a copy and job.outputs keeps the raw
  // notes.
  std::vector<std::string> notes = job.outputs;
  ASSERT_TRUE(apply_plan_to_notes(*state, {state->snapshot, {}}, notes));
  const Value first = notes_value(notes[0]);
  const Value second = notes_value(notes[1]);
  const Value mark = Value(core::json::Array{Value(state->snapshot), Value(0)});
  // "owner" and "due_date" are missing in the input but expected as null, so an entry comes back
  // in the full written form of a draft action. Its existing "h0" is kept.
  EXPECT_EQ(first.find("actions")->as_array()[0],
            json(R"({"task":"send","owner":null,"due_date":null,"evidence":["a"],"semantic_candidate":[")" +
                 state->snapshot + R"(",0],"source_chunk_hashes":["h0"]})"));
  // Nothing was merged into this entry and it had no "source_chunk_hashes", so the key must stay
  // absent instead of appearing as an empty list.
  EXPECT_EQ(first.find("actions")->as_array()[1],
            json(R"({"task":"call","owner":null,"due_date":null,"evidence":["a"],"semantic_candidate":[")" +
                 state->snapshot + R"(",1]})"));
  // The number counts over the whole job: five candidates of part 0 and one action of part 1 come
  // first, so the first decision of part 1 is 6.
  EXPECT_EQ(*second.find("decisions")->as_array()[0].find("semantic_candidate"),
            Value(core::json::Array{Value(state->snapshot), Value(6)}));

  // The record sits in the first notes alone.
  EXPECT_EQ(second.find("semantic_reconciliation"), nullptr);
  const Value* record = first.find("semantic_reconciliation");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*record->find("version"), Value(1));
  // The digest is taken over the compact text, not over the value form stored under "plan", whose
  // members stand in another order.
  EXPECT_EQ(*record->find("hash"), Value(plan_digest({state->snapshot, {}})));
  EXPECT_EQ(*record->find("plan"), json(R"({"operations":[],"snapshot":")" + state->snapshot + "\"}"));
  const Value& references = *record->find("references");
  EXPECT_EQ(*references.find("job_id"), Value("00000000-0000-0000-0000-0000000000ee"));
  EXPECT_EQ(*references.find("attempts"), json(R"(["00000000-0000-0000-0000-000000000001",)"
                                               R"("00000000-0000-0000-0000-000000000002"])"));
  // The references only locate a candidate: part, position within its category, kind, number and
  // step. Its content is not repeated, and the same holds for the text of a source.
  EXPECT_EQ(references.find("candidates")->as_array()[6],
            json(R"({"chunk":1,"index":0,"kind":"decision","ref":6,"step":1})"));
  EXPECT_EQ(references.find("sources")->as_array()[1],
            json(R"({"chunk":1,"chunk_hash":")" + *notes::json_sha256_hex(job.requests[1]) +
                 R"(","id":"b","ref":1,"replay":false,"step":1})"));

  // Applied again, the same plan gives the same notes.
  std::vector<std::string> again = notes;
  // The second run reads notes that already carry the marks and the record. Equal output shows
  // that these are replaced, not added a second time.
  ASSERT_TRUE(apply_plan_to_notes(*state, {state->snapshot, {}}, again));
  EXPECT_EQ(again, notes);
}

// Candidates 0 and 2 are withdrawn, d0 (3) is merged into d1 (6) and q0 (4) is resolved. Part 0
// keeps only "call", and part 1 loses nothing.
TEST(ReconciliationNotes, RemovalsAndMergesLandOnTheRightEntries) {
  const Job job = two_parts();
  const auto state = job.build();
  ASSERT_TRUE(state);
  const ReconciliationPlan plan{state->snapshot,
                                {{OperationKind::Withdraw, 0, std::nullopt, {0}},
                                 {OperationKind::Withdraw, 2, std::nullopt, {0}},
                                 {OperationKind::Supersede, 3, 6, {1, 0}},
                                 {OperationKind::Resolve, 4, std::nullopt, {0}}}};
  std::vector<std::string> notes = job.outputs;
  ASSERT_TRUE(apply_plan_to_notes(*state, plan, notes));
  const Value first = notes_value(notes[0]);
  const Value second = notes_value(notes[1]);
  EXPECT_EQ(texts(first.find("actions")->as_array()), std::vector<std::string>{"call"});
  // "call" is now the first action of its part but keeps its state number 1. Renumbering after the
  // removals would break the link to the state.
  EXPECT_EQ(*first.find("actions")->as_array()[0].find("semantic_candidate"),
            Value(core::json::Array{Value(state->snapshot), Value(1)}));
  // A category that lost all its entries stays as an empty list.
  EXPECT_EQ(*first.find("decisions"), Value::array());
  EXPECT_EQ(*first.find("questions"), Value::array());
  EXPECT_EQ(texts(second.find("actions")->as_array()), std::vector<std::string>{"resend"});
  // Its own evidence, then the merged candidate's, then the sources' ids; each once.
  const Value& merged = second.find("decisions")->as_array()[0];
  // "b" and "a" are d1's own, "c" comes from d0, and the ids of sources 0 and 1 are "a" and "b"
  // again, so they add nothing.
  EXPECT_EQ(*merged.find("evidence"), json(R"(["b","a","c"])"));
  // The operation lists its sources as 1, 0, yet the digest of part 0 is expected first: the view
  // keeps evidence in an ordered set.
  EXPECT_EQ(*merged.find("source_chunk_hashes"),
            Value(core::json::Array{Value(*notes::json_sha256_hex(job.requests[0])),
                                    Value(*notes::json_sha256_hex(job.requests[1]))}));
}

TEST(ReconciliationNotes, DerivedOutlinesShowTheRemovals) {
  const Job job = two_parts();
  const auto state = job.build();
  ASSERT_TRUE(state);
  std::vector<std::string> notes = job.outputs;
  // The first part's outline was derived from its categories, the second's was the model's own.
  for (std::string& text : notes) {
    // Dropping the closing brace lets members be appended to the raw text; both branches below put
    // a brace back.
    text.pop_back();
    text += R"(,"outline":[{"text":"Stale","children":[{"text":"send"}]}])";
    // The address tells the first text from the second, so only the first gets the origin mark.
    text += &text == &notes[0] ? R"(,"outline_origin":"derived_categories_v1"})" : "}";
  }
  const ReconciliationPlan plan{state->snapshot,
                                {{OperationKind::Withdraw, 0, std::nullopt, {0}},
                                 {OperationKind::Withdraw, 2, std::nullopt, {0}},
                                 {OperationKind::Supersede, 3, 6, {1, 0}},
                                 {OperationKind::Resolve, 4, std::nullopt, {0}}}};
  ASSERT_TRUE(apply_plan_to_notes(*state, plan, notes));
  const Value first = notes_value(notes[0]);
  const Value second = notes_value(notes[1]);
  const auto& derived = first.find("outline")->as_array();
  // The stale outline was rebuilt from what is left. Part 0 has no decisions or questions any
  // more, so a single group with the one remaining action is expected.
  ASSERT_EQ(derived.size(), 1u);
  EXPECT_EQ(*derived[0].find("text"), Value("Action items"));
  EXPECT_EQ(texts(derived[0].find("children")->as_array()), std::vector<std::string>{"call"});
  const auto& own = second.find("outline")->as_array();
  ASSERT_EQ(own.size(), 1u);
  // Without the origin mark the outline is kept as it was, although the plan did change this
  // part's decision.
  EXPECT_EQ(*own[0].find("text"), Value("Stale"));
}

TEST(ReconciliationNotes, RefusesNotesThatDoNotFitAndChangesNothing) {
  const Job job = two_parts();
  const auto state = job.build();
  ASSERT_TRUE(state);
  const ReconciliationPlan empty{state->snapshot, {}};
  // A row departs from a working call in one respect. In the row with fewer entries, for example,
  // the second notes lack d1, so candidate 6 of the state has no entry to mark.
  const struct {
    const char* name;
    std::vector<std::string> notes;
    ReconciliationPlan plan;
    EngineError::Variant code;
  } cases[] = {
      {"plan of another state", job.outputs, {"t", {}}, EngineError::InvalidEvidence},
      {"notes that are no draft notes", {job.outputs[0], R"({"actions":[]})"}, empty, EngineError::Json},
      {"notes nested deeper than a draft", {job.outputs[0], with_nested_member(job.outputs[1], 127)}, empty,
       EngineError::Json},
      {"fewer notes than parts", {job.outputs[0]}, empty, EngineError::InvalidModelOutput},
      {"no notes at all", {}, empty, EngineError::InvalidModelOutput},
      {"fewer entries than candidates", {job.outputs[0], R"({"title":"two","actions":[{"task":"resend"}]})"}, empty,
       EngineError::InvalidModelOutput},
      {"chunk hashes that are no list",
       {R"({"title":"one","actions":[{"task":"send","source_chunk_hashes":"h0"},{"task":"call"},{"task":"mail"}],)"
        R"("decisions":[{"text":"d0"}],"questions":[{"text":"q0"}]})",
        job.outputs[1]},
       empty,
       EngineError::InvalidEvidence},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes = c.notes;
    auto applied = apply_plan_to_notes(*state, c.plan, notes);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().variant, c.code) << c.name;
    // In several rows the first text is fine and the second is at fault, so this also shows that
    // no text is replaced before all have passed.
    EXPECT_EQ(notes, c.notes) << c.name;
  }

  // A source without a text id cannot be cited.
  Job unnamed({{"", {{"a", "x"}}, R"({"title":"t","actions":[{"task":"send"}]})"}});
  // The segments are swapped before the state is built. build_state takes a missing id as null for
  // an ordinary part, so the state itself is still valid.
  unnamed.requests[0].set("segments", json(R"([{"text":"x"}])"));
  const auto no_id = unnamed.build();
  ASSERT_TRUE(no_id);
  std::vector<std::string> notes = unnamed.outputs;
  // Reinstating leaves the action standing, so it has to take up source 0 as evidence, and that
  // source has no id to cite.
  const ReconciliationPlan withdraw{no_id->snapshot, {{OperationKind::Reinstate, 0, std::nullopt, {0}}}};
  EXPECT_EQ(apply_plan_to_notes(*no_id, withdraw, notes).error().variant, EngineError::InvalidEvidence);
  // Nothing to reconcile at all.
  Job nothing({});
  const auto none = nothing.build();
  ASSERT_TRUE(none);
  notes.clear();
  // Without any text there are no first notes to hold the record, so even an empty plan is
  // refused.
  EXPECT_EQ(apply_plan_to_notes(*none, {none->snapshot, {}}, notes).error().variant, EngineError::InvalidModelOutput);
}

}  // namespace
}  // namespace zelvan::reconciliation
