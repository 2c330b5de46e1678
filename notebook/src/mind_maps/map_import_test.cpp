/*
 * Runs import_outline against a temporary notebook with one new document per test, then reads the
 * map back to check tree shape, import keys, orders, ids and archive groups. Within a test the
 * order of calls matters: each expected "added" count depends on the topics that earlier imports
 * and saves left in the same document. Topics are found by their exact text, so the sample notes
 * give each stored topic a distinct one. The last test switches the capture priority, which
 * outlives a single call, and puts it back before asserting anything.
 */
#include "mind_maps/map_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "json/write.h"
#include "mind_maps/map_store.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::mindmap {
namespace {

using core::json::Value;
using note_record::CitedText;
using note_record::DraftAction;
using note_record::DraftNotes;
using test_support::open_notebook;
using test_support::TempFolder;

// Ids differ only in the last byte, so uuid_n(1) and uuid_n(2) are distinct and repeatable. Byte 6
// carries the version nibble of a UUID; 0x40 makes it version 4.
Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  id[15] = n;
  id[6] = 0x40;
  return id;
}

// Covers both kinds of key in one set: the outline topic and its child, and list items with and
// without an owner.
DraftNotes sample_notes() {
  DraftNotes notes;
  notes.title = "Weekly sync";
  CitedText summary{"Budget  is  approved", {"s1"}, {}};
  // The extra member sits on the first summary entry because that is the one kept when the second
  // turns out to be its duplicate; the test then looks for it on the stored topic.
  summary.other_members.push_back({"source_scope", Value("explicit")});
  notes.summary = {summary, CitedText{"BUDGET is approved", {"s2"}, {}}, CitedText{"   ", {}, {}}};
  notes.actions = {DraftAction{"Send the report", std::string("QA lead"), std::nullopt, {"s3"}, {}},
                   DraftAction{"Book room", std::nullopt, std::nullopt, {}, {}}};
  note_record::OutlineTopic topic;
  topic.text = "Money";
  topic.children = {CitedText{"Costs", {"s1"}, {}}};
  notes.outline = {topic};
  return notes;
}

class MapImport : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    doc_ = documents::create_document(*store_, "Plan", 1, std::nullopt).value().id;
  }
  std::vector<MapNode> topics() { return list_nodes(*store_, doc_).value().records; }
  // The reference points into the vector passed in. Callers keep that vector in a local, or use
  // the result within the same expression when they pass topics() directly.
  const MapNode& by_text(const std::vector<MapNode>& all, std::string_view text) {
    auto it = std::find_if(all.begin(), all.end(), [&](const MapNode& n) { return n.text == text; });
    EXPECT_NE(it, all.end()) << text;
    return *it;
  }
  // A failed import is reported here and gives an empty text, which matches no expected answer, so
  // the caller's comparison fails too.
  std::string added(const JsonResult& answer) {
    EXPECT_TRUE(answer);
    return answer ? core::json::write(*answer).value() : "";
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store is closed while its folder still exists.
  TempFolder folder_{"mind-map-import"};
  std::unique_ptr<NotebookStore> store_;
  Uuid doc_{};
  const TranscriptSource transcript_{uuid_n(1), uuid_n(2), uuid_n(3)};
};

