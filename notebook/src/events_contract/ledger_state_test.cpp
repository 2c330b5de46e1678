/*
 * Checks the ledger fold mostly from the outside: answers are written as text, parsed, applied in
 * order, and the resulting items, orphans and flags are compared. The fold helper covers whole
 * sequences of answers, while add_item builds active items directly for the flagging and merging
 * tests. Many tests are tables of cases that run on a fresh state each, with the case name or
 * owners printed on failure. The wording of the sample lines matters, since shared words and equal
 * normal forms decide which item a line reaches.
 */
#include "events_contract/ledger_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zelvan::events_contract {
namespace {

// Folds answers, one per request index from 0, into a fresh state.
LedgerState fold(const std::vector<std::string>& answers, std::string_view source = "",
                 bool placeholder = false) {
  LedgerState state;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The position in the list serves as the request index, so first_request and last_request can
    // be checked against it. With the default empty source, dates are kept unchecked.
    apply_entries(state, parse_ledger(answers[i]).entries, i, source, placeholder);
  }
  return state;
}

// The map is ordered, so the ids come out ascending and can be compared with a plain list.
std::vector<std::uint64_t> ids(const LedgerState& state) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, item] : state.items) out.push_back(id);
  return out;
}

// Covers the text helpers that matching is built on. Punctuation and case vanish, letters outside
// ASCII are lower-cased too, and "to" and "the" drop out as stop words.
TEST(LedgerTextMatching, NormalFormsWordsAndOwners) {
  EXPECT_EQ(normalize_text("  Send the SURVEY, today!  "), "send the survey today");
  EXPECT_EQ(normalize_text("ÜBER-Prüfung"), "über prüfung");
  EXPECT_EQ(content_words("Send the survey to the team"), (std::set<std::string>{"send", "survey", "team"}));

  const struct {
    std::string_view a, b;
    bool matches;
  } owners[] = {
      {"Lena", "Lena Berg", true}, {"Lena Berg", "Lena", false}, {"lena", "LENA", true},
      {"Berg", "Lena Berg", true}, {"?", "", true},              {"?", "-", true},
      {"?", "Unknown speaker", true}, {"?", "Lena", false},      {"-", "Lena", false},
      {"", "", false},
  };
  // The pairs run in one direction only, which is why "Lena" against "Lena Berg" and its reverse
  // are separate rows with different results.
  for (const auto& c : owners) EXPECT_EQ(owner_matches(c.a, c.b), c.matches) << c.a << " / " << c.b;

  LedgerEntry entry;
  entry.what = "ship it";
  entry.when = "2026-01-02";
  entry.note = "after QA";
  EXPECT_EQ(item_text(entry), "ship it; when: 2026-01-02; after QA");
}

// Only the assigned line makes an item. The decided and open lines go to their own lists, with "-"
// fields left out of the text, and the example line leaves no trace.
TEST(LedgerState, FirstAnswerCreatesItems) {
  const LedgerState state = fold(
      {"#1 assigned | who: Speaker 3 | what: draft the newsletter for the launch | when: - | note: draft by "
       "Thursday; not sent before legal has seen the pricing line\n#2 decided | who: - | what: blue logo | when: - "
       "| note: final\n#3 open | what: who pays?\n#4 example | what: imaginary work\nEND"});
  // Stops the test here if item 1 is absent, since at(1) below would throw.
  ASSERT_EQ(ids(state), std::vector<std::uint64_t>{1});
  const LedgerItem& item = state.items.at(1);
  EXPECT_EQ(item.who, "Speaker 3");
  EXPECT_EQ(item.what, "draft the newsletter for the launch");
  EXPECT_EQ(item.note, "draft by Thursday; not sent before legal has seen the pricing line");
  EXPECT_EQ(item.state, ItemState::Active);
  EXPECT_EQ(item.first_request, 0u);
  EXPECT_EQ(item.last_request, 0u);
  EXPECT_EQ(state.decided, (std::vector<RequestText>{{0, "blue logo; final"}}));
  EXPECT_EQ(state.open, (std::vector<RequestText>{{0, "who pays?"}}));
}

