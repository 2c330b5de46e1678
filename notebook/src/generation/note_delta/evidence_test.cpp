/*
 * Checks how notes come by their evidence, owners, due dates and outline, and how labelled task
 * lines in the source become explicit fields. Several evidence tests turn a JSON answer into notes
 * with notes_of and then hand the same answer and request to attach_excerpt_evidence, because a
 * number in the answer is a position among the excerpts of that request. Others build the notes by
 * hand to control what they hold before the call. The explicit field tests call collecting,
 * sharing, merging and lookup directly and mostly compare written JSON, so the order of members in
 * the expected texts matters.
 */
#include "generation/note_delta/evidence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "generation/note_content.h"
#include "generation/note_delta/answers.h"
#include "generation/note_delta/explicit_fields.h"
#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;
using note_record::DraftNotes;
using core::json::testing::written;
using Ids = std::vector<std::string>;

using core::json::testing::parsed;

// The way answers are read: rewritten into items, then into notes.
DraftNotes notes_of(std::string_view answer, const Value& request) {
  auto items = output_to_items(answer, request);
  // A failed rewrite is recorded without leaving the function, since gtest's ASSERT macros cannot
  // be used where a value is returned. The notes are then read from "{}", so the caller goes on
  // without dereferencing a failed result.
  EXPECT_TRUE(items) << answer;
  return notes::read_note_content(items ? *items : std::string("{}"), {}, "Notes");
}

// A meeting in two groups: group 0 is speech, group 1 a document with
// labelled task lines.
Value meeting_request() {
  // Joined, a1 and a2 read "We agree to ship on Friday. Bo will draft the release notes.", which
  // gives excerpts 0 and 1; the document lines follow as 2, 3 and 4. Numbers in the answers count
  // on this order, so a segment added in front would shift them.
  Value request = parsed(R"({"output_contract":"notes-delta-v8","audio_sources":["a1","a2"],
    "source_groups":{"a1":0,"a2":0,"d1":1,"d2":1,"d3":1},
    "segments":[
      {"id":"a1","text":"We agree to ship on Friday. Bo will"},
      {"id":"a2","text":"draft the release notes."},
      {"id":"d1","text":"Task: Send the report."},
      {"id":"d2","text":"Owner: QA lead."},
      {"id":"d3","text":"Due: 2025-03-14."}]})");
  // The collector reads a plan of chunks, so the request is wrapped as the single chunk of one.
  // Its segments and groups must be complete by then, as the fields are computed from them.
  Value plan = Value::object();
  Value chunks = Value::array();
  chunks.push(request);
  plan.set("chunks", std::move(chunks));
  request.set("explicit_task_fields", collect_explicit_task_fields(plan).value());
  return request;
}

// A decision meets the source in three ways here: the first repeats the words of excerpt 0, the
// number 1 points at excerpt 1, and the reworded one matches no excerpt.
TEST(ExcerptEvidence, QuotesAndPositionsCiteTheirSegments) {
  const Value request = meeting_request();
  const std::string answer = R"({"summary":["Release planned."],"decisions":["We agree to ship on Friday.",1,"Reworded choice"],
      "questions":[],"actions":[{"task":"Bo will draft the release notes","owner":"Bo","due_date":"2025-01-01"}]})";
  DraftNotes notes = notes_of(answer, request);
  // Evidence set by hand shows what a decision without a match gets: its list stays as it was and
  // is not emptied.
  notes.decisions[2].evidence = {"kept"};
  ASSERT_TRUE(attach_excerpt_evidence(answer, request, notes));

  EXPECT_EQ(notes.decisions[0].evidence, (Ids{"a1"}));
  EXPECT_EQ(notes.decisions[1].evidence, (Ids{"a1", "a2"}));  // "Bo will draft ..." spans both
  EXPECT_EQ(notes.decisions[2].evidence, (Ids{"kept"}));
  // The task has no final full stop while excerpt 1 ends in one, and it is still found there.
  EXPECT_EQ(notes.actions[0].evidence, (Ids{"a1", "a2"}));
  EXPECT_EQ(notes.actions[0].owner, "Bo");
  EXPECT_FALSE(notes.actions[0].due_date);  // the source states no such date

  // v8 notes get the outline derived from their categories, marked as such.
  ASSERT_EQ(notes.outline.size(), 3u);
  // The empty questions get no heading, which leaves three of them, in the order summary, actions,
  // decisions.
  EXPECT_EQ(notes.outline[0].text, "Summary");
  EXPECT_EQ(notes.outline[1].text, "Action items");
  EXPECT_EQ(notes.outline[1].children[0].text, "Bo will draft the release notes");
  EXPECT_EQ(notes.outline[2].text, "Decisions");
  // A heading cites its items' evidence together, each id once: {a1}, {a1, a2} and {kept} give
  // three ids.
  EXPECT_EQ(notes.outline[2].evidence, (Ids{"a1", "a2", "kept"}));
  EXPECT_NE(note_record::encode_draft_notes(notes).find(R"("outline_origin":"derived_categories_v1")"), std::string::npos);
}

