/*
 * Pins the exact batch text, the budget arithmetic at its limits, the cutting and packing of
 * subjects, and the strict read-back. Most budgets are derived from a real rendering through
 * budget_for, so they sit exactly on the boundary and a difference of one token shows. The
 * read-back test builds one valid stored batch and then damages it in different ways.
 */
#include "generation/reconcile_pass/batch_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Every item has the same owner and part and no note or fixed line, so wordings of equal length
// give lines of equal length.
ReconcileItem item(std::string what, std::uint64_t ordinal, std::string kind = "assigned") {
  return {"Dan", std::move(what), "", std::nullopt, std::move(kind), ordinal, 5};
}

// A budget that admits exactly `lines` lines of `bytes` text bytes.
BatchBudget budget_for(std::uint64_t bytes, std::uint64_t lines) {
  // Solves the fit estimate for the smallest sufficient context, with no prompt; the 2 makes the
  // division round up. For 100 bytes and 2 lines that is 120 / 3 + 16 + 192 = 248.
  return {0, (bytes + 18 + 2) / 3 + 8 * lines + 192, false, 0};
}

TEST(ReconcileBatchText, RendersSubjectsAndTheirEvidence) {
  // The third item has only blanks and part 0, to show the placeholders. The fourth has a fixed
  // line whose trailing spaces disappear only because it ends the batch.
  const std::vector<ReconcileItem> items{
      item("book the hall", 3), item(" book  hall ", 4), {" ", "", " ", std::nullopt, "open", 9, 0},
      {"", "", "", "fixed line  ", "decided", 1, 2}};
  EXPECT_EQ(line_text(items[0]), "part 5, assigned, Dan, book the hall, -, -");
  EXPECT_EQ(line_text(items[2]), "part 0, open, ?, , -, -");
  const BatchText batch = render_subjects(items, {{0, 1}, {2, 3}});
  // Three line feeds stand between the subjects: one ends the second line and two come before the
  // next head.
  EXPECT_EQ(batch.text,
            "SUBJECT 1\nLINES\n1. part 5, assigned, Dan, book the hall, -, -\n2. part 5, assigned, Dan, book  hall, -, -"
            "\n\n\nSUBJECT 2\nLINES\n3. part 0, open, ?, , -, -\n4. fixed line");
  EXPECT_EQ(*core::json::write(Value(batch.evidence)), R"([["assigned",3],["assigned",4],["open",9],["decided",1]])");
  EXPECT_EQ(render_subjects(items, {}).text, "");
}

TEST(ReconcileBatchText, BudgetCountsBytesLinesAndTheInputLimit) {
  const std::vector<ReconcileItem> items{item("a", 1), item("b", 2)};
  const std::uint64_t bytes = render_subjects(items, {{0, 1}}).text.size();
  const BatchBudget exact = budget_for(bytes, 2);
  EXPECT_TRUE(fits_budget(items, {{0, 1}}, exact));
  // One token less than the exact context is already too little.
  EXPECT_FALSE(fits_budget(items, {{0, 1}}, {exact.prompt_bytes, exact.context_tokens - 1, false, 0}));
  // The input limit counts only when it is set.
  const std::uint64_t input = (bytes + 18 + 2) / 3;
  EXPECT_TRUE(fits_budget(items, {{0, 1}}, {0, 100000, false, 0}));
  EXPECT_TRUE(fits_budget(items, {{0, 1}}, {0, 100000, true, input}));
  EXPECT_FALSE(fits_budget(items, {{0, 1}}, {0, 100000, true, input - 1}));
  // Sizes at the edge of the range do not wrap around into small ones.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The byte sum would wrap to a small number here; held at the maximum, a third of it is still
  // far above 100000 tokens.
  EXPECT_FALSE(fits_budget(items, {{0, 1}}, {kMax - 20, 100000, false, 0}));
  EXPECT_TRUE(fits_budget(items, {{0, 1}}, {0, kMax, true, kMax}));
}

