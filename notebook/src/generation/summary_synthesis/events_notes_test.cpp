/*
 * Checks the conversion of hand-built ledgers and requests into draft notes. Small builders make
 * segments, requests and active items, and expected digests are recomputed from the same request
 * values instead of being written out. The cases go from an empty ledger through grouping, action
 * fields and leftover counters to the source errors that stop a conversion.
 */
#include "generation/summary_synthesis/events_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation/note_content.h"
#include "json/write.h"

namespace zelvan::events_contract {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// These must be well-formed UUIDs, because segment_source rejects a request holding any other id.
constexpr const char* kIds[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                                "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};

Value segment(const char* id, std::string text) { return Value(Object{{"id", id}, {"text", std::move(text)}}); }

// The two fixed members are part of what gets hashed, so requests differ in digest only through
// their segments.
Value request(Array segments) {
  return Value(Object{{"purpose", "events"}, {"output_contract", "notes-events-v1"}, {"segments", std::move(segments)}});
}

// Dereferences the result unchecked, so it is meant for values that are known to hash.
std::string digest(const Value& value) { return *notes::json_sha256_hex(value); }

// Points into the object passed in, so that object must outlive the result. Null means absent,
// which the tests use to check that a member was not written.
const Value* member(const Object& object, std::string_view key) {
  for (const auto& m : object) {
    if (m.name == key) return &m.value;
  }
  return nullptr;
}

// Note, date and flags stay at their defaults; a test sets them afterwards where it needs them.
LedgerItem active(std::string who, std::string what, std::uint64_t first, std::uint64_t last) {
  LedgerItem item;
  item.who = std::move(who);
  item.what = std::move(what);
  item.state = ItemState::Active;
  item.first_request = first;
  item.last_request = last;
  return item;
}

TEST(EventsNotes, EmptyLedger) {
  const auto draft = parse_events_output(EventsLedger{}, {});
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->title, "Notes");
  EXPECT_TRUE(draft->decisions.empty() && draft->actions.empty() && draft->questions.empty());
  EXPECT_TRUE(draft->other_members.empty());
}

TEST(EventsNotes, DecisionsJoinTheirSources) {
  // Request 0 repeats an id, and requests 0 and 3 share one, so both the removal within a request
  // and the one across requests are exercised.
  const Array requests = {request({segment(kIds[0], "a"), segment(kIds[1], "b"), segment(kIds[0], "c")}),
                          request({segment(kIds[2], "x")}), request({segment(kIds[2], "y")}),
                          request({segment(kIds[1], "d"), segment(kIds[3], "e")})};
  EventsLedger ledger;
  // The two texts differ in case and final stop yet form one group, which keeps the wording seen
  // first.
  ledger.state.decided = {{0, "Free entry"}, {3, "free entry."}};
  ledger.state.open = {{2, "which day"}};
  const auto draft = parse_events_output(ledger, requests);
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->decisions.size(), 1u);
  const note_record::CitedText& decision = draft->decisions[0];
  EXPECT_EQ(decision.text, "Free entry");
  // Request 0 gives ids 0 and 1; request 3 gives 1 again, which is dropped, and then 3.
  EXPECT_EQ(decision.evidence, (std::vector<std::string>{kIds[0], kIds[1], kIds[3]}));
  EXPECT_EQ(*member(decision.other_members, "source_scope"), Value("input_chunk"));
  EXPECT_EQ(*member(decision.other_members, "source_chunk_hashes"),
            Value(Array{digest(requests[0]), digest(requests[3])}));
  EXPECT_EQ(*member(decision.other_members, "extraction_occurrence"),
            Value(Array{digest(requests[0]), "decision", 0}));
  ASSERT_EQ(draft->questions.size(), 1u);
  EXPECT_EQ(*member(draft->questions[0].other_members, "extraction_occurrence"),
            Value(Array{digest(requests[2]), "question", 0}));
}