// The first task is the labelled one of group 1, so Carol and 2025-04-01 give way to the values of
// d2 and d3, and those two lines join d1 in the evidence.
TEST(ExcerptEvidence, SourceStatedOwnerAndDateOverrideGuesses) {
  const Value request = meeting_request();
  // The collected fields are checked first, so a failure further down lies in applying them. Group
  // 0 has no labelled line and therefore no entry, and the closing full stop is not part of a
  // value: "Owner: QA lead." gives "QA lead".
  EXPECT_EQ(written(*request.find("explicit_task_fields")),
            R"({"1":{"records":[{"task":"Send the report","task_sources":["d1"],)"
            R"("owner":{"value":"QA lead","evidence":["d2"]},"due_date":{"value":"2025-03-14","evidence":["d3"]}}]}})");

  const std::string answer =
      R"({"actions":[{"task":"Send the report","owner":"Carol","due_date":"2025-04-01"},{"task":"Unrelated","owner":"Bo"}]})";
  DraftNotes notes = notes_of(answer, request);
  ASSERT_TRUE(attach_excerpt_evidence(answer, request, notes));
  EXPECT_EQ(notes.actions[0].owner, "QA lead");
  EXPECT_EQ(notes.actions[0].due_date, "2025-03-14");
  EXPECT_EQ(notes.actions[0].evidence, (Ids{"d1", "d2", "d3"}));
  // Without a match, the owner must still occur in some group's text.
  EXPECT_EQ(notes.actions[1].owner, "Bo");
  // Bo is named in the speech of group 0, which is enough to keep the owner but adds no citation:
  // evidence comes from the task, and "Unrelated" is found nowhere.
  EXPECT_TRUE(notes.actions[1].evidence.empty());
}

// A task found in the source narrows the search for its owner to the group it was found in. "send
// the deck" stands in x, so group 0 is searched, and that text has "Ana" but not "ana".
TEST(ExcerptEvidence, OwnersMustOccurInTheMatchedGroups) {
  Value request = parsed(R"({"output_contract":"notes-delta-v7","source_groups":{"x":0,"y":1},
      "segments":[{"id":"x","text":"Ana: send the deck. It is due 14 March."},{"id":"y","text":"Ana. bob"}]})");
  const std::string answer = R"({"actions":[{"task":"send the deck","owner":"ana","due_date":"2025-03-14"},
      {"task":"send the deck","owner":"Bob"}]})";
  DraftNotes notes = notes_of(answer, request);
  ASSERT_TRUE(attach_excerpt_evidence(answer, request, notes));
  EXPECT_FALSE(notes.actions[0].owner);     // capitals count
  EXPECT_FALSE(notes.actions[0].due_date);  // "14 March" is not the date
  EXPECT_FALSE(notes.actions[1].owner);     // only group 1 says "bob"
  EXPECT_TRUE(notes.outline.empty());       // v7 has no derived outline
}

