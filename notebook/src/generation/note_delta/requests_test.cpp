/*
 * Runs small JSON requests through the request builder and its helpers and compares the results
 * mostly as written JSON text, so the order of members counts as well as their values. The cases
 * cover group numbering across chunks, explicit fields, the members each contract pair asks for,
 * and requests that must stay unchanged or fail.
 */
#include "generation/note_delta/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "note_record/output_schemas.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;
using core::json::testing::written;

using core::json::testing::parsed;

// No segment has a source description, so the request's recording id puts all four into group 0
// and lists them as audio.
TEST(DeltaRequests, RecordingChunksGetGroupsAudioAndExcerpts) {
  Value request = parsed(R"({"recording_id":"rec","chunks":[
      {"segments":[{"id":"a","text":"We agree. Next"},{"id":"b","text":"step is X."}]},
      {"segments":[{"id":"c","text":"Hello"},{"id":"d","text":"world."}]}]})");
  ASSERT_TRUE(build_excerpts_request(request));

  EXPECT_EQ(request.find("output_contract")->as_string(), "notes-delta-v8");
  EXPECT_EQ(request.find("input_contract")->as_string(), "notes-excerpts-v2");
  EXPECT_EQ(*request.find("output_schema"), core::json::parse(kV8SchemaText).value());
  const std::string& prompt = request.find("system_prompt")->as_string();
  // The 85 characters are the sentence that introduces the schema, with its two line breaks.
  // Rewording it in build_excerpts_request changes this number.
  EXPECT_EQ(prompt.size(), kDeltaPrompt.size() + 85 + kV8SchemaText.size());
  EXPECT_TRUE(prompt.starts_with(kDeltaPrompt));
  EXPECT_TRUE(prompt.ends_with("}\n"));
  EXPECT_EQ(request.find("local_system_prompt")->as_string(), kDeltaPrompt);

  const auto& chunks = request.find("chunks")->as_array();
  EXPECT_EQ(written(*chunks[0].find("source_groups")), R"({"a":0,"b":0})");
  EXPECT_EQ(written(*chunks[1].find("audio_sources")), R"(["c","d"])");
  // "Next" ends segment a and "step is X." begins segment b, yet they form one excerpt: a sentence
  // may run across segments of the same source.
  EXPECT_EQ(written(*chunks[0].find("model_input")),
            R"({"title_needed":true,"excerpts":[{"text":"We agree.","source":"A"},{"text":"Next step is X.","source":"A"}]})");
  EXPECT_EQ(written(*chunks[1].find("model_input")),
            R"({"title_needed":false,"excerpts":[{"text":"Hello world.","source":"A"}]})");
}

// Numbers are handed out in order of first sight over the whole request. The content chunk in the
// middle takes none and comes out exactly as it went in.
TEST(DeltaRequests, SourceKeysNumberGroupsAcrossChunks) {
  Value request = parsed(R"({"sources":{"f1":{"kind":"file","asset_id":"A"},"f2":{"kind":"file"},
        "i1":{"kind":"image","asset_id":"A"},"r1":{"kind":"audio","recording_id":"R"}},
      "chunks":[{"segments":[{"id":"n1","text":"x"},{"id":"f1","text":"y"}]},
                {"output_contract":"notes-content-v1","segments":[{"id":"z","text":"skip"}]},
                {"segments":[{"id":"f2","text":"z"},{"id":"i1","text":"w"},{"id":"r1","text":"v"},{"id":"n1","text":"u"}]}]})");
  ASSERT_TRUE(build_excerpts_request(request));
  const auto& chunks = request.find("chunks")->as_array();
  // n1 has neither a source nor a recording, so it is its own block with number 0, and the asset
  // of f1 gets 1.
  EXPECT_EQ(written(*chunks[0].find("source_groups")), R"({"n1":0,"f1":1})");
  // f2 has no asset id and gets the new number 2. i1 shares asset "A" with f1 and gets 1, r1 is
  // new with 3, and n1 keeps its 0 from the first chunk.
  EXPECT_EQ(written(*chunks[2].find("source_groups")), R"({"f2":2,"i1":1,"r1":3,"n1":0})");
  EXPECT_EQ(written(*chunks[2].find("audio_sources")), R"(["r1"])");
  EXPECT_EQ(written(chunks[1]), R"({"output_contract":"notes-content-v1","segments":[{"id":"z","text":"skip"}]})");
}

