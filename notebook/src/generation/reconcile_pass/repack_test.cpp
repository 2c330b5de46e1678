/*
 * Stores a batch the way the pass would, cuts it under a tight budget and checks that the pieces
 * are complete, repeatable and readable again. The record tests apply index maps to small JSON
 * plans and compare the whole plan afterwards, which also shows that refused input leaves it as it
 * was.
 */
#include "generation/reconcile_pass/repack.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

using core::json::testing::parsed;

struct Stored {
  Value request;
  Value entry;
};

// A stored batch of two subjects of two lines each.
Stored stored_batch() {
  std::vector<ReconcileItem> items;
  for (std::uint64_t i = 0; i < 4; ++i) {
    ReconcileItem item{"Dan", "task number " + std::to_string(i), "", std::nullopt, "assigned", i + 1, 1};
    // The rendered text is built from this line, so it is filled in once the other fields are set.
    item.line = line_text(item);
    items.push_back(item);
  }
  const BatchText batch = render_subjects(items, {{0, 1}, {2, 3}});
  Value request = parsed(R"({"purpose":"reconcile","reconcile_batch":0,"system_prompt":"group","max_output_tokens":96})");
  request.set("segments", Value(core::json::Array{Value(core::json::Object{{"id", Value("old")}, {"text", Value(batch.text)}})}));
  // The passage has to repeat the segment text plus the closing instruction; a batch whose passage
  // says something else is not read back.
  request.set("model_input", Value(core::json::Object{{"passage", Value(batch.text + "\n\nGroup the lines.")}}));
  Value entry = parsed(R"({"index":3})");
  entry.set("items", Value(batch.evidence));
  return {request, entry};
}

TEST(ReconcileRepack, BatchesThatNoLongerFitAreCut) {
  const Stored stored = stored_batch();
  auto unchanged = repack_batch_request(stored.request, stored.entry, 100000, false, 0);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);

  // One subject needs 252 tokens, both together 304.
  const std::uint64_t tight = 260;
  auto cut = repack_batch_request(stored.request, stored.entry, tight, false, 0);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(*cut);
  ASSERT_EQ((*cut)->size(), 2u);
  const auto& second = (**cut)[1];
  const std::string text = second.request.find("segments")->as_array()[0].find("text")->as_string();
  EXPECT_EQ(text, "SUBJECT 1\nLINES\n1. part 1, assigned, Dan, task number 2, -, -\n"
                  "2. part 1, assigned, Dan, task number 3, -, -");
  EXPECT_EQ(*second.request.find("model_input"), Value(core::json::Object{{"passage", Value(text + "\n\nGroup the lines.")}}));
  EXPECT_EQ(*second.request.find("max_output_tokens"), Value(80));
  EXPECT_EQ(*second.request.find("reconcile_batch"), Value(0));
  EXPECT_EQ(*second.request.find("system_prompt"), Value("group"));
  EXPECT_EQ(second.entry, parsed(R"({"index":3,"items":[["assigned",3],["assigned",4]]})"));
  const auto id = [](const RepackedBatch& piece) { return *piece.request.find("segments")->as_array()[0].find("id"); };
  EXPECT_NE(id((**cut)[0]), id((**cut)[1]));
  // The same batch under the same budget is cut the same way.
  auto again = repack_batch_request(stored.request, stored.entry, tight, false, 0);
  EXPECT_EQ(id((**again)[0]), id((**cut)[0]));
  EXPECT_EQ(id((**again)[1]), id((**cut)[1]));
  // A piece is read back like any stored batch.
  EXPECT_TRUE(parse_batch(second.request, second.entry));
}

TEST(ReconcileRepack, UnreadableOrMisconfiguredBatches) {
  Stored stored = stored_batch();
  stored.request.set("system_prompt", Value(7));
  EXPECT_EQ(repack_batch_request(stored.request, stored.entry, 0, false, 0).error().variant, EngineError::InvalidConfig);
  // The prompt is still the number 7 here. Reading the batch fails first, so the result is nothing
  // instead of an error.
  stored.request.set("model_input", parsed(R"({"passage":"other"})"));
  auto left = repack_batch_request(stored.request, stored.entry, 0, false, 0);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
}

TEST(ReconcileRepack, RecordFollowsTheNewPositions) {
  // Six old chunks and the end: chunks 4 and 5 each become two, at 4 and 6, and the end moves from
  // 6 to 8. The count is therefore 8 - 4 = 4, and the entry without an "index" passes through
  // unchanged.
  const std::vector<std::uint64_t> map{0, 1, 2, 3, 4, 6, 8};
  Value plan = parsed(R"({"reconcile":{"start":4,"count":2,"source_end":4,"chunks":[{"index":4},{"index":5},{"x":1}]}})");
  ASSERT_TRUE(remap_chunk_indices(plan, map));
  EXPECT_EQ(plan, parsed(R"({"reconcile":{"start":4,"count":4,"source_end":4,"chunks":[{"index":4},{"index":6},{"x":1}]}})"));

  // Without a record, or without both "start" and "count", there is nothing to move, and that
  // counts as success.
  for (const char* untouched : {R"({"reconcile":{"start":4,"source_end":4}})", R"({"chunks":[]})"}) {
    Value same = parsed(untouched);
    ASSERT_TRUE(remap_chunk_indices(same, map)) << untouched;
    EXPECT_EQ(same, parsed(untouched));
  }
  // The first two lack a usable "source_end". A count of 3 from 4 ends at 7, one past the last
  // element. The huge start and the huge count would both wrap to 0 in a plain sum and look in
  // range. The last record has valid bounds and is refused for its second entry alone.
  for (const char* refused :
       {R"({"reconcile":{"start":4,"count":2}})", R"({"reconcile":{"start":4,"count":2,"source_end":-1}})",
        R"({"reconcile":{"start":4,"count":3,"source_end":4}})",
        R"({"reconcile":{"start":18446744073709551615,"count":1,"source_end":4}})",
        R"({"reconcile":{"start":1,"count":18446744073709551615,"source_end":4}})",
        R"({"reconcile":{"start":4,"count":2,"source_end":18446744073709551615}})",
        R"({"reconcile":{"start":4,"count":2,"source_end":4,"chunks":[{"index":4},{"index":18446744073709551615}]}})"}) {
    Value plan_copy = parsed(refused);
    auto remapped = remap_chunk_indices(plan_copy, map);
    ASSERT_FALSE(remapped) << refused;
    EXPECT_EQ(remapped.error().variant, EngineError::InvalidConfig) << refused;
    EXPECT_EQ(plan_copy, parsed(refused)) << refused;
  }
  // Old positions 0 and 1 map to 5 and 2, so the new count would fall below zero.
  Value backwards = parsed(R"({"reconcile":{"start":0,"count":1,"source_end":1}})");
  EXPECT_FALSE(remap_chunk_indices(backwards, {5, 2, 9}));
}

}  // namespace
}  // namespace zelvan::reconcile_pass