// Owners are looked up in the words of a whole group taken in order. Group 0 reads The, deck,
// goes, to, Ana, Lee, on, Monday, so "Ana Lee" is found across s1 and s2, while "Monday Bo" would
// need the end of s2 and the start of s3, whose groups differ.
TEST(ExcerptEvidence, AnOwnerRunMayCrossTheExcerptsOfItsGroupButNotTheGroups) {
  const Value request = parsed(R"({"output_contract":"notes-delta-v8","source_groups":{"s1":0,"s2":0,"s3":1},
      "segments":[{"id":"s1","text":"The deck goes to Ana"},{"id":"s2","text":"Lee on Monday."},
                  {"id":"s3","text":"Bo Chen reviews it."}]})");
  const struct {
    std::string_view owner;
    bool kept;
  } cases[] = {
      {"Ana", true},
      {"Ana Lee", true},       // the last word of one excerpt, the first of the next
      {"ana lee", false},      // capitals count
      {"Lee Ana", false},      // the words in the other order
      {"Bo Chen", false},      // said only in a group the task did not come from
      {"Monday Bo", false},    // no run across two groups
  };
  for (const auto& c : cases) {
    // The task is given as position 0, so it cites s1 in every case, whether or not the owner is
    // kept, and the owner is the one thing that varies.
    const std::string answer = R"({"actions":[{"task":0,"owner":")" + std::string(c.owner) + R"("}]})";
    DraftNotes notes = notes_of(answer, request);
    ASSERT_EQ(notes.actions.size(), 1u) << c.owner;
    ASSERT_TRUE(attach_excerpt_evidence(answer, request, notes)) << c.owner;
    EXPECT_EQ(notes.actions[0].evidence, (Ids{"s1"})) << c.owner;
    EXPECT_EQ(notes.actions[0].owner.has_value(), c.kept) << c.owner;
  }
}

TEST(ExcerptEvidence, DerivedOutlineOnlyWhenMarked) {
  DraftNotes notes;
  // Summary and actions stay empty, so a rebuild can give two headings at most. The evidence is
  // put in as b, a to show that the heading lists it sorted.
  notes.decisions = {{"D", {"b", "a"}, {}}};
  notes.questions = {{"Q", {"a"}, {}}};
  notes.outline = {{"Mine", {}, {}, {}}};
  rebuild_derived_outline(notes);
  ASSERT_EQ(notes.outline.size(), 1u);

  // The marker alone makes an outline replaceable: the call that kept "Mine" a moment ago now
  // discards it.
  notes.other_members.push_back({"outline_origin", Value(kDerivedOutlineOrigin)});
  rebuild_derived_outline(notes);
  ASSERT_EQ(notes.outline.size(), 2u);
  EXPECT_EQ(notes.outline[0].text, "Decisions");
  EXPECT_EQ(notes.outline[0].evidence, (Ids{"a", "b"}));
  EXPECT_EQ(notes.outline[1].text, "Open questions");
}

// The notes are compared as a whole with a copy taken before the call, so a partly written result
// would show even when the right error comes back.
TEST(ExcerptEvidence, FailuresLeaveNotesAsTheyWere) {
  Value request = parsed(R"({"output_contract":"notes-delta-v8","segments":[{"text":"No id here."}]})");
  // The request yields a single excerpt. Position 0 exists but has no id to cite, which is a fault
  // of the evidence; position 3 is past the end, and a list of three numbers is no action, which
  // are faults of the answer.
  const struct {
    std::string_view answer;
    EngineError::Variant error;
  } cases[] = {
      {R"({"decisions":[0]})", EngineError::InvalidEvidence},  // the excerpt has no source id
      {R"({"decisions":[3]})", EngineError::InvalidModelOutput},
      {R"({"actions":[[0,1,2]]})", EngineError::InvalidModelOutput},
  };
  for (const auto& c : cases) {
    DraftNotes notes;
    notes.title = "T";
    notes.decisions = {{"No id here.", {"old"}, {}}};
    const DraftNotes before = notes;
    auto attached = attach_excerpt_evidence(c.answer, request, notes);
    ASSERT_FALSE(attached) << c.answer;
    EXPECT_EQ(attached.error().variant, c.error);
    EXPECT_EQ(notes, before);
  }
  // Older contracts and answers that are not JSON get nothing.
  for (std::string_view contract : {"notes-delta-v2", "notes-delta-v8"}) {
    // The v2 contract is paired with a readable answer and v8 with an unreadable one, so each
    // reason for doing nothing is tested by itself. Both calls succeed, so success does not tell a
    // caller that evidence was added.
    request.set("output_contract", contract);
    DraftNotes notes;
    EXPECT_TRUE(attach_excerpt_evidence(contract == "notes-delta-v2" ? "{}" : "not json", request, notes));
    EXPECT_EQ(notes, DraftNotes{});
  }
}

