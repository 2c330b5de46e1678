/*
 * Builds small events jobs in memory and checks the stage that build_events_summary_request
 * appends to them. The helpers make the source parts, and the tests then read the appended
 * requests from the end of "chunks" and the stage's ranges, sizes and lineage from the job's
 * "summary_synthesis" member. Covered are a stage of one request, a stage cut into several, and
 * the calls that give false or an error; copies taken before the call show that those last ones
 * leave the job as it was.
 */
#include "generation/summary_synthesis/events_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation/summary_synthesis/synthesis_plan.h"
#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::summary_synthesis {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::json::testing::written;

// Stays in the 36-character UUID form for one digit only: the last group has eleven zeros plus n,
// so 10 would make it 13 characters long.
std::string uuid(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// Takes the pairs by value so the caller can pass a braced list; the numbers become segment ids
// through uuid(), which lets the lineage checks name them again.
Value events_request(std::vector<std::pair<int, std::string>> segments) {
  Array list;
  for (auto& [id, text] : segments) list.push_back(Value(Object{{"id", Value(uuid(id))}, {"text", Value(text)}}));
  return Value(Object{{"purpose", "events"}, {"output_contract", "notes-events-v1"}, {"segments", Value(std::move(list))}});
}

// Needs at least one chunk when native is set. The flag goes on the first chunk alone, so a native
// stage shows that one marked part is enough.
Value events_job(std::vector<Value> chunks, bool native) {
  if (native) chunks.front().set("native_eos_records", true);
  return Value(Object{{"events_text", true}, {"chunks", Value(Array(chunks.begin(), chunks.end()))}});
}

// Dereferences both lookups unchecked, so it suits requests whose "model_input" and "passage" are
// already filled in, not the source parts made above.
const Value& passage_of(const Value& request) { return *request.find("model_input")->find("passage"); }

TEST(EventsSummary, OneRequestOfNotesAndCurrentState) {
  // Both runs share their expectations except for the ending: without native end records the
  // prompt and the output pattern each gain the END line.
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "plain");
    Value job = events_job({events_request({{1, " Ana books the room. "}}), events_request({{2, "  "}, {3, "\n"}}),
                            events_request({{4, "Ana books the room."}})},
                           native);
    // Position 0 is answered twice. The state is expected to hold "book the room" from the first
    // of the two.
    const std::vector<StageAnswer> answers = {
        {0, "#1 assigned | who: Ana | what: book the room\nEND"}, {1, "NONE"}, {2, "NONE"}, {0, "ignored"}};
    ASSERT_TRUE(build_events_summary_request(job, answers, 4096).value());
    const Array& chunks = job.find("chunks")->as_array();
    ASSERT_EQ(chunks.size(), 4u);
    const Value& request = chunks[3];
    EXPECT_EQ(*request.find("purpose"), Value("summary_synthesis"));
    EXPECT_EQ(*request.find("output_contract"), Value("notes-visual-v1"));
    EXPECT_EQ(*request.find("native_eos_records"), Value(native));
    EXPECT_EQ(request.find("system_prompt")->as_string(),
              std::string(kEventsTitlePrompt) + (native ? "" : " Finish with END on its own line."));
    EXPECT_EQ(request.find("output_regex")->as_string(), std::string(kTitlePattern) + (native ? "" : "\nEND"));

    // Byte-equal source texts are one NOTES line citing both chunks; the
    // blank chunk adds no line but its segments stand behind the state.
    const Array& segments = request.find("segments")->as_array();
    // Three parts give two segments: one merged text line and, last, the state.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(*segments[0].find("text"), Value("Ana books the room."));
    const std::string state_id = request.find("events_state_id")->as_string();
    EXPECT_EQ(*segments[1].find("id"), Value(state_id));
    EXPECT_NE(segments[1].find("text")->as_string().find("book the room"), std::string::npos);
    const Value& plan = *job.find("summary_synthesis");
    const Value& lineage = *plan.find("lineage");
    const std::string line_id = segments[0].find("id")->as_string();
    EXPECT_EQ(written(*lineage.find(line_id)->find("evidence")), "[\"" + uuid(1) + "\",\"" + uuid(4) + "\"]");
    EXPECT_EQ(lineage.find(line_id)->find("hashes")->as_array().size(), 2u);
    EXPECT_EQ(written(*lineage.find(state_id)->find("evidence")),
              "[\"" + uuid(1) + "\",\"" + uuid(2) + "\",\"" + uuid(3) + "\",\"" + uuid(4) + "\"]");
    // Three hashes, one per source part, because the state rests on the blank part too, while the
    // merged line above rests on two.
    EXPECT_EQ(lineage.find(state_id)->find("hashes")->as_array().size(), 3u);
    const std::string& passage = passage_of(request).as_string();
    EXPECT_NE(passage.find("NOTES"), std::string::npos);
    EXPECT_NE(passage.find("CURRENT STATE"), std::string::npos);
    // Reads as start 3, count 1, source_end 3: the new request sits right behind the three source
    // parts.
    EXPECT_EQ(written(*plan.find("start")) + written(*plan.find("count")) + written(*plan.find("source_end")), "313");
    EXPECT_EQ(*plan.find("input_bytes"), Value(static_cast<std::uint64_t>(passage.size())));
    EXPECT_EQ(*plan.find("events"), Value(true));

    // The stage exists: nothing more to do here.
    const Value before = job;
    // The same answers are passed again, so the false comes from the plan now present in the job.
    EXPECT_FALSE(build_events_summary_request(job, answers, 4096).value());
    EXPECT_EQ(job, before);
  }
}