TEST(ReconcileBatchText, OversizedSubjectsAreCutIntoCoveringPieces) {
  const std::vector<ReconcileItem> items{item("a", 1), item("b", 2), item("c", 3), item("d", 4)};
  // Measures a subject as a batch of its own, the same way the splitting code tests a piece.
  const auto bytes = [&](const Subject& s) { return render_subjects(items, {s}).text.size(); };
  // Budgets of the largest subject that still fits: two items, then three.
  const BatchBudget pairs = budget_for(bytes({0, 1}), 2);
  const BatchBudget triples = budget_for(bytes({0, 1, 2}), 3);
  EXPECT_EQ(split_oversized_subjects(items, {{0, 1, 2, 3}}, pairs),
            (std::vector<Subject>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  // The first piece already covers the pair of 1 and 2, so anchor 1 only has to meet item 3.
  EXPECT_EQ(split_oversized_subjects(items, {{0, 1, 2, 3}}, triples),
            (std::vector<Subject>{{0, 1, 2}, {0, 3}, {1, 3}, {2, 3}}));
  // Two items are never split; subjects that fit stay; order is kept.
  const BatchBudget none{0, 0, false, 0};
  // Even a budget of zero leaves pairs whole.
  EXPECT_EQ(split_oversized_subjects(items, {{2, 3}, {0, 1}}, none), (std::vector<Subject>{{2, 3}, {0, 1}}));
  EXPECT_EQ(split_oversized_subjects(items, {{0, 1, 2}}, triples), (std::vector<Subject>{{0, 1, 2}}));
}

TEST(ReconcileBatchText, SubjectsPackIntoRanges) {
  const std::vector<ReconcileItem> items{item("a", 1), item("b", 2), item("c", 3), item("d", 4), item("e", 5),
                                         item("f", 6)};
  const std::vector<Subject> subjects{{0, 1}, {2, 3}, {4, 5}};
  // Sized for the first two subjects together, so the third has to open a range of its own.
  const std::uint64_t two = render_subjects(items, {{0, 1}, {2, 3}}).text.size();
  EXPECT_EQ(pack_subject_ranges(items, subjects, {0, 100000, false, 0}), (Ranges{{0, 3}}));
  EXPECT_EQ(pack_subject_ranges(items, subjects, budget_for(two, 4)), (Ranges{{0, 2}, {2, 3}}));
  // Nothing fits a zero budget, yet each subject still gets its own range and none is dropped.
  EXPECT_EQ(pack_subject_ranges(items, subjects, {0, 0, false, 0}), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(pack_subject_ranges(items, {}, {0, 0, false, 0}), Ranges{});
}

// Builds just the shape the read-back looks at: a single segment with the text, and the passage
// under the model input. The segment id is not read by it.
Value stored_request(const std::string& text, const std::string& passage) {
  Value segment(core::json::Object{{"id", Value("s")}, {"text", Value(text)}});
  return Value(core::json::Object{{"segments", Value(core::json::Array{segment})},
                                  {"model_input", Value(core::json::Object{{"passage", Value(passage)}})}});
}

TEST(ReconcileBatchText, StoredBatchesReadBackOnlyWhenExact) {
  std::vector<ReconcileItem> items{item("a", 1), item("b", 2), item("c", 7, "open"), item("d", 8, "open")};
  // Reduces each item to what a read-back can know: the finished line, the kind and the ordinal.
  // The other fields take their defaults so that the items compare equal below.
  for (auto& one : items) one = {"", "", "", line_text(one), one.kind, one.ordinal, 0};
  const std::vector<Subject> subjects{{0, 1}, {2, 3}};
  const BatchText batch = render_subjects(items, subjects);
  const Value entry(core::json::Object{{"items", Value(batch.evidence)}});
  const std::string passage = batch.text + "\n\nGroup the lines.";

  const auto read = parse_batch(stored_request(batch.text, passage), entry);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->items, items);
  EXPECT_EQ(read->subjects, subjects);

  // Works on a fresh copy and changes only the first occurrence; the searched text must occur, or
  // the replacement throws.
  const auto replace = [&](std::string from, std::string to) {
    std::string text = batch.text;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The rows fail at different stages. A trailing line feed passes the line loop and is refused
  // only by the final comparison, whereas a wrong head or line number stops the loop at once.
  const struct {
    const char* name;
    Value request;
    Value entry;
  } cases[] = {
      {"passage changed", stored_request(batch.text, batch.text + "\n\nGroup the lines!"), entry},
      {"trailing line feed", stored_request(batch.text + "\n", passage + ""), entry},
      {"first head numbered 2", stored_request(replace("SUBJECT 1", "SUBJECT 2"), passage), entry},
      {"lines out of sequence", stored_request(replace("2. ", "3. "), passage), entry},
      {"evidence of another kind",
       stored_request(batch.text, passage),
       core::json::parse(R"({"items":[["assigned",1],["assigned",2],["other",7],["open",8]]})").value()},
      {"evidence short", stored_request(batch.text, passage),
       core::json::parse(R"({"items":[["assigned",1],["assigned",2],["open",7]]})").value()},
      {"two segments",
       core::json::parse(R"({"segments":[{"text":"x"},{"text":"y"}],"model_input":{"passage":"x"}})").value(),
       entry},
      {"subject without lines", stored_request("SUBJECT 1\nLINES\nSUBJECT 2\nLINES\n1. x", "x"), entry},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_batch(c.request, c.entry)) << c.name;
}

}  // namespace
}  // namespace zelvan::reconcile_pass