// A missing member and a null one mean different things. Without "owner", no owner line applied to
// the task; with null, a line did apply but gave no usable or agreed value.
TEST(ExplicitFields, LabelledLinesBecomeRecords) {
  // Line i becomes segment "s<i>" of a single chunk, with every line in group 0, so the expected
  // texts cite lines by index: s3 is the fourth line.
  const auto fields_of = [](std::vector<std::string_view> lines) {
    Value segments = Value::array();
    Value groups = Value::object();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Value segment = Value::object();
      segment.set("id", "s" + std::to_string(i));
      segment.set("text", lines[i]);
      segments.push(std::move(segment));
      groups.set("s" + std::to_string(i), 0);
    }
    Value chunk = Value::object();
    chunk.set("segments", std::move(segments));
    chunk.set("source_groups", std::move(groups));
    Value plan = Value::object();
    plan.set("chunks", Value(core::json::Array{chunk}));
    return written(collect_explicit_task_fields(plan).value());
  };
  // In the second case Ana and Bo disagree, so A has a null owner, while "Cy." and "Cy" are equal
  // once the full stop is dropped, so B cites both s5 and s6. Neither "next Friday" nor 2025-02-30
  // is a date of the calendar, so both give null.
  const struct {
    std::vector<std::string_view> lines;
    std::string_view fields;
  } cases[] = {
      // An owner line before the first task applies to it.
      {{"Owner: QA lead", "Task: Send it", "Task: Other", "Owner: Late"},
       R"({"0":{"records":[{"task":"Send it","task_sources":["s1"],"owner":{"value":"QA lead","evidence":["s0"]}},{"task":"Other","task_sources":["s2"],"owner":{"value":"Late","evidence":["s3"]}}]}})"},
      // Disagreeing or unusable values are null; agreeing ones gather their lines.
      {{"Task: A", "Owner: Ana", "Owner: Bo", "Due: next Friday", "Task: B", "Assignee: Cy.", "Owner: Cy", "Deadline: 2025-02-30"},
       R"({"0":{"records":[{"task":"A","task_sources":["s0"],"owner":null,"due_date":null},{"task":"B","task_sources":["s4"],"owner":{"value":"Cy","evidence":["s5","s6"]},"due_date":null}]}})"},
      // A line without a label ends the task; placeholders are null.
      {{"Task: X", "Then we talked.", "Owner: Y", "Task: Z", "Owner: n/a"},
       R"({"0":{"records":[{"task":"X","task_sources":["s0"]},{"task":"Z","task_sources":["s3"],"owner":null}]}})"},
      // A value the sentence cutting split is joined back before it is read.
      {{"Task: Pay", "Due date: Jan. 5, 2025."},
       R"({"0":{"records":[{"task":"Pay","task_sources":["s0"],"due_date":null}]}})"},
      {{"Nothing labelled."}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.lines), c.fields) << c.lines[0];
}

// Acceptance must not depend on a labelled line being present. Two chunks that put s0 in group 0
// and in group 1 are refused both with "Task: one" and with plain text.
TEST(ExplicitFields, PartsThatCannotBeJoinedAreRefusedWithOrWithoutLabels) {
  const struct {
    std::string_view plan;
    std::optional<EngineError::Variant> error;
  } cases[] = {
      {R"({"chunks":[{"segments":[{"id":"s0","text":"No label here."}],"source_groups":{"s0":0}}]})", std::nullopt},
      {R"({"chunks":[]})", std::nullopt},
      {R"({"chunks":[{"segments":[{"id":"s0"}]}]})", EngineError::InvalidConfig},
      {R"({"chunks":[{"segments":[{"id":"s0","text":"Task: a"},{"id":"s1","text":7}]}]})", EngineError::InvalidConfig},
      {R"({"chunks":[{"segments":{}}]})", EngineError::InvalidConfig},
      {R"({"chunks":[{"segments":[{"id":"s0","text":"one"}],"source_groups":{"s0":0}},)"
       R"({"segments":[{"id":"s0","text":"two"}],"source_groups":{"s0":1}}]})", EngineError::InvalidEvidence},
      {R"({"chunks":[{"segments":[{"id":"s0","text":"Task: one"}],"source_groups":{"s0":0}},)"
       R"({"segments":[{"id":"s0","text":"two"}],"source_groups":{"s0":1}}]})", EngineError::InvalidEvidence},
      {R"({"chunks":[{"segments":[{"id":"s0","text":"one"}],"audio_sources":"s0"}]})", EngineError::InvalidEvidence},
  };
  for (const auto& c : cases) {
    const auto fields = collect_explicit_task_fields(parsed(c.plan));
    // A plan without an expected error must be accepted and give an empty object, not a failure
    // for having nothing to collect.
    if (!c.error) {
      ASSERT_TRUE(fields) << c.plan;
      EXPECT_EQ(written(*fields), "{}") << c.plan;
      continue;
    }
    ASSERT_FALSE(fields) << c.plan;
    EXPECT_EQ(fields.error().variant, *c.error) << c.plan;
  }
}

