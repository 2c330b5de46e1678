/*
 * Runs the ledger reconcile pass on one small plan: answers are picked by chunk, alike lines
 * gathered into subjects, batches appended to "chunks", and model replies read back as groups. The
 * plan tests share events_plan() and answers(), so a changed fixture line shifts texts, evidence
 * positions and counts in several of them. The grouping tests skip the plan and hand items
 * straight to alike_subjects, where order and wording decide the result.
 */
#include "generation/reconcile_pass/ledger_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/ids.h"
#include "generation/reconcile_pass/groups.h"
#include "json/write.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

Value events_request(std::string text) {
  return Value(Object{{"purpose", "events"},
                      {"output_contract", "notes-events-v1"},
                      {"segments", Value(Array{Value(Object{{"id", "s"}, {"text", std::move(text)}})})}});
}

// Three events parts and one summary-like part; the answers say the same
// decision and the same question twice in other words.
Value events_plan() {
  return Value(Object{{"events_text", true},
                      {"chunks", Value(Array{events_request("We talked about the fair."),
                                             events_request("More on the fair."),
                                             Value(Object{{"purpose", "notes"}, {"native_eos_records", true}}),
                                             events_request("Closing recap.")})}});
}

const std::string kFirst =
    "#1 decided | what: hold the spring fair in the town hall\n#2 open | what: who pays for the raffle prizes\nEND";
// "blue posters" resembles no other line and must stay out of the batch, though it still takes a
// position among the decisions.
const std::string kSecond =
    "#1 decided | what: the spring fair will be held in the town hall\n#2 decided | what: blue posters\nEND";
const std::string kRecap = "#1 open | what: who pays for raffle prizes this spring\nEND";

// Three answers are usable. The others are a repeat for chunk 1, one for the notes chunk 2, and
// one for chunk 9, which a plan of four chunks does not have.
std::vector<AnsweredRequest> answers() {
  return {{0, kFirst}, {1, kSecond}, {3, kRecap}, {1, "#1 decided | what: ignored second answer\nEND"},
          {2, "not an events answer"}, {9, "past the chunks"}};
}

TEST(LedgerReconcile, PromptTextAndPartCount) {
  EXPECT_EQ(kReconcilePrompt.size(), 1302u);
  EXPECT_TRUE(kReconcilePrompt.starts_with("A meeting transcript was processed in {parts} parts;"));
  EXPECT_TRUE(kReconcilePrompt.ends_with("\nGROUP: 5\nEND"));
}

TEST(LedgerReconcile, AnswerSelection) {
  const Value plan = events_plan();
  const auto& chunks = plan.find("chunks")->as_array();
  const std::vector<AnsweredRequest> all = answers();
  std::vector<std::uint64_t> events;
  // Chunk 2 drops out by purpose and chunk 9 by position. The repeat of chunk 1 stays, since
  // removing duplicates is left to first_per_chunk.
  for (const AnsweredRequest& a : collect_events_answers(all, 4, chunks)) events.push_back(a.chunk);
  EXPECT_EQ(events, (std::vector<std::uint64_t>{0, 1, 3, 1}));
  events.clear();
  // The bound is exclusive: at 3, the answer of chunk 3 is gone too.
  for (const AnsweredRequest& a : first_per_chunk(collect_events_answers(all, 3, chunks))) events.push_back(a.chunk);
  EXPECT_EQ(events, (std::vector<std::uint64_t>{0, 1}));
  const auto others = collect_other_answers(all, 100, chunks);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].chunk, 2u);
}