TEST(DeltaRequests, ExplicitFieldsReachTheirChunkAndMarkExcerpts) {
  Value request = parsed(R"({"chunks":[
      {"segments":[{"id":"t","text":"Task: Send the report."},{"id":"o","text":"Owner: QA lead."}]},
      {"segments":[{"id":"u","text":"Unrelated."}],"explicit_task_fields":{"stale":1}}]})");
  ASSERT_TRUE(build_excerpts_request(request));
  const auto& chunks = request.find("chunks")->as_array();
  ASSERT_NE(chunks[0].find("explicit_task_fields"), nullptr);
  // The chunk came in with an old member of this name. It has no record of its own, so the old one
  // must be gone and not replaced.
  EXPECT_EQ(chunks[1].find("explicit_task_fields"), nullptr);
  // "t" and "o" are separate blocks, so separate groups: the record is in t's group.
  EXPECT_EQ(written(chunks[0].find("model_input")->find("excerpts")->as_array()[0]),
            R"({"text":"Task: Send the report.","source":"A"})");

  // An excerpt whose text is the task exactly is marked when its group has the record.
  Value fields = parsed(R"({"0":{"records":[{"task":"Send it","task_sources":["t"],"owner":{"value":"Ana","evidence":["t"]},"due_date":null}]}})");
  Value passages = parsed(R"({"output_contract":"notes-delta-v8","input_contract":"notes-text-passages-v6"})");
  passages.set("explicit_task_fields", fields);
  // Group 0 has to equal the key "0" of the fields, and the id "t" has to be among the record's
  // task sources, or the excerpt would not be marked.
  const Excerpt excerpt{"Send it", " ", "\n", {"t"}, 0};
  // The null due date is marked but missing from the known fields. Position 4 does not appear,
  // since version 8 has no index.
  EXPECT_EQ(written(write_excerpt_input(excerpt, 4, passages)),
            R"({"text":"Send it","leading_whitespace":" ","trailing_whitespace":"\n","source":"A","owner_from_source":true,"due_date_from_source":true,"known_task_fields":{"owner":"Ana"}})");
  // Version 2 has an index but no source, and without an input contract the white space is left
  // out.
  Value older = parsed(R"({"output_contract":"notes-delta-v2"})");
  EXPECT_EQ(written(write_excerpt_input(excerpt, 4, older)), R"({"text":"Send it","index":4})");
}