// Each case is a single answer, because a bare number refers to an item only within the answer
// that used it. The expected orphan count tells a refused change from one that was applied.
TEST(LedgerState, StatusChangesWithinOneAnswer) {
  const struct {
    const char* name;
    std::string answer;
    ItemState state;
    std::size_t orphans;
  } cases[] = {
      {"same wording", "#4 assigned | what: book the room\n#4 cancelled | what: book the room", ItemState::Cancelled, 0},
      {"bare number", "#4 assigned | what: book the room\n#4 cancelled", ItemState::Cancelled, 0},
      {"bare number this answer never used", "#4 assigned | what: book the room\n#5 cancelled", ItemState::Active, 1},
      {"done needs an active item", "#4 proposed | what: book the room\n#4 done", ItemState::Proposed, 1},
      {"reinstated after cancelled", "#4 assigned | what: x y\n#4 cancelled\n#4 reinstated", ItemState::Active, 0},
      {"rejected active needs a matching owner", "#4 assigned | who: Ana | what: x y\n#4 rejected", ItemState::Active, 1},
      {"rejected by the owner", "#4 assigned | who: Ana | what: x y\n#4 rejected | who: Ana", ItemState::Rejected, 0},
  };
  for (const auto& c : cases) {
    const LedgerState state = fold({c.answer});
    // Also proves that a status change never creates an item: the unmatched "#5 cancelled" leaves
    // item 4 alone in the state.
    ASSERT_EQ(ids(state), std::vector<std::uint64_t>{4}) << c.name;
    EXPECT_EQ(state.items.at(4).state, c.state) << c.name;
    EXPECT_EQ(state.orphans.size(), c.orphans) << c.name;
  }
}

// The second answer has not used number 1 itself, so "#1 done" has nothing to refer to unless the
// flag lets it stand for the item id.
TEST(LedgerState, BareChangeNamesAnItemOnlyWithThePlaceholderFlag) {
  const std::vector<std::string> answers = {"#1 assigned | what: book the room", "#1 done"};
  const LedgerState plain = fold(answers);
  EXPECT_EQ(plain.items.at(1).state, ItemState::Active);
  // The orphan is the entry written out again in full, so the fields the answer left out appear
  // with their defaults.
  EXPECT_EQ(plain.orphans, (std::vector<RequestText>{{1, "#1 done | who: ? | what:  | when: - | note: -"}}));

  const LedgerState flagged = fold(answers, "", true);
  EXPECT_EQ(flagged.items.at(1).state, ItemState::Done);
  EXPECT_TRUE(flagged.orphans.empty());
  EXPECT_EQ(flagged.items.at(1).last_request, 1u);
}