TEST(EventsNotes, Actions) {
  // The first request holds a real and an impossible date, so the impossible one can fail on the
  // calendar alone and not for being missing from the source.
  const Array requests = {request({segment(kIds[0], "due 2026-02-28 and 2026-02-30")}),
                          request({segment(kIds[1], "later on 2026-03-01")})};
  EventsLedger ledger;
  // The date stands only in request 1, so this item gets it only if the text of its last request
  // is searched as well.
  LedgerItem both = active("Ana", "send the deck", 0, 1);
  both.note = "after review";
  both.when = "2026-03-01";
  both.flags = {"same_work_other_owner"};
  // Keys start at 3 so that an item id in the output cannot be mistaken for a list position.
  ledger.state.items[3] = both;
  LedgerItem once = active(" tbd ", "book the bus", 0, 0);
  once.when = "2026-02-30";
  ledger.state.items[4] = once;
  // 2026-02-28 is a real day, but it occurs in request 0 while this item was read from request 1.
  LedgerItem absent_date = active("X", "print", 1, 1);
  absent_date.when = "2026-02-28";
  ledger.state.items[5] = absent_date;
  ledger.state.items[6] = active("?", "  ", 0, 0);
  LedgerItem done = active("Ana", "old", 0, 0);
  done.state = ItemState::Done;
  ledger.state.items[7] = done;

  const auto draft = parse_events_output(ledger, requests);
  ASSERT_TRUE(draft);
  // Five items go in; the one with a blank task and the one already done are left out.
  ASSERT_EQ(draft->actions.size(), 3u);
  const note_record::DraftAction& a = draft->actions[0];
  EXPECT_EQ(a.task, "send the deck; after review");
  EXPECT_EQ(a.owner, "Ana");
  EXPECT_EQ(a.due_date, "2026-03-01");
  EXPECT_EQ(a.evidence, (std::vector<std::string>{kIds[0], kIds[1]}));
  // Carries the digest of the last request and the ledger id 3, although this is action 0 in the
  // draft.
  EXPECT_EQ(*member(a.other_members, "extraction_occurrence"), Value(Array{digest(requests[1]), "action", 3}));
  EXPECT_EQ(*member(a.other_members, "needs_review"), Value(true));
  EXPECT_EQ(*member(a.other_members, "review_flags"), Value(Array{"same_work_other_owner"}));

  const note_record::DraftAction& b = draft->actions[1];
  EXPECT_EQ(b.owner, std::nullopt);        // a placeholder owner
  EXPECT_EQ(b.due_date, std::nullopt);     // no calendar date
  EXPECT_EQ(b.evidence, std::vector<std::string>{kIds[0]});
  // First and last request are both 0, so the hash appears once.
  EXPECT_EQ(*member(b.other_members, "source_chunk_hashes"), Value(Array{digest(requests[0])}));
  EXPECT_EQ(member(b.other_members, "needs_review"), nullptr);

  const note_record::DraftAction& c = draft->actions[2];
  EXPECT_EQ(c.owner, "X");
  EXPECT_EQ(c.due_date, std::nullopt);     // the date is not in its source
}

TEST(EventsNotes, Counters) {
  const Array requests = {request({segment(kIds[0], "a")})};
  EventsLedger ledger;
  // One item more than the 30 that the omitted count lets pass, so the count below is 1.
  for (std::uint64_t id = 1; id <= 31; ++id) ledger.state.items[id] = active("Ana", "task " + std::to_string(id), 0, 0);
  ledger.state.orphans = {{0, "#4 done | who: ? | what:  | when: - | note: -"}};
  ledger.unparsed = {{0, "hello"}};
  ledger.blank_lines = {{0, 2}};
  ledger.echoed_lines = {{0, 1}};
  const auto draft = parse_events_output(ledger, requests);
  ASSERT_TRUE(draft);
  // Reading the converted record shows that the extra members end up at its top level.
  const Value record = note_record::draft_notes_to_value(*draft);
  EXPECT_EQ(*record.find("events_orphans"),
            Value(Array{Value(Object{{"chunk", 0}, {"line", "#4 done | who: ? | what:  | when: - | note: -"}})}));
  EXPECT_EQ(*record.find("events_unparsed"), Value(Array{Value(Object{{"chunk", 0}, {"line", "hello"}})}));
  EXPECT_EQ(*record.find("events_state_omitted"), Value(1));
  EXPECT_EQ(*record.find("events_blank_lines"), Value(Array{Value(Object{{"chunk", 0}, {"count", 2}})}));
  EXPECT_EQ(*record.find("events_echoed_lines"), Value(Array{Value(Object{{"chunk", 0}, {"count", 1}})}));

  // With 30 items left the member must be missing, not present with a value of 0.
  ledger.state.items.erase(31);
  const auto thirty = parse_events_output(ledger, requests);
  ASSERT_TRUE(thirty);
  EXPECT_EQ(note_record::draft_notes_to_value(*thirty).find("events_state_omitted"), nullptr);
}

TEST(EventsNotes, BadSourcesFailTheWholeConversion) {
  const struct {
    const char* name;
    Array requests;
    EngineError::Variant error;
  } cases[] = {
      {"request past the list", {}, EngineError::InvalidEvidence},
      {"no segment list", {Value(Object{{"segments", "x"}})}, EngineError::InvalidEvidence},
      {"no segments", {request({})}, EngineError::InvalidEvidence},
      {"id not a text", {request({Value(Object{{"id", 7}}) })}, EngineError::InvalidEvidence},
      {"id not a UUID", {request({segment(kIds[0], "a"), segment("seg-2", "b")})}, EngineError::InvalidIdentifier},
  };
  // Every case is reached through one active item that points at request 0; with an empty ledger
  // the requests would not be looked up at all.
  for (const auto& c : cases) {
    EventsLedger ledger;
    ledger.state.items[1] = active("Ana", "task", 0, 0);
    const auto draft = parse_events_output(ledger, c.requests);
    ASSERT_FALSE(draft) << c.name;
    // In the last case the first segment is valid and the second is not, so one bad id is enough
    // to fail the request.
    EXPECT_EQ(draft.error().variant, c.error) << c.name;
  }
  // Upper-case ids are UUIDs too and are kept as written.
  const auto upper = segment_source({request({segment("00000000-0000-4000-8000-00000000000A", "t")})}, 0);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->ids, std::vector<std::string>{"00000000-0000-4000-8000-00000000000A"});
}

}  // namespace
}  // namespace zelvan::events_contract