TEST(LedgerReconcile, AppendsBatchesOfAlikeLines) {
  Value plan = events_plan();
  const auto appended = build_ledger_reconcile_request(plan, answers(), 4096);
  ASSERT_TRUE(appended.has_value());
  EXPECT_TRUE(*appended);

  const Array& chunks = plan.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 5u);
  const Value& batch = chunks[4];
  // Line numbers run on across subjects, so a reply can name a line by number alone. The part is
  // the chunk index plus one: chunk 3 shows as part 4.
  const std::string text =
      "SUBJECT 1\nLINES\n1. part 1, decided, ?, hold the spring fair in the town hall, -, -\n"
      "2. part 2, decided, ?, the spring fair will be held in the town hall, -, -\n\n\n"
      "SUBJECT 2\nLINES\n3. part 1, open, ?, who pays for the raffle prizes, -, -\n"
      "4. part 4, open, ?, who pays for raffle prizes this spring, -, -";
  const auto id = core::domain::derive_content_id(Value(Array{Value("note-reconcile-v1"), Value(4), Value(0), Value(text)}));
  ASSERT_TRUE(id.has_value());
  std::string prompt(kReconcilePrompt);
  // The placeholder is 7 characters long. The 3 stands for the events parts 0, 1 and 3, not for
  // all four chunks.
  prompt.replace(prompt.find("{parts}"), 7, "3");
  const Value expected(Object{
      {"purpose", "reconcile"},
      {"reconcile_batch", 0},
      {"segments", Value(Array{Value(Object{{"id", core::domain::format_uuid(*id)}, {"text", text}})})},
      {"model_input", Value(Object{{"passage", text + "\n\nGroup the lines."}})},
      {"system_prompt", prompt},
      {"output_contract", "notes-reconcile-v1"},
      {"output_regex", nullptr},
      {"native_eos_records", true},
      {"max_output_tokens", 8 * 4 + 64}});
  EXPECT_EQ(core::json::write(batch).value(), core::json::write(expected).value());

  // An evidence pair is a kind and a position among the entries of that kind, counted over the
  // parts in order. The kFirst decision is decided 0 and the first of kSecond decided 1; open
  // counts separately, so the kRecap question is open 1. "start" equals "source_end" because the
  // batch goes right behind the four source chunks.
  const Value record(Object{
      {"candidate_version", 2}, {"source_end", 4}, {"start", 4}, {"count", 1},
      {"chunks", Value(Array{Value(Object{{"index", 4},
                                          {"items", Value(Array{Value(Array{"decided", 0}), Value(Array{"decided", 1}),
                                                                Value(Array{"open", 0}), Value(Array{"open", 1})})}})})}});
  EXPECT_EQ(*plan.find("reconcile"), record);

  // The record exists: a second call changes nothing.
  const Value before = plan;
  EXPECT_EQ(build_ledger_reconcile_request(plan, answers(), 4096).value(), false);
  EXPECT_EQ(plan, before);
}

TEST(LedgerReconcile, NothingAlikeRecordsNoBatch) {
  Value plan = events_plan();
  // One decision and one question cannot pair, as kinds do not mix. The record is written even so,
  // with a count of 0, and its presence is what makes a later call do nothing.
  const std::vector<AnsweredRequest> lone = {{0, kFirst}};
  EXPECT_EQ(build_ledger_reconcile_request(plan, lone, 4096).value(), false);
  EXPECT_EQ(plan.find("chunks")->as_array().size(), 4u);
  const Value record(Object{{"candidate_version", 2}, {"source_end", 4}, {"start", 4}, {"count", 0},
                            {"chunks", Value::array()}});
  EXPECT_EQ(*plan.find("reconcile"), record);
}

TEST(LedgerReconcile, PlansLeftAloneOrRefused) {
  Value plain = events_plan();
  plain.set("events_text", "true");
  const Value before = plain;
  EXPECT_EQ(build_ledger_reconcile_request(plain, answers(), 4096).value(), false);
  EXPECT_EQ(plain, before);

  Value broken = events_plan();
  broken.set("chunks", Value::object());
  const auto refused = build_ledger_reconcile_request(broken, answers(), 4096);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::InvalidConfig);
  EXPECT_EQ(broken.find("reconcile"), nullptr);
}

TEST(LedgerReconcile, SmallContextCutsBatchesAndAnswersReadBack) {
  Value plan = events_plan();
  // Room for one subject a batch only.
  ASSERT_EQ(build_ledger_reconcile_request(plan, answers(), 720).value(), true);
  const Array& chunks = plan.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(*chunks[5].find("reconcile_batch"), Value(1));
  EXPECT_EQ(*plan.find("reconcile")->find("count"), Value(2));
  EXPECT_TRUE(chunks[5].find("segments")->as_array()[0].find("text")->as_string().starts_with("SUBJECT 1\n"));

  const std::vector<AnsweredRequest> replies = {{4, "GROUP: 1 2\nEND"}, {5, "GROUP: 1 2\nEND"}};
  const auto groups = read_reconcile_answers(plan, replies);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->decision_groups, (std::vector<Group>{{0, 1}}));
  EXPECT_EQ(groups->question_groups, (std::vector<Group>{{0, 1}}));
}

// Position 0 and part 1 are the same for every item, so only kind and wording can separate them.
ReconcileItem item(std::string kind, std::string what) { return {"", std::move(what), "", std::nullopt, std::move(kind), 0, 1}; }

