/*
 * Runs whole answers through the draft reader and looks at the written notes: evidence, digest
 * stamps, occurrence marks and due dates. One answer serves all the tests, so the differences
 * between them come from the request alone, which either has text segments, adds an image or has
 * bad sources.
 */
#include "generation/note_delta/draft_answers.h"

#include <gtest/gtest.h>

#include "generation/note_content.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "note_record/note_record.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;
using core::json::testing::written;

// The ids must have the form of a UUID, or the request is refused before the answer is read.
constexpr std::string_view kA = "6a1f2b3c-4d5e-4f60-8a7b-000000000001";
constexpr std::string_view kB = "6a1f2b3c-4d5e-4f60-8a7b-000000000002";
constexpr std::string_view kImage = "6a1f2b3c-4d5e-4f60-8a7b-000000000003";

using core::json::testing::parsed;

Value request(std::string_view images = "") {
  std::string text = R"({"segments":[{"id":")" + std::string(kA) + R"(","text":"Ship it, due 2025-03-14."},)"
                     R"({"id":")" + std::string(kB) + R"(","text":"Agreed."}])";
  // The images are spliced in as raw JSON; an empty argument leaves the member out altogether.
  if (!images.empty()) text += R"(,"images":)" + std::string(images);
  return parsed(text + "}");
}

// The first action's due date stands in the first segment, the second action's in neither.
constexpr std::string_view kAnswer =
    R"({"summary":[{"text":"Shipping"}],"decisions":[{"text":"Ship"},{"text":"Agree"}],)"
    R"("actions":[{"task":"Ship it","owner":null,"due_date":"2025-03-14"},{"task":"Tell Bo","owner":null,"due_date":"2025-04-01"}],)"
    R"("questions":[]})";

TEST(DraftAnswers, ItemsRememberTheirRequest) {
  const Value asked = request();
  // The second answer has no request to pair with, so it is never parsed and one text comes back.
  const auto texts = answers_to_draft_notes({std::string(kAnswer), "ignored: no request"}, std::span(&asked, 1));
  ASSERT_TRUE(texts) << texts.error().variant;
  ASSERT_EQ(texts->size(), 1u);
  const Value notes = parsed(texts->front());
  const std::string digest = notes::json_sha256_hex(asked).value();
  EXPECT_EQ(written(*notes.find("title")), R"("Generated notes")");
  const Value& summary = notes.find("summary")->as_array()[0];
  // Summary items are not matched to excerpts, so they cite both segments.
  EXPECT_EQ(written(*summary.find("evidence")), R"([")" + std::string(kA) + R"(",")" + std::string(kB) + R"("])");
  EXPECT_EQ(written(*summary.find("source_scope")), R"("input_chunk")");
  EXPECT_EQ(written(*summary.find("source_chunk_hashes")), R"([")" + digest + R"("])");
  EXPECT_EQ(summary.find("extraction_occurrence"), nullptr);
  EXPECT_EQ(written(*notes.find("decisions")->as_array()[1].find("extraction_occurrence")),
            R"([")" + digest + R"(","decision",1])");
  const auto& actions = notes.find("actions")->as_array();
  EXPECT_EQ(written(*actions[0].find("extraction_occurrence")), R"([")" + digest + R"(","action",0])");
  // A due date the sources do not say is dropped.
  EXPECT_EQ(written(*actions[0].find("due_date")), R"("2025-03-14")");
  // A dropped date is written as null; the member itself stays.
  EXPECT_EQ(written(*actions[1].find("due_date")), "null");
}

TEST(DraftAnswers, ImageRequestsKeepDueDatesAndCiteTheImage) {
  // Same answer and segments as before; only the image is added, and that alone saves the second
  // due date.
  const Value with_image = request(R"([{"source_id":")" + std::string(kImage) + R"("}])");
  const auto text = answer_to_draft_notes(kAnswer, with_image);
  ASSERT_TRUE(text);
  const Value notes = parsed(*text);
  EXPECT_EQ(written(*notes.find("actions")->as_array()[1].find("due_date")), R"("2025-04-01")");

  const Value only_image = parsed(R"({"segments":[],"images":[{"source_id":")" + std::string(kImage) + R"("}]})");
  const auto ids = request_evidence_ids(only_image);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{std::string(kImage)});
}

TEST(DraftAnswers, BadSourcesAreRefused) {
  // The first two rows have a segment list but yield no id, the third has no segment list at all.
  // The others fail on a single id: a text that is no UUID, a number, and a null image source.
  const struct {
    std::string_view request;
    EngineError::Variant error;
  } cases[] = {
      {R"({"segments":[]})", EngineError::InvalidEvidence},
      {R"({"segments":[],"images":"none"})", EngineError::InvalidEvidence},
      {R"({"images":[]})", EngineError::InvalidEvidence},
      {R"({"segments":[{"id":"seg-1","text":"x"}]})", EngineError::InvalidIdentifier},
      {R"({"segments":[{"id":7,"text":"x"}]})", EngineError::InvalidEvidence},
      {R"({"segments":[],"images":[{"source_id":null}]})", EngineError::InvalidEvidence},
  };
  for (const auto& c : cases) {
    const Value bad = parsed(c.request);
    const auto texts = answers_to_draft_notes({std::string(kAnswer)}, std::span(&bad, 1));
    ASSERT_FALSE(texts) << c.request;
    EXPECT_EQ(texts.error().variant, c.error) << c.request;
  }
}

}  // namespace
}  // namespace zelvan::note_delta
