/*
 * Runs the ledger readers on small hand-made jobs and checks both the counts they report and the
 * texts written from the state. The first tests pass requests and records through the different
 * readers to show which answers each one picks and where unused lines end up. A longer test drives
 * one LedgerFold through a series of changes and compares it each time with a fresh read. The
 * tests of the texts fill a LedgerState by hand, without any parsing, so that limits such as 30
 * items or 160 characters can be hit exactly.
 */
#include "events_contract/ledger_reading.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "events_contract/events_requests.h"

namespace zelvan::events_contract {
namespace {

using core::json::Object;
using core::json::Value;

// The text matters even where a test does not look at it, because entries are checked against
// their request's source. The placeholder flag is left out, not set to false, unless asked for.
Value events_request(std::string text, bool placeholder = false) {
  Value request(Object{{"purpose", "events"},
                       {"output_contract", "notes-events-v1"},
                       {"segments", Value(core::json::Array{Value(Object{{"id", "s"}, {"text", std::move(text)}})})}});
  if (placeholder) request.set("ledger_placeholder", true);
  return request;
}

// One set of records is read in three ways. It holds a record without text, a second answer to
// request 0 and an answer to a request of another purpose, and each reader treats these
// differently.
TEST(LedgerReading, EntryForms) {
  const core::json::Array requests = {
      events_request("Ana books the room."),
      Value(Object{{"purpose", "notes"}, {"output_contract", "notes-text-v1"}}),
      events_request("Ben orders food. Should we run a webinar?"),
      events_request("Cy prints flyers."),
  };
  const std::string a0 = "#1 assigned | who: Ana | what: book the room\nEND";
  const std::string a2 = "#1 assigned | who: Ben | what: order food\n#2 proposed | what: run a webinar\nEND";
  const std::string a3 = "#1 assigned | who: Cy | what: print flyers\nEND";
  const std::vector<AnswerRecord> records = {
      {0, std::nullopt}, {0, a0}, {0, "#1 assigned | what: ignored second answer\nEND"},
      {1, "#1 assigned | what: not an events request\nEND"}, {2, a2}, {3, a3}};

  // The end is exclusive, so request 3 stays out, and request 1 is skipped for its purpose.
  // Request 0 uses a0, its first record with text. That leaves two answers, with one item from a0
  // and two from a2.
  const EventsLedger range = read_events_ledger(requests, 0, 3, records);
  EXPECT_EQ(range.answers_read, 2u);
  ASSERT_EQ(range.state.items.size(), 3u);
  EXPECT_EQ(range.state.items.begin()->second.what, "book the room");

  // Every record of an events request, the second answer to request 0 included.
  const EventsLedger all = read_events_ledger(requests, records);
  EXPECT_EQ(all.answers_read, 4u);

  // Pairs are read with no request test, up to the first pair without text.
  const EventsLedger pairs = read_events_ledger_pairs(requests, {{1, a0}, {3, a3}, {2, std::nullopt}, {2, a2}});
  // The answer to request 1 counts here, and the pair without text ends the reading, so a2 behind
  // it is never reached.
  EXPECT_EQ(pairs.answers_read, 2u);
  EXPECT_EQ(pairs.state.items.size(), 2u);
}

// Each line of the first answer before "END" lands in a different list: the webinar proposal as an
// echo, since the request speaks only of the budget, the "-" description as a blank line and the
// last as unparsed text. The "NONE" answer adds nothing but still counts as read.
TEST(LedgerReading, RecordsWhatItLeftAside) {
  const core::json::Array requests = {events_request("We spoke about the budget."), events_request("Nothing.")};
  const EventsLedger ledger = read_events_ledger_pairs(
      requests, {{0, "#3 proposed | who: Speaker 2 | what: run a webinar | when: - | note: -\n"
                     "#4 assigned | what: -\nnot a ledger line\nEND"},
                 {1, "NONE"}});
  EXPECT_EQ(ledger.answers_read, 2u);
  EXPECT_TRUE(ledger.state.items.empty());
  EXPECT_EQ(ledger.echoed_lines, (std::vector<RequestCount>{{0, 1}}));
  EXPECT_EQ(ledger.blank_lines, (std::vector<RequestCount>{{0, 1}}));
  EXPECT_EQ(ledger.unparsed, (std::vector<RequestText>{{0, "not a ledger line"}}));

  const EventsLedger empty = read_events_ledger(requests, {});
  EXPECT_EQ(empty.answers_read, 0u);
  EXPECT_EQ(render_ledger(empty.state), std::nullopt);
  EXPECT_EQ(state_text(empty.state), "(none)");
}

// The second answer is a bare "#1 done" with no description, and its request carries the flag. It
// has to close the item that the first answer created.
TEST(LedgerReading, PlaceholderFlagComesFromTheRequest) {
  const core::json::Array requests = {events_request("a"), events_request("b", true)};
  const EventsLedger ledger =
      read_events_ledger_pairs(requests, {{0, "#1 assigned | what: book the room\nEND"}, {1, "#1 done\nEND"}});
  EXPECT_EQ(ledger.state.items.at(1).state, ItemState::Done);
}

// EventsLedger has no equality operator of its own, so its fields are compared one by one; a new
// field needs a line here to be covered.
void expect_same_ledger(const EventsLedger& kept, const EventsLedger& read) {
  EXPECT_EQ(kept.state, read.state);
  EXPECT_EQ(state_text(kept.state), state_text(read.state));
  EXPECT_EQ(kept.unparsed, read.unparsed);
  EXPECT_EQ(kept.blank_lines, read.blank_lines);
  EXPECT_EQ(kept.echoed_lines, read.echoed_lines);
  EXPECT_EQ(kept.answers_read, read.answers_read);
}

// A kept fold answers what reading every answer again answers, whatever
// changed between two calls.
TEST(LedgerReading, KeptFoldEqualsReadingAgain) {
  core::json::Array requests = {
      events_request("Ana books the room. Ana and Ben book the room."),
      Value(Object{{"purpose", "notes"}, {"output_contract", "notes-text-v1"}}),
      events_request("Ben orders food."),
      events_request("Cy prints flyers.", true),
      events_request("The room is booked."),
  };
  // Request 2 has a record without text before its real answer, and request 1 has an answer that
  // must not be read, so the kept fold has to pick answers just as a fresh read does.
  std::vector<AnswerRecord> records = {
      {0, "#1 assigned | who: Ana | what: book the room | when: - | note: before Friday\n"
          "#2 assigned | who: Ben | what: book the room\nnot a line\n\nEND"},
      {1, "#1 assigned | what: not an events request\nEND"},
      {2, std::nullopt},
      {2, "#1 assigned | who: Ben | what: order food\n#2 decided | what: food for twenty\nEND"},
      {3, "#1 done\n#2 open | what: which printer\nEND"},
      {4, "#1 done | who: Ana | what: book the room\nEND"}};
  struct Step {
    const char* what;
    std::uint64_t end;
    std::function<void()> change;
  };
  // The steps depend on their order: each change stays in place for the steps after it. The first
  // six only move the end, forward, past the list and back; the others change a request or an
  // answer that was folded before.
  const std::vector<Step> steps = {
      {"first part", 1, [] {}},
      {"same part again", 1, [] {}},
      {"two parts on", 3, [] {}},
      {"to the end", 5, [] {}},
      {"past the last part", 9, [] {}},
      {"back to an earlier part", 2, [] {}},
      {"a first answer added before the folded ones", 5,
       [&] { records.insert(records.begin(), AnswerRecord{2, "#1 proposed | what: order drinks\nEND"}); }},
      {"an earlier request changed", 5, [&] { requests[3].set("ledger_placeholder", false); }},
      {"an earlier answer changed", 5,
       [&] { records.back().answer = "#1 cancelled | who: Ana | what: book the room\nEND"; }},
      {"a request no longer of events", 5, [&] { requests[0].set("purpose", "notes"); }},
      {"no answers", 5, [&] { records.clear(); }},
  };
  // One object has to serve all the steps; a new one for each step would never have anything kept
  // to reuse or throw away.
  LedgerFold fold;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change runs before both reads, so they see the same input.
    step.change();
    expect_same_ledger(fold.fold(requests, step.end, records), read_events_ledger(requests, 0, step.end, records));
  }
}

// Uses one request as both first and last touch, and leaves the deadline at its default.
LedgerItem item(std::string who, std::string what, ItemState state, std::uint64_t last, std::string note = "") {
  LedgerItem i;
  i.who = std::move(who);
  i.what = std::move(what);
  i.state = state;
  i.note = std::move(note);
  i.first_request = last;
  i.last_request = last;
  return i;
}

TEST(LedgerTexts, StateTextShowsRecentWork) {
  LedgerState state;
  EXPECT_EQ(state_text(state), "(none)");
  // 31 active items touched by requests 0..30 (item id = request + 1).
  for (std::uint64_t i = 0; i < 31; ++i) state.items[i + 1] = item("Ana", "task " + std::to_string(i), ItemState::Active, i);
  // The closed items test both limits at once. Item 40 was touched by request 30, the latest, so
  // it is listed, and its note of 161 characters is cut; item 41 was touched by request 29 and
  // stays out. Item 42 has a note of exactly 160 characters, which must appear without dots.
  state.items[40] = item("Ben", "book the hall", ItemState::Cancelled, 30, std::string(161, 'n'));
  state.items[41] = item("?", "old work", ItemState::Cancelled, 29);
  state.items[42] = item("Cy", "long note", ItemState::Active, 30, std::string(160, 'x'));
  const std::string text = state_text(state);
  // Items 1 and 2 are the least recent of 32 active items.
  EXPECT_EQ(text.find("1. Ana - task 0 "), std::string::npos);
  EXPECT_EQ(text.find("\n2. Ana"), std::string::npos);
  EXPECT_TRUE(text.starts_with("3. Ana - task 2 (active)\n4. Ana"));
  // The line breaks around the entry prove its place: items are printed by id, so 40 stands
  // between the active items 31 and 42.
  EXPECT_NE(text.find("\n40. Ben - book the hall (cancelled; " + std::string(160, 'n') + "...)\n"), std::string::npos);
  EXPECT_EQ(text.find("41."), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n42. Cy - long note (active; " + std::string(160, 'x') + ")"));
  EXPECT_EQ(omitted_active_items(state), 2u);
}

// All ten items were touched by the same request, so the id decides, and the eight largest, 3 to
// 10, remain.
TEST(LedgerTexts, StateTextListsAtMostEightRecentOthers) {
  LedgerState state;
  for (std::uint64_t id = 1; id <= 10; ++id) state.items[id] = item("?", "w", ItemState::Done, 4);
  EXPECT_TRUE(state_text(state).starts_with("3. ? - w (done)\n4."));
  // Notes are cut by characters, never inside one.
  state.items[11] = item("?", "w", ItemState::Active, 4, std::string(159, 'a') + "éé");
  EXPECT_NE(state_text(state).find(std::string(159, 'a') + "é...)"), std::string::npos);
}

// Four items give two lines. Item 2 is hidden by the active item 1 with the same wording, and item
// 4 has no state. The "-" as holder is written as "?", and the three decided texts shrink to one
// line because two are equal in normal form and one is "-".
TEST(LedgerTexts, RenderLedger) {
  LedgerState state;
  state.items[1] = item("?", "send the survey", ItemState::Active, 0, "tomorrow");
  state.items[1].when = "2026-02-03";
  state.items[2] = item("Mia", "Send the survey!", ItemState::Rejected, 0);
  state.items[3] = item("-", "book the hall", ItemState::Done, 1);
  state.items[4] = item("Dan", "drafted", ItemState::None, 1);
  state.decided = {{0, "free entry"}, {2, "Free entry."}, {2, "-"}};
  state.open = {{1, "which day"}};
  EXPECT_EQ(render_ledger(state),
            "active | who: ? | what: send the survey | note: tomorrow | when: 2026-02-03\n"
            "done | who: ? | what: book the hall | note: -\n"
            "decided | what: free entry\n"
            "open | what: which day");
}

TEST(LedgerTexts, GroupsTexts) {
  // Request 3 uses the wording twice but is listed once, and the group keeps the first spelling,
  // without its outer spaces.
  EXPECT_EQ(group_texts({{0, " Free entry "}, {3, "free ENTRY."}, {3, "free entry"}, {1, "-"}, {1, "  "}, {2, "Other"}}),
            (std::vector<TextGroup>{{{0, 3}, "Free entry"}, {{2}, "Other"}}));

  // "a b" and "A, b" share a normal form, so this list has two groups, with elements 0 and 2 in
  // the first and element 1 in the second. Against three different texts the first group therefore
  // maps to 0 and 2, the second to 1.
  const std::vector<RequestText> first = {{0, "a b"}, {1, "c"}, {1, "A, b"}};
  EXPECT_EQ(map_text_groups(first, {{0, "x"}, {1, "y"}, {1, "z"}}),
            (std::optional<std::vector<std::vector<std::size_t>>>{{{0, 2}, {1}}}));
  // Three ways to fail: the lists differ in length, element 1 belongs to request 1 in one list and
  // 2 in the other, or element 1 is "-" and has no group.
  EXPECT_EQ(map_text_groups(first, {{0, "x"}, {1, "y"}}), std::nullopt);
  EXPECT_EQ(map_text_groups(first, {{0, "x"}, {2, "y"}, {1, "z"}}), std::nullopt);
  EXPECT_EQ(map_text_groups(first, {{0, "x"}, {1, "-"}, {1, "z"}}), std::nullopt);
}

}  // namespace
}  // namespace zelvan::events_contract