TEST(LedgerReconcile, AlikeSubjects) {
  struct Case {
    const char* name;
    std::vector<ReconcileItem> items;
    std::vector<Subject> subjects;
  };
  // A pair scores its shared words over the distinct words of both, and an item joins the group
  // with the best mean score, from 0.35 up. In the first case item 2 scores 2/5 against item 0 and
  // 3/4 against item 1, so it joins item 1; in the second both scores are 2/5. In the third, item
  // 0 would reach 2/3 but has only two words. An item left alone appears in no subject.
  const std::vector<Case> cases = {
      {"the better score wins",
       {item("assigned", "alpha bravo charlie"), item("assigned", "delta echo alpha"),
        item("assigned", "alpha bravo delta echo")},
       {{1, 2}}},
      {"a tie goes to the earlier group",
       {item("assigned", "alpha bravo charlie"), item("assigned", "delta echo foxtrot"),
        item("assigned", "alpha bravo delta echo")},
       {{0, 2}}},
      {"two words never group",
       {item("assigned", "alpha bravo"), item("assigned", "alpha bravo charlie"),
        item("assigned", "alpha bravo charlie")},
       {{1, 2}}},
      {"kinds stay apart", {item("assigned", "alpha bravo charlie"), item("decided", "alpha bravo charlie")}, {}},
      {"one shared word is too few",
       {item("open", "alpha bravo charlie"), item("open", "alpha delta echo")}, {}},
      // The last item scores 3/10, 2/3 and 1/12 against the group: a mean of
      // exactly 0.35, which a sum in floating point puts just below.
      {"a mean of exactly the least score joins",
       {item("assigned", "alpha bravo charlie foxtrot golf hotel india juliet"),
        item("assigned", "alpha bravo charlie delta foxtrot"),
        item("assigned", "alpha foxtrot golf hotel india juliet kilo lima"),
        item("assigned", "alpha bravo charlie delta echo")},
       {{0, 1, 2, 3}}},
      // Against the later group it scores 1/2 and 1/5: the same mean.
      {"an exact tie goes to the earlier group",
       {item("assigned", "alpha bravo charlie foxtrot golf hotel india juliet"),
        item("assigned", "alpha bravo charlie delta foxtrot"),
        item("assigned", "alpha foxtrot golf hotel india juliet kilo lima"),
        item("assigned", "alpha bravo charlie delta mike november oscar"),
        item("assigned", "alpha bravo mike november oscar papa quebec"),
        item("assigned", "alpha bravo charlie delta echo")},
       {{0, 1, 2, 5}, {3, 4}}},
  };
  // Items are placed in the order given. In the last case item 3 averages about 0.27 against the
  // first three, too little to join, so it opens the second group, which item 4 enters with 5/9.
  for (const Case& c : cases) EXPECT_EQ(alike_subjects(c.items), c.subjects) << c.name;
}

// A word of letters only: `stem` and `n` written in base 26.
std::string letters(const std::string& stem, std::size_t n) {
  std::string out = stem;
  // The body runs once even for 0, which gives "a". The lowest digit comes first, so 26 ends in
  // "ab" and 27 in "bb".
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  return out;
}

// Fourteen items of 40 shared words, each with its own count of extra
// words, make one group; the last item shares `shared` of the 40 and has
// `extra` words of its own. Its mean score lies within a millionth of
// 0.35, over union sizes whose product needs more than 64 bits.
TEST(LedgerReconcile, LargeGroupsScoreExactly) {
  const struct {
    std::size_t shared;
    std::size_t extra;
    std::vector<std::size_t> own;
    bool joins;
  } cases[] = {
      {25, 19, {1, 4, 5, 6, 7, 9, 10, 12, 15, 18, 22, 24, 27, 28}, true},   // 0.35 + 9.2e-7
      {20, 5, {0, 2, 4, 6, 7, 8, 15, 16, 18, 20, 21, 22, 23, 25}, false},  // 0.35 - 3.7e-7
  };
  // The last item scores shared / (40 + own + extra) against each of the others: 25 / (40 + 1 +
  // 19) for the first one of the first case.
  for (const auto& c : cases) {
    std::vector<ReconcileItem> items;
    Subject group;
    for (std::size_t k = 0; k < c.own.size(); ++k) {
      std::string what;
      for (std::size_t w = 0; w < 40; ++w) what += letters("common", w) + " ";
      // The letter of k keeps the extra words of different items apart. This holds while k is
      // below 26: with two letters, word 1 of item 26 would spell the same as word 27 of item 0.
      for (std::size_t w = 0; w < c.own[k]; ++w) what += letters("own" + letters("", k), w) + " ";
      // Even the two items with the most extra words score 40 / (40 + 27 + 28), about 0.42, so the
      // fourteen are one group before the last item is placed.
      items.push_back(item("assigned", what));
      group.push_back(k);
    }
    std::string last;
    for (std::size_t w = 0; w < c.shared; ++w) last += letters("common", w) + " ";
    for (std::size_t w = 0; w < c.extra; ++w) last += letters("last", w) + " ";
    items.push_back(item("assigned", last));
    if (c.joins) group.push_back(c.own.size());
    EXPECT_EQ(alike_subjects(items), std::vector<Subject>{group}) << c.shared << " " << c.extra;
  }
}

}  // namespace
}  // namespace zelvan::reconcile_pass