TEST_F(MapImport, BuildsRootOutlineSectionsAndItemsOnce) {
  EXPECT_EQ(added(import_outline(*store_, doc_, sample_notes(), transcript_, 50)), R"({"added":8})");
  const auto all = topics();
  // Root, outline topic and child, Summary with one item (the second is the
  // same once spacing and case go, the blank one is skipped), Actions with two.
  const MapNode& root = by_text(all, "Weekly sync");
  EXPECT_FALSE(root.parent_id);
  EXPECT_EQ(root.source->import_key, "root");
  EXPECT_EQ(root.source->extra.at("imported_text"), Value("Weekly sync"));
  const MapNode& money = by_text(all, "Money");
  EXPECT_EQ(money.source->import_key, "outline:money");
  // The child's key includes its parent's normalized text, so the same child text under two
  // outline topics gives two keys.
  EXPECT_EQ(by_text(all, "Costs").source->import_key, R"(["outline-child","money","costs"])");
  EXPECT_EQ(by_text(all, "Costs").parent_id, money.id);
  const MapNode& summary = by_text(all, "Summary");
  const MapNode& item = by_text(all, "Budget  is  approved");
  EXPECT_EQ(item.parent_id, summary.id);
  // The third element is the owner; null stands for none, as for every summary item.
  EXPECT_EQ(item.source->import_key, R"(["summary","budget is approved",null])");
  EXPECT_EQ(item.source->segment_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(item.source->extra.at("source_scope"), Value("explicit"));
  const MapNode& action = by_text(all, "Send the report \u2014 QA lead");
  EXPECT_EQ(action.source->import_key, R"(["actions","send the report","qa lead"])");
  EXPECT_TRUE(is_action_key_with_owner(action.source->import_key));
  // The key holds task and owner as separate elements; key_text joins them with the same dash that
  // the topic's text shows, but in lower case.
  EXPECT_EQ(key_text(action.source->import_key), "send the report \u2014 qa lead");
  EXPECT_FALSE(is_action_key_with_owner(by_text(all, "Book room").source->import_key));
  EXPECT_EQ(by_text(all, "Actions").created_at_unix_ms, 50);

  // A repeat adds nothing, even after the user changed a topic.
  MapNode edited = item;
  // Only the text changes. The source and its import key stay, and the repeat finds the topic by
  // that key rather than by its wording.
  edited.text = "Edited";
  ASSERT_TRUE(save_records(*store_, std::vector{edited}, {}, *CaptureGate::begin(false)));
  EXPECT_EQ(added(import_outline(*store_, doc_, sample_notes(), transcript_, 60)), R"({"added":0})");
  EXPECT_EQ(topics().size(), all.size());

  // Another recording gets a root of its own.
  EXPECT_EQ(added(import_outline(*store_, doc_, sample_notes(), TranscriptSource{uuid_n(9), uuid_n(2), uuid_n(3)}, 70)),
            R"({"added":8})");
}

TEST_F(MapImport, QuestionsComeInAsOwnerlessItemsKeepingTheirMembers) {
  CitedText asked{"Who pays?", {"s1", "s2"}, {}};
  asked.other_members.push_back({"extraction_occurrence", Value("q0")});
  // The notes already carry a member with the name the import writes itself. The check at the end
  // expects the import's own value to win over "stale".
  asked.other_members.push_back({"imported_text", Value("stale")});
  const std::vector<CitedText> questions{asked, CitedText{"When?", {}, {}}};

  const std::vector<ImportItem> items = question_import_items(questions);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "Who pays?");
  EXPECT_FALSE(items[0].owner);
  EXPECT_EQ(items[0].evidence, asked.evidence);
  EXPECT_EQ(items[0].extra, asked.other_members);
  EXPECT_EQ(items[1].text, "When?");

  DraftNotes notes;
  notes.title = "Open points";
  notes.questions = questions;
  // Four topics: the root, the "Open questions" section and the two questions.
  EXPECT_EQ(added(import_outline(*store_, doc_, notes, transcript_, 5)), R"({"added":4})");
  const auto all = topics();
  const MapNode& topic = by_text(all, "Who pays?");
  EXPECT_EQ(topic.parent_id, by_text(all, "Open questions").id);
  EXPECT_EQ(topic.source->import_key, R"(["questions","who pays?",null])");
  EXPECT_EQ(topic.source->segment_ids, asked.evidence);
  EXPECT_EQ(topic.source->extra.at("extraction_occurrence"), Value("q0"));
  EXPECT_EQ(topic.source->extra.at("imported_text"), Value("Who pays?"));
}

TEST_F(MapImport, OrdersAfterTheMapAndInheritsArchiveGroups) {
  MapNode existing;
  existing.id = uuid_n(40);
  existing.document_id = doc_;
  existing.text = "Mine";
  // No other topic exists, so this is the largest order: the root gets 5000 + 1024 = 6024 and the
  // outline topic after it 6024 + 1024 = 7048.
  existing.order = 5000;
  ASSERT_TRUE(save_records(*store_, std::vector{existing}, {}, *CaptureGate::begin(false)));
  DraftNotes notes;
  notes.title = "T";
  note_record::OutlineTopic topic;
  topic.text = "Topic";
  notes.outline = {topic};
  ASSERT_TRUE(import_outline(*store_, doc_, notes, OutputSource{uuid_n(5)}, 1));
  auto all = topics();
  EXPECT_EQ(by_text(all, "T").order, 6024);
  MapNode outline = by_text(all, "Topic");
  EXPECT_EQ(outline.order, 7048);
  // Output imports derive their ids: the same on every device.
  EXPECT_EQ(outline.id, *core::domain::derive_content_id(Value(core::json::Array{
                            Value("document-map-v1"), Value(core::domain::format_uuid(doc_)), Value("outline:topic")})));
  EXPECT_EQ(outline.document_source->generation_id, uuid_n(5));

  // A child imported later under an archived outline topic is archived with it.
  outline.archive_group = uuid_n(77);
  ASSERT_TRUE(save_records(*store_, std::vector{outline}, {}, *CaptureGate::begin(false)));
  notes.outline[0].children = {CitedText{"Later", {}, {}}};
  // The generation differs from the first import, yet only the new child is added: for output
  // imports the keys already in the map count across generations.
  EXPECT_EQ(added(import_outline(*store_, doc_, notes, OutputSource{uuid_n(6)}, 2)), R"({"added":1})");
  EXPECT_EQ(by_text(topics(), "Later").archive_group, uuid_n(77));
}

TEST_F(MapImport, StopsForARecordingWithoutWriting) {
  capture_priority::set(true);
  const auto answer = import_outline(*store_, doc_, sample_notes(), transcript_, 1);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would leave
  // the priority on for the tests that follow.
  capture_priority::set(false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().variant, EngineError::CapturePriority);
  // The priority changing hands midway: nothing of the run is written.
  capture_priority::testing::flip_at_check(5, true);
  const auto stopped = import_outline(*store_, doc_, sample_notes(), transcript_, 1);
  capture_priority::testing::clear();
  capture_priority::set(false);
  ASSERT_FALSE(stopped);
  // Covers both refused runs, since the document started without topics.
  EXPECT_TRUE(topics().empty());
}

}  // namespace
}  // namespace zelvan::mindmap