// With several requests, "input_bytes" still measures the uncut passage; a later stage compares
// its own input with that figure to tell whether it made progress.
TEST(EventsSummary, ARequestTooLargeIsCutAndTheWholeSizeKept) {
  std::vector<Value> chunks;
  std::vector<StageAnswer> answers;
  for (int k = 1; k <= 6; ++k) {
    std::string text;
    // Twelve sentences make 374 bytes a part, 2244 over six parts. At three bytes a token that is
    // 748 tokens, and with the margin of 128 only 148 of the 1024 remain for prompt, state and
    // output.
    for (int i = 0; i < 12; ++i) text += "Part " + std::to_string(k) + " sentence " + std::to_string(i) + " of the talk. ";
    chunks.push_back(events_request({{k, text}}));
    answers.push_back({static_cast<std::uint64_t>(k - 1), "NONE"});
  }
  Value job = events_job(chunks, true);
  ASSERT_TRUE(build_events_summary_request(job, answers, 1024).value());
  const Value& plan = *job.find("summary_synthesis");
  const std::uint64_t count = plan.find("count")->to_u64().value();
  EXPECT_GT(count, 1u);
  const Array& list = job.find("chunks")->as_array();
  ASSERT_EQ(list.size(), 6u + count);
  std::uint64_t pieces = 0;
  for (std::size_t k = 6; k < list.size(); ++k) {
    EXPECT_EQ(*list[k].find("system_prompt"), Value(kEventsSplitPrompt));
    // The pieces share one state id, so whichever piece a line came from, it was written against
    // the same events state.
    EXPECT_EQ(list[k].find("events_state_id")->as_string(), list[6].find("events_state_id")->as_string());
    pieces += passage_of(list[k]).as_string().size();
  }
  EXPECT_GT(plan.find("input_bytes")->to_u64().value(), passage_of(list[6]).as_string().size());
  EXPECT_GT(pieces, 0u);
}

TEST(EventsSummary, NothingToDoOrRefused) {
  // Has no "purpose", so its answer counts as notes rather than events, and a single note answer
  // is too few to start a stage.
  const Value note = Value(Object{{"segments", Value(Array{Value(Object{{"id", Value(uuid(5))}, {"text", "x"}})})}});
  Value one_note = Value(Object{{"events_text", true}, {"chunks", Value(Array{note})}});
  const std::vector<StageAnswer> note_answer = {{0, "{\"title\":\"t\",\"summary\":[]}"}};
  EXPECT_FALSE(build_events_summary_request(one_note, note_answer, 4096).value());

  Value staged = events_job({events_request({{1, "a"}})}, true);
  // A plan with just "start" and "count" is enough to count as an existing stage.
  staged.set("summary_synthesis", core::json::parse(R"({"start":1,"count":1})").value());
  const Value before = staged;
  EXPECT_FALSE(build_events_summary_request(staged, {{{0, "NONE"}}}, 4096).value());
  EXPECT_EQ(staged, before);

  // The first job has an object for "chunks"; the second puts the source end at 3 over an empty
  // list. Both calls pass no answers and still expect the error, so a malformed job is not
  // reported as merely having nothing to do.
  for (const char* bad : {R"({"events_text":true,"chunks":{}})",
                          R"({"events_text":true,"chunks":[],"task_requirements":{"source_end":3}})"}) {
    Value job = core::json::parse(bad).value();
    const Value kept = job;
    const auto built = build_events_summary_request(job, {}, 4096);
    ASSERT_FALSE(built) << bad;
    EXPECT_EQ(built.error(), EngineError::InvalidConfig) << bad;
    EXPECT_EQ(job, kept);
  }
}

}  // namespace
}  // namespace zelvan::summary_synthesis