TEST(ExplicitFields, ChunkShareMergeAndLookup) {
  // The chunk has s2 in group 0, so record B stays and A, which cites s1, is left out. Group 1 is
  // not among the chunk's groups, and group 2 has no records to filter and passes whole.
  const Value fields = parsed(R"({"0":{"records":[{"task":"A","task_sources":["s1"]},{"task":"B","task_sources":["s2"]}]},
      "1":{"records":[{"task":"C","task_sources":["s3"]}]},"2":{"note":"kept"}})");
  EXPECT_EQ(written(explicit_fields_for_chunk(fields, parsed(R"({"source_groups":{"s2":0,"s9":2}})")).value()),
            R"({"0":{"records":[{"task":"B","task_sources":["s2"]}]},"2":{"note":"kept"}})");
  // Group 1 is asked for, but its one record cites s3, which the chunk lacks. A group left without
  // records disappears, so the result is empty.
  EXPECT_EQ(written(explicit_fields_for_chunk(fields, parsed(R"({"source_groups":{"s9":1}})")).value()), "{}");
  EXPECT_EQ(explicit_fields_for_chunk(fields, parsed("{}")).error().variant, EngineError::InvalidEvidence);

  // Incoming records are compared with those the entry held before the merge, not with each other:
  // B and A are already there and are skipped, while both copies of C are added.
  Value entry = parsed(R"({"records":[{"task":"A"},{"task":"B"}]})");
  ASSERT_TRUE(merge_explicit_group(entry, parsed(R"({"records":[{"task":"B"},{"task":"C"},{"task":"C"},{"task":"A"}]})")));
  EXPECT_EQ(written(entry), R"({"records":[{"task":"A"},{"task":"B"},{"task":"C"},{"task":"C"}]})");
  EXPECT_EQ(merge_explicit_group(entry, parsed(R"({"records":{}})")).error().variant, EngineError::InvalidEvidence);

  // Lookup needs a single match. Both records cite s2, so that id finds none; s1 belongs to the
  // first alone and decides; without ids the equal tasks cannot be told apart.
  const Value twice = parsed(R"({"records":[{"task":"Send","task_sources":["s1","s2"]},{"task":"Send","task_sources":["s2"]}]})");
  EXPECT_FALSE(find_explicit_record(twice, "Send", {"s2"}, true));
  EXPECT_TRUE(find_explicit_record(twice, "Send", {"s1"}, true));
  EXPECT_FALSE(find_explicit_record(twice, "Send", {}, true));
  // The last argument chooses how tasks compare: false accepts "the deck" inside "Send the deck
  // now", true asks for the whole task.
  EXPECT_TRUE(find_explicit_record(parsed(R"({"records":[{"task":"Send the deck now"}]})"), "the deck", {}, false));
  EXPECT_FALSE(find_explicit_record(parsed(R"({"records":[{"task":"Send the deck now"}]})"), "the deck", {}, true));

  // The image lookup finds a record when the task says more than the labelled one and shares its
  // source. The label "Task:" does not hinder the match, but the bare "Call Ana" or another source
  // id finds nothing.
  const Value images = parsed(R"({"explicit_task_fields":{"0":{"records":[{"task":"Task: Call Ana","task_sources":["i1"]}]}}})");
  EXPECT_TRUE(find_image_explicit_record(images, "Call Ana about the budget", {"i1"}));
  EXPECT_FALSE(find_image_explicit_record(images, "Call Ana", {"i1"}));
  EXPECT_FALSE(find_image_explicit_record(images, "Call Ana about it", {"i2"}));
}

}  // namespace
}  // namespace zelvan::note_delta
