/*
 * Checks how build_state turns a job's parts into candidates, sources, steps and a snapshot, and
 * what it refuses. The fixture's Job holds requests, raw answers, draft-notes texts and a plan; a
 * test may edit them, and build() then makes the state from what they hold at that moment. The
 * first two tests cover steps with and without re-read text, and the third the refusals. The two
 * snapshot tests work out the digest a second way, from one JSON value written whole. The last
 * compares the exact preview text.
 */
#include "generation/reconciliation/reconciliation_state.h"

#include <gtest/gtest.h>

#include <limits>

#include "generation/note_content.h"
#include "generation/reconciliation/testing/reconciliation_fixture.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::reconciliation {
namespace {

using core::json::Value;
using core::json::testing::with_nested_member;
using testing::json;
using testing::Job;
using testing::Part;

// In these tests a part under kContent carries text and takes a step of its own, while one under
// kActions re-reads that text and borrows its step.
constexpr const char* kContent = "notes-focused-content-v2";
constexpr const char* kActions = "notes-focused-actions-v1";

// Keeps candidate order and repeats, so one comparison checks both order and step. A part without
// entries leaves no trace here, only a gap in the numbers.
std::vector<std::uint64_t> candidate_steps(const ReconciliationState& state) {
  std::vector<std::uint64_t> steps;
  for (const auto& item : state.candidates) steps.push_back(item.step);
  return steps;
}

// The task is pasted into the JSON as it stands, so a caller must escape quotes itself, as the
// snapshot test does.
std::string one_action(std::string_view task) {
  return std::string(R"({"title":"t","actions":[{"task":")") + std::string(task) + R"("}]})";
}

// The draft lists questions, then decisions, then actions, yet candidates come out as actions,
// decisions, questions. The middle part has only a title but still uses up step 1, so the third
// part's action is at step 2.
TEST(ReconciliationState, PlainPartsAreStepsInOrder) {
  Job job({{"", {{"a", "x"}}, R"({"title":"t","questions":[{"text":"q"}],"decisions":[{"text":"d","evidence":["a"]}],)"
                                R"("actions":[{"task":"one"},{"task":"two","owner":"Ann"}],"extra":1})"},
           {"notes-text-v1", {}, R"({"title":"t"})"},
           {"", {{"c", "z"}}, one_action("three")}});
  auto state = job.build();
  ASSERT_TRUE(state) << state.error().detail;
  EXPECT_EQ(state->step_count, 3u);
  EXPECT_EQ(candidate_steps(*state), (std::vector<std::uint64_t>{0, 0, 0, 0, 2}));
  // The index restarts for each kind and each part: the two actions are 0 and 1, then the
  // decision, the question and the next part's action are each 0 again.
  const std::pair<ItemKind, std::uint64_t> expected[] = {
      {ItemKind::Action, 0}, {ItemKind::Action, 1}, {ItemKind::Decision, 0}, {ItemKind::Question, 0}, {ItemKind::Action, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(state->candidates[i].kind, expected[i].first) << i;
    EXPECT_EQ(state->candidates[i].index, expected[i].second) << i;
  }
  // The draft gave only task and owner; the candidate's content also spells out the absent due
  // date as null and the absent evidence as an empty list.
  EXPECT_EQ(state->candidates[1].content, json(R"({"task":"two","owner":"Ann","due_date":null,"evidence":[]})"));
  EXPECT_EQ(state->candidates[2].content, json(R"({"text":"d","evidence":["a"]})"));
  EXPECT_EQ(state->candidates[4].chunk, 2u);
  // The middle part has no segments, so source number 1 belongs to part 2: source numbers and part
  // numbers run separately.
  ASSERT_EQ(state->sources.size(), 2u);
  EXPECT_EQ(state->sources[1], json(R"({"chunk":2,"chunk_hash":")" + *notes::json_sha256_hex(job.requests[2]) +
                                    R"(","id":"c","replay":false,"step":2,"text":"z"})"));
  EXPECT_EQ(state->attempts, (std::vector<core::domain::Uuid>{testing::uuid(1), testing::uuid(2), testing::uuid(3)}));
  // Source 1 has step 2 and is out of reach of step 1. Step 1 brings no source of its own, so only
  // source 0 is left.
  EXPECT_EQ(visible_source_indexes(*state, 1), std::vector<std::uint64_t>{0});
}

TEST(ReconciliationState, ReReadPartsTakeTheStepOfTheirText) {
  // Content A then B, then actions re-reading both: no step of its own.
  Job job({{kContent, {{"A", "X"}}, one_action("a")},
           {kContent, {{"B", "Y"}}, one_action("b")},
           {kActions, {{"A", "X"}, {"B", ""}, {"B", "Y"}}, one_action("c")}});
  auto state = job.build();
  ASSERT_TRUE(state) << state.error().detail;
  EXPECT_EQ(state->step_count, 2u);
  // The third part re-reads A from step 0 and B from step 1 and takes the later of the two, so its
  // action can rest on everything it read.
  EXPECT_EQ(candidate_steps(*state), (std::vector<std::uint64_t>{0, 1, 1}));
  // Two carried passages and three re-read ones: even the empty B segment is listed as a source.
  ASSERT_EQ(state->sources.size(), 5u);
  EXPECT_EQ(*state->sources[2].find("replay"), Value(true));
  EXPECT_EQ(*state->sources[4].find("step"), Value(1));
  // Sources 2 to 4 also have a step of at most 1 but are replays, so the same passage is not
  // offered twice as evidence.
  EXPECT_EQ(visible_source_indexes(*state, 1), (std::vector<std::uint64_t>{0, 1}));

  // One id's text runs on across parts; two re-reading parts share one read position.
  Job across({{kContent, {{"A", "one "}}, one_action("a")},
              {kContent, {{"A", "two three"}}, one_action("b")},
              {kActions, {{"A", "one tw"}}, one_action("c")},
              {kActions, {{"A", "o three"}}, one_action("d")}});
  // The carried text of A joins to "one two three", with "one " at step 0 and the rest at step 1.
  // "one tw" ends inside the second piece, and "o three" starts exactly where that stopped, so
  // both re-reading parts land on step 1.
  state = across.build();
  ASSERT_TRUE(state) << state.error().detail;
  EXPECT_EQ(candidate_steps(*state), (std::vector<std::uint64_t>{0, 1, 1, 1}));

  Job early({{kContent, {{"A", "one "}}, one_action("a")},
             {kActions, {{"A", "one"}}, one_action("c")},
             {kContent, {{"A", "two"}}, one_action("b")}});
  // A re-reading part may come before later content and may leave carried text unread, here the
  // space after "one". It borrows step 0, so the next content part gets step 1, not 2.
  state = early.build();
  ASSERT_TRUE(state) << state.error().detail;
  EXPECT_EQ(candidate_steps(*state), (std::vector<std::uint64_t>{0, 0, 1}));
}

// Re-read text must continue from the read position of its id without a gap: "XZ" skips the Y of
// "XYZ". A second "XY" fails because the first one already moved the position to the end.
TEST(ReconciliationState, RefusesInputThatDoesNotHoldTogether) {
  const struct {
    // Shown on failure, and also used in the loop to find the case whose request needs editing, so
    // the two spellings must stay equal.
    const char* name;
    std::vector<Part> parts;
    EngineError::Variant code;
  } cases[] = {
      {"content segment without text id", {{kContent, {}, one_action("a")}}, EngineError::InvalidEvidence},
      {"re-read id never carried",
       {{kContent, {{"A", "X"}}, one_action("a")}, {kActions, {{"B", "X"}}, one_action("b")}},
       EngineError::InvalidEvidence},
      {"re-read text differs",
       {{kContent, {{"A", "XYZ"}}, one_action("a")}, {kActions, {{"A", "XZ"}}, one_action("b")}},
       EngineError::InvalidEvidence},
      {"same words re-read twice",
       {{kContent, {{"A", "XY"}}, one_action("a")},
        {kActions, {{"A", "XY"}}, one_action("b")},
        {kActions, {{"A", "XY"}}, one_action("c")}},
       EngineError::InvalidEvidence},
      {"re-reading part with only empty texts",
       {{kContent, {{"A", "X"}}, one_action("a")}, {kActions, {{"A", ""}}, one_action("b")}},
       EngineError::InvalidEvidence},
      {"notes that are no draft notes", {{"", {}, R"({"summary":[]})"}}, EngineError::Json},
      {"notes that are no JSON", {{"", {}, "{"}}, EngineError::Json},
      {"notes nested deeper than a draft", {{"", {}, with_nested_member(R"({"title":"t"})", 127)}}, EngineError::Json},
  };
  for (const auto& c : cases) {
    Job job(c.parts);
    // The table entry has no segments. The one set here has text, but its id is the number 7,
    // which does not count as a text id.
    if (std::string_view(c.name) == "content segment without text id") {
      job.requests[0].set("segments", json(R"([{"id":7,"text":"X"}])"));
    }
    auto state = job.build();
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().variant, c.code) << c.name;
  }
}

// The digest covers one array: contract name, job id, plan, [id, raw] pairs for the answers, and
// the notes texts, written compactly with sorted members.
TEST(ReconciliationState, SnapshotIsTheDigestOfTheWholeInput) {
  Job job({{"", {{"a", "x"}}, one_action(R"(one \"quoted\")")}, {"", {}, R"({"title":"t"})"}});
  // The newline and the control character need escapes in JSON, so the streamed digest must escape
  // just as the whole write does.
  job.raws[0] = std::string(200000, 'r') + "\n\x01";  // longer than one piece of the stream
  // Members stand out of order at both levels, "z" before "chunks" and "b" before "a", so only a
  // writer that sorts nested objects too gives the expected digest.
  job.plan = json(R"({"z":[1,{"b":2,"a":"\u00e9"}],"chunks":[]})");
  auto state = job.build();
  ASSERT_TRUE(state);
  core::json::Array attempts;
  for (const auto& answer : job.answers()) {
    attempts.emplace_back(core::json::Array{Value(core::domain::format_uuid(answer.id)), Value(answer.raw)});
  }
  // The notes enter as JSON strings holding their text, not as parsed objects, so a change of
  // spacing alone would change the digest.
  core::json::Array outputs(job.outputs.begin(), job.outputs.end());
  const Value whole(core::json::Array{Value("reconciliation-v3-source-ordered"),
                                      Value(core::domain::format_uuid(testing::uuid(0xee))), job.plan,
                                      Value(std::move(attempts)), Value(std::move(outputs))});
  EXPECT_EQ(state->snapshot, core::text::sha256_hex(*core::json::write(whole, core::json::MemberOrder::Sorted)));
  EXPECT_EQ(job.build()->snapshot, state->snapshot);

  // Any byte of the plan, an answer or an output names another state.
  for (int change = 0; change < 3; ++change) {
    // Each round starts from a fresh copy, so exactly one input differs from the original.
    Job other = job;
    if (change == 0) other.plan.set("chunks", json("[0]"));
    // The raw answer is digested as text, so one trailing space is enough.
    if (change == 1) other.raws[1] += " ";
    if (change == 2) other.outputs[1] = R"({"title":"u"})";
    EXPECT_NE(other.build()->snapshot, state->snapshot) << change;
  }
  Job bad = job;
  // JSON cannot express infinity, so the build must fail and not name a state by a partly written
  // plan.
  bad.plan.set("x", Value::float64(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(bad.build().error().variant, EngineError::Json);
}

// The snapshot takes each part's request from the compact text its digest
// was taken over, and names the very state it names when it writes the
// requests itself: for plans whose members sort on either side of
// "chunks", with a stage past the parts, and for requests that are not the
// plan's own (which it then writes itself).
TEST(ReconciliationState, SnapshotTakesTheRequestTextsTheDigestsWereTakenOver) {
  const Job parts({{"", {{"a", "x"}}, one_action("one")}, {"", {{"b", "\u00e9\n"}}, R"({"title":"t"})"}});
  // "chunk" is a prefix of "chunks" and sorts before it, while "chunks_z" sorts after; with "{}"
  // the chunks are the only member.
  for (const char* members : {R"({"zz":1,"a":[2],"mode":"x"})", R"({"chunks_z":{"k":1,"b":null},"chunk":true})", "{}"}) {
    SCOPED_TRACE(members);
    Value plan = json(members);
    core::json::Array chunks(parts.requests.begin(), parts.requests.end());
    chunks.push_back(json(R"({"stage":"summary","z":1,"a":[{"y":1,"x":2}]})"));
    plan.set("chunks", Value(std::move(chunks)));
    // The span views the plan's own elements, not copies, and so must be taken after "chunks" is
    // set. It leaves out the summary stage, which belongs to no part.
    const std::span<const Value> requests(plan.find("chunks")->as_array().data(), parts.requests.size());
    auto plain = parts.notes();
    ASSERT_TRUE(plain);
    // The copy differs from the plain notes only in request_text, so a differing snapshot can come
    // only from that route.
    std::vector<PartNotes> shared = *plain;
    for (std::size_t k = 0; k < shared.size(); ++k) {
      shared[k].request_text = *core::json::write(requests[k], core::json::MemberOrder::Sorted);
    }
    const auto answers = parts.answers();
    auto expected = build_state(testing::uuid(0xee), plan, answers, requests, *plain);
    auto state = build_state(testing::uuid(0xee), plan, answers, requests, shared);
    ASSERT_TRUE(expected && state);
    EXPECT_EQ(state->snapshot, expected->snapshot);
    core::json::Array attempts;
    for (const auto& answer : answers) {
      attempts.emplace_back(core::json::Array{Value(core::domain::format_uuid(answer.id)), Value(answer.raw)});
    }
    // Two builds that agree could still share a mistake, so the digest is also worked out from the
    // whole value.
    const Value whole(core::json::Array{Value("reconciliation-v3-source-ordered"),
                                        Value(core::domain::format_uuid(testing::uuid(0xee))), plan,
                                        Value(std::move(attempts)),
                                        Value(core::json::Array(parts.outputs.begin(), parts.outputs.end()))});
    EXPECT_EQ(state->snapshot, core::text::sha256_hex(*core::json::write(whole, core::json::MemberOrder::Sorted)));

    // Requests that are copies, not the plan's own: the plan is written as it is.
    Value other = plan;
    // The first chunk now differs from the text held for it. Using that text anyway would lose
    // "extra" and give the earlier snapshot, which the last check of this block rules out.
    other.find("chunks")->as_array()[0].set("extra", 1);
    auto copied = build_state(testing::uuid(0xee), other, answers, requests, shared);
    auto rewritten = build_state(testing::uuid(0xee), other, answers, requests, *plain);
    ASSERT_TRUE(copied && rewritten);
    EXPECT_EQ(copied->snapshot, rewritten->snapshot);
    EXPECT_NE(copied->snapshot, state->snapshot);

    // A value that does not write still fails, past the shared requests.
    plan.find("chunks")->as_array().back().set("x", Value::float64(std::numeric_limits<double>::infinity()));
    // The infinity sits in the summary chunk, which no request_text covers, so it must still be
    // met while the rest of the plan is written.
    const std::span<const Value> same(plan.find("chunks")->as_array().data(), parts.requests.size());
    EXPECT_EQ(build_state(testing::uuid(0xee), plan, answers, same, shared).error().variant, EngineError::Json);
  }
}

TEST(ReconciliationState, SourcesAndPreview) {
  Job job({{"", {{"a", "x"}}, R"({"title":"t"})"}});
  // Outside a focused-content part a segment without an id is accepted and its source gets a null
  // id; so does an image without "source_id".
  job.requests[0].set("segments", json(R"([{"text":"no id"},{"id":"b","text":"y"}])"));
  job.requests[0].set("images", json(R"([{"kind":"page"},{"source_id":"p","page":2}])"));
  auto state = job.build();
  ASSERT_TRUE(state);
  // Taken after the edits above, since chunk_hash has to match the request as it was built.
  const std::string hash = *notes::json_sha256_hex(job.requests[0]);
  const Value preview = state_to_json(*state);
  // Comparing text rather than values also fixes member order: the image keeps "source_id" before
  // "page" as in its request. Refs number the segments first, then the images, and a part without
  // candidates still counts as a step.
  EXPECT_EQ(*core::json::write(preview),
            R"({"candidates":[],"snapshot":")" + state->snapshot +
                R"(","sources":[{"ref":0,"source":{"chunk":0,"chunk_hash":")" + hash +
                R"(","id":null,"replay":false,"step":0,"text":"no id"}},{"ref":1,"source":{"chunk":0,"chunk_hash":")" +
                hash + R"(","id":"b","replay":false,"step":0,"text":"y"}},{"ref":2,"source":{"chunk":0,"chunk_hash":")" +
                hash + R"(","id":null,"image":{"kind":"page"},"replay":false,"step":0}},{"ref":3,"source":{"chunk":0,)" +
                R"("chunk_hash":")" + hash +
                R"(","id":"p","image":{"source_id":"p","page":2},"replay":false,"step":0}}],"step_count":1})");
}

}  // namespace
}  // namespace zelvan::reconciliation