TEST(DeltaRequests, GroupLabelsAndContractsLeftAlone) {
  EXPECT_EQ(group_label(0), "A");
  EXPECT_EQ(group_label(25), "Z");
  EXPECT_EQ(group_label(26), "AA");
  // 27 * 26 is 702, the first group with three letters: the remainders are 0, 26 % 26 and 0, each
  // giving A.
  EXPECT_EQ(group_label(27 * 26), "AAA");

  // "segments" is deliberately not a list. Building excerpts from it would fail, so success with
  // an unchanged request shows that it was not read.
  for (std::string_view text : {R"({"segments":"x"})", R"({"output_contract":"notes-events-v1","segments":"x"})"}) {
    Value request = parsed(text);
    ASSERT_TRUE(prepare_contract_input(request, true));
    EXPECT_EQ(request, parsed(text));
  }
  // A summary-synthesis stage gets its own input, whatever its contract says.
  Value summary = parsed(R"({"purpose":"summary_synthesis","output_contract":"notes-text-v1",)"
                       R"("segments":[{"id":"a","text":"One."},{"id":"b","text":"Two."}]})");
  ASSERT_TRUE(prepare_contract_input(summary, true));
  EXPECT_EQ(written(*summary.find("model_input")), R"({"summaries":["One.","Two."]})");
  // A text contract's input is written in the delta form and its contract restored, also on failure.
  Value text_request = parsed(R"({"output_contract":"notes-text-v1","segments":[{"id":"a","text":"One. Two."}]})");
  ASSERT_TRUE(prepare_contract_input(text_request, false));
  EXPECT_EQ(text_request.find("output_contract")->as_string(), "notes-text-v1");
  // Two sentences in one segment give two excerpts, which shows that the delta path ran although
  // the contract reads as text again.
  EXPECT_EQ(text_request.find("model_input")->find("excerpts")->as_array().size(), 2u);
  Value broken = parsed(R"({"output_contract":"notes-text-v1","segments":"x"})");
  // The failure comes from the nested delta call, and the next check shows the contract restored
  // despite it.
  EXPECT_EQ(prepare_contract_input(broken, false).error().variant, EngineError::InvalidEvidence);
  EXPECT_EQ(broken.find("output_contract")->as_string(), "notes-text-v1");

  Value no_chunks = parsed(R"({"chunks":{}})");
  EXPECT_EQ(build_excerpts_request(no_chunks).error().variant, EngineError::InvalidConfig);
  Value bad_segments = parsed(R"({"chunks":[{"segments":{}}]})");
  // This is the builder's own segment check. It comes before collect_explicit_task_fields, which
  // would report InvalidConfig for the same chunk.
  EXPECT_EQ(build_excerpts_request(bad_segments).error().variant, EngineError::InvalidEvidence);
}

// Holds the excerpt and position fixed and varies only the contracts and the explicit fields, so
// each difference in the output comes from the request.
TEST(DeltaRequests, SegmentMembersFollowTheContracts) {
  // Group 27 tells the two source forms apart: it is "AB" as letters and 27 as a number.
  const Excerpt excerpt{"Send it", " ", "\n", {"s1"}, 27};
  // The owner has no evidence list, which does not matter for writing the excerpt: only its value
  // is read.
  const std::string task = R"("explicit_task_fields":{"27":{"records":[{"task":"Send it","task_sources":["s1"],)"
                           R"("owner":{"value":"Ann"},"due_date":null}]}})";
  struct Case {
    std::string request;
    std::string segment;
  };
  // The last two cases differ only in the input contract: both mark the fields, but the v5 input
  // does not show the owner's name. The fourth has no output contract and gets both an index and a
  // numeric source.
  const Case cases[] = {
      {R"({"output_contract":"notes-delta-v2","input_contract":"notes-text-passages-v5"})",
       R"({"text":"Send it","leading_whitespace":" ","trailing_whitespace":"\n","index":3})"},
      {R"({"output_contract":"notes-delta-v8","input_contract":"notes-excerpts-v2"})",
       R"({"text":"Send it","source":"AB"})"},
      {R"({"output_contract":"notes-delta-v6","input_contract":"notes-text-v1"})",
       R"({"text":"Send it","index":3,"source":27})"},
      {R"({"input_contract":"notes-text-excerpts-v3"})", R"({"text":"Send it","index":3,"source":27})"},
      {R"({"output_contract":"notes-delta-v7","input_contract":"notes-text-passages-v6",)" + task + "}",
       R"({"text":"Send it","leading_whitespace":" ","trailing_whitespace":"\n","source":"AB",)"
       R"("owner_from_source":true,"due_date_from_source":true,"known_task_fields":{"owner":"Ann"}})"},
      {R"({"output_contract":"notes-delta-v7","input_contract":"notes-text-passages-v5",)" + task + "}",
       R"({"text":"Send it","leading_whitespace":" ","trailing_whitespace":"\n","source":"AB",)"
       R"("owner_from_source":true,"due_date_from_source":true})"},
  };
  // The request is printed on a mismatch, since the cases have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(written(write_excerpt_input(excerpt, 3, parsed(c.request))), c.segment) << c.request;
  }
  // The step from two letters to three: 701 gives 25 and 25, hence "ZZ", and the next group starts
  // at "AAA".
  EXPECT_EQ(group_label(701), "ZZ");
  EXPECT_EQ(group_label(702), "AAA");
}

}  // namespace
}  // namespace zelvan::note_delta