TEST(LedgerState, LaterAnswersMatchByWordingNotByNumber) {
  // Another description under number 1 becomes a new item past the largest id.
  const LedgerState other = fold({"#1 assigned | who: Ana | what: book the room\n#3 assigned | what: order food",
                                  "#1 assigned | who: Ana | what: print the flyers"});
  // Number 1 is taken by other wording and the largest id is 3, so the new item gets 4; the free
  // id 2 is not filled.
  EXPECT_EQ(ids(other), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(other.items.at(4).what, "print the flyers");
  EXPECT_EQ(other.items.at(4).first_request, 1u);

  // The same description refreshes item 1 with a matching or unknown owner,
  // and takes the longer wording.
  for (const char* who : {"Ana", "?", "Ana Berg"}) {
    // Number 7 is not an item id, so the line is matched by wording alone and lands on item 1. The
    // added exclamation mark makes it one character longer, which is why its spelling replaces the
    // first.
    const LedgerState same = fold({"#1 assigned | who: Ana | what: book the room",
                                   std::string("#7 assigned | who: ") + who + " | what: Book the room!"});
    EXPECT_EQ(ids(same), std::vector<std::uint64_t>{1}) << who;
    EXPECT_EQ(same.items.at(1).what, "Book the room!") << who;
    EXPECT_EQ(same.items.at(1).last_request, 1u) << who;
  }
  // A conflicting owner makes new work of the same wording, and both get flagged.
  const LedgerState conflict =
      fold({"#1 assigned | who: Ana | what: book the room", "#1 assigned | who: Ben | what: book the room"});
  // Ana and Ben conflict, so number 1 is refused despite equal wording and the work gets the next
  // id. Both items are then active with one key, which is what the flagging pass looks for.
  EXPECT_EQ(ids(conflict), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(conflict.items.at(2).flags, std::vector<std::string>{"same_work_other_owner"});
  EXPECT_EQ(conflict.items.at(1).flags, std::vector<std::string>{"same_work_other_owner"});
}

TEST(LedgerState, WordOverlapTargets) {
  // Six content words remain once "for" is dropped. The lines below share two, two, five and one
  // of them, which puts them on both sides of the limits for cancelled and for done.
  const std::string first = "#1 assigned | who: Ana | what: prepare quarterly budget slides for board review";
  const struct {
    const char* name;
    std::string line;
    ItemState state;
  } cases[] = {
      // Two shared content words out of nine: enough for cancelled, not for done.
      {"cancelled with two shared words", "#1 cancelled | what: budget slides tomorrow", ItemState::Cancelled},
      {"done with two shared words", "#1 done | what: budget slides tomorrow", ItemState::Active},
      {"done with high overlap", "#1 done | what: quarterly budget slides for the board review",
       ItemState::Done},
      {"one shared word", "#1 cancelled | what: the budget", ItemState::Active},
  };
  for (const auto& c : cases) {
    const LedgerState state = fold({first, c.line});
    EXPECT_EQ(state.items.at(1).state, c.state) << c.name;
    // In these cases a line that leaves the item active found no target, so it must show up as the
    // one orphan.
    EXPECT_EQ(state.orphans.size(), c.state == ItemState::Active ? 1u : 0u) << c.name;
  }
}

// "call venue" shares both content words with each item, so the scores tie and the owner has to
// decide. The first case also shows that number 1 carries no weight: the line cancels item 2,
// which belongs to Ben.
TEST(LedgerState, TiedCandidatesNeedOneMatchingOwner) {
  const std::string items =
      "#1 assigned | who: Ana | what: call the venue\n#2 assigned | who: Ben | what: call the venue";
  const struct {
    const char* name;
    std::string line;
    ItemState first, second;
  } cases[] = {
      {"owner picks one", "#1 cancelled | who: Ben | what: call venue", ItemState::Active, ItemState::Cancelled},
      {"unknown owner", "#1 cancelled | what: call venue", ItemState::Active, ItemState::Active},
      {"reassigned never picks", "#1 reassigned | who: Ana | what: call venue", ItemState::Active, ItemState::Active},
  };
  for (const auto& c : cases) {
    const LedgerState state = fold({items, c.line});
    EXPECT_EQ(state.items.at(1).state, c.first) << c.name;
    EXPECT_EQ(state.items.at(2).state, c.second) << c.name;
  }
}

// The wording finds item 1 although the line is numbered 3. The owner of an active item changes
// here, which a repeated assignment would not do.
TEST(LedgerState, ReassignedMovesTheOwner) {
  const LedgerState state = fold({"#1 assigned | who: Olu | what: collect the raffle prizes",
                                  "#3 reassigned | who: Speaker 4 | what: collect the raffle prizes"});
  EXPECT_EQ(state.items.at(1).who, "Speaker 4");
  EXPECT_EQ(state.items.at(1).state, ItemState::Active);
}

TEST(LedgerState, KeepsOnlyDatesTheSourceSpells) {
  LedgerState state;
  apply_entries(state, parse_ledger("#1 assigned | what: send the deck | when: 2026-03-04 | note: Friday").entries, 0,
                "send the deck by 2026-03-04", false);
  EXPECT_EQ(state.items.at(1).when, "2026-03-04");
  EXPECT_EQ(state.items.at(1).note, "Friday");
  // The second date is well shaped but absent from the source, so it clears the stored date
  // instead of leaving the old one. The note is the same as before and is not appended twice.
  apply_entries(state, parse_ledger("#1 assigned | what: send the deck | when: 2026-03-05 | note: Friday").entries, 1,
                "the deck is due soon", false);
  EXPECT_EQ(state.items.at(1).when, "-");
  EXPECT_EQ(state.items.at(1).note, "Friday");
}

// Puts an active item into the state as earlier answers would have left it.
void add_item(LedgerState& state, std::uint64_t id, std::string who, std::string what, std::uint64_t request,
              std::string note = "", std::string when = "-") {
  LedgerEntry entry;
  entry.what = std::move(what);
  // Going through ledger_item_entry indexes the wording and marks the item as unchecked. Without
  // that, the flagging test would have nothing to look at when it folds an empty answer.
  LedgerItem& item = ledger_item_entry(state, id, entry, request);
  item.who = std::move(who);
  item.note = std::move(note);
  item.when = std::move(when);
  item.state = ItemState::Active;
}

// Items 1 and 2 differ in case and a full stop only, so they share a key. Item 3 says "surveys",
// which is another key, and must stay without flags whatever its owner.
TEST(LedgerState, SameWorkOtherOwnerFlags) {
  const struct {
    std::string first, second;
    bool flagged;
  } cases[] = {
      {"Lena", "Speaker 2", true},
      {"Lena", "?", true},
      {"?", "?", false},
      {"Lena", "Lena Berg", false},
  };
  for (const auto& c : cases) {
    LedgerState state;
    add_item(state, 1, c.first, "send the survey", 0);
    add_item(state, 2, c.second, "Send the survey.", 0);
    add_item(state, 3, "Ana", "send the surveys", 0);
    // No entry touches an item here, so the flags can come only from the items still waiting in
    // unchecked.
    apply_entries(state, {}, 1, "", false);
    EXPECT_EQ(state.items.at(1).flags.size(), c.flagged ? 1u : 0u) << c.first << " / " << c.second;
    EXPECT_EQ(state.items.at(2).flags.size(), c.flagged ? 1u : 0u) << c.first << " / " << c.second;
    EXPECT_TRUE(state.items.at(3).flags.empty());
    // Flags are set once.
    apply_entries(state, {}, 2, "", false);
    EXPECT_EQ(state.items.at(1).flags.size(), c.flagged ? 1u : 0u) << c.first << " / " << c.second;
  }
}

// Item 5 folds into item 1, the lower id. The unknown owner gives way to "Dan", the spelling
// longer by one character wins, the notes are joined, the missing date is filled in and the later
// last_request is taken, while first_request stays that of item 1.
TEST(LedgerState, MergesDuplicateActiveItems) {
  LedgerState state;
  add_item(state, 1, "?", "send the survey", 0, "soon");
  add_item(state, 3, "Mia", "order food", 1);
  add_item(state, 5, "Dan", "Send the survey!", 2, "Monday", "2026-01-09");
  // Set by hand on the item that will disappear, to show that its flags move to the one that is
  // kept.
  state.items.at(5).flags = {"same_work_other_owner"};
  merge_duplicate_items(state);
  ASSERT_EQ(ids(state), (std::vector<std::uint64_t>{1, 3}));
  const LedgerItem& kept = state.items.at(1);
  EXPECT_EQ(kept.who, "Dan");
  EXPECT_EQ(kept.what, "Send the survey!");
  EXPECT_EQ(kept.note, "soon Monday");
  EXPECT_EQ(kept.when, "2026-01-09");
  EXPECT_EQ(kept.last_request, 2u);
  EXPECT_EQ(kept.first_request, 0u);
  EXPECT_EQ(kept.flags, std::vector<std::string>{"same_work_other_owner"});
  // The merged item is gone from the lookups too: new work of its wording
  // lands on the kept item.
  apply_entries(state, parse_ledger("#5 done | what: send the survey").entries, 3, "", false);
  // Both content words match, which is enough for done. Number 5 belonged to the merged item and
  // plays no part in finding the target.
  EXPECT_EQ(state.items.at(1).state, ItemState::Done);

  // Two different known owners conflict, so equal wording alone does not merge them.
  LedgerState apart;
  add_item(apart, 1, "Dan", "send the survey", 0);
  add_item(apart, 2, "Mia", "send the survey", 0);
  merge_duplicate_items(apart);
  EXPECT_EQ(ids(apart), (std::vector<std::uint64_t>{1, 2}));
}

// The first answer occupies the largest possible id, so the second has no room above it. Its two
// lines repeat that number with other wordings and receive the smallest free ids, first 1 and then
// 2, instead of a counter wrapped round to 0.
TEST(LedgerState, UntrustedNumbersNeverWrapTheNewIds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const LedgerState state = fold({"#18446744073709551615 assigned | what: book the room",
                                  "#18446744073709551615 assigned | what: order food\n"
                                  "#18446744073709551615 assigned | what: print flyers"});
  EXPECT_EQ(ids(state), (std::vector<std::uint64_t>{1, 2, kMax}));
  EXPECT_EQ(state.items.at(1).what, "order food");
  EXPECT_EQ(state.items.at(2).what, "print flyers");
}

}  // namespace
}  // namespace zelvan::events_contract
