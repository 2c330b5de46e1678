/*
 * Checks the document merge by applying small edits to copies of one base document and merging the
 * results. The documents are turned into revisions with encoded payloads first, so each merge also
 * runs the decoder. The tests cover which edits combine, which values the merged document gets,
 * and how deletions and unreadable payloads are told apart.
 */
#include "direct/document_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "json/write.h"
#include "text/base64.h"

namespace zelvan::direct {
namespace {

using documents::Document;

// The fixed starting point for the expectations below: version 3, updated at 2000, two tags in a
// given order, not starred and without a title override.
Document base_document() {
  Document document;
  document.id = *core::domain::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  document.version = 3;
  document.title = "Standup";
  document.created_at_unix_ms = 1000;
  document.updated_at_unix_ms = 2000;
  document.organization.tags = {"work", "team"};
  return document;
}

// Writes the document as JSON and then base64, the reverse of what decode_document undoes. The id
// and version also stand in the row's plain columns, but the merge reads the document from the
// payload.
RecordRevision revision_of(const Document& document) {
  const std::string text = *core::json::write(documents::document_to_value(document));
  RecordRevision revision;
  revision.kind = "documents";
  revision.key = {core::json::Value(core::domain::format_uuid(document.id))};
  revision.row = PlainRow{{revision.key[0], core::json::Value(document.version)},
                          core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})};
  return revision;
}

using Edit = std::function<void(Document&)>;

// Each edit gets a fresh copy of the base and becomes one head, so edits never build on one
// another.
EngineResult<std::optional<Document>> merge_edits(const std::vector<Edit>& edits) {
  const RecordRevision base = revision_of(base_document());
  std::vector<RecordRevision> heads;
  for (const Edit& edit : edits) {
    Document head = base_document();
    edit(head);
    heads.push_back(revision_of(head));
  }
  std::vector<const RecordRevision*> pointers;
  // Pointers are taken once all heads are in place; taken inside the loop above, they would dangle
  // as soon as the vector grew and moved its elements.
  for (const RecordRevision& head : heads) pointers.push_back(&head);
  return document_merge::merge(base, pointers);
}

void rename(Document& d) { d.title = "Weekly"; }
void star(Document& d) { d.organization.pinned = true; }

// The pairs mark the border between combining and refusing. Equal changes count as agreement, and
// so does no change at all. The title text and its flag are one unit, as are starred and archived
// in the case given here. A difference in creation time, recording link or another member ends the
// merge whatever the other edit was.
TEST(DocumentMerge, IndependentChangesMergeAndContradictionsDoNot) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    bool merges;
  };
  const Case cases[] = {
      {"renamed on one side, starred on the other", {rename, star}, true},
      {"the same new title on both", {rename, rename}, true},
      {"nothing changed", {[](Document&) {}, [](Document&) {}}, true},
      {"two different titles", {rename, [](Document& d) { d.title = "Daily"; }}, false},
      {"override flag against title text", {rename, [](Document& d) { d.title_overridden = true; }}, false},
      {"tags reordered against a tag added",
       {[](Document& d) { d.organization.tags = {"team", "work"}; },
        [](Document& d) { d.organization.tags.push_back("q3"); }},
       false},
      {"starred against archived", {star, [](Document& d) { d.organization.archived = true; }}, false},
      {"creation time differs", {rename, [](Document& d) { d.created_at_unix_ms = 5; }}, false},
      {"recording link differs", {star, [](Document& d) { d.legacy_recording_id = d.id; }}, false},
      {"another member differs",
       {star, [](Document& d) { d.extra.push_back({"source_endpoint_id", core::json::Value("x")}); }},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_edits(c.edits);
    // A contradiction is still a successful call, one with an empty result, so an error here would
    // mean that decoding failed.
    ASSERT_TRUE(merged) << merged.error().detail;
    EXPECT_EQ(merged->has_value(), c.merges);
  }
}

// The highest version and the latest time sit on different heads, which shows that each maximum is
// taken for itself: 7 + 1 gives version 8, while 9000 comes from the head at version 5.
TEST(DocumentMerge, MergedDocumentCarriesBothChangesAndANewerVersion) {
  auto merged = merge_edits({[](Document& d) {
                               rename(d);
                               d.version = 5;
                               d.updated_at_unix_ms = 9000;
                             },
                             [](Document& d) {
                               star(d);
                               d.version = 7;
                               d.updated_at_unix_ms = 8000;
                             }});
  ASSERT_TRUE(merged);
  ASSERT_TRUE(*merged);
  const Document& document = **merged;
  EXPECT_EQ(document.title, "Weekly");
  EXPECT_TRUE(document.organization.pinned);
  EXPECT_EQ(document.organization.tags, (std::vector<std::string>{"work", "team"}));
  EXPECT_EQ(document.version, 8u);
  EXPECT_EQ(document.updated_at_unix_ms, 9000);
  EXPECT_EQ(document.created_at_unix_ms, 1000);

  // A single unchanged head still yields a new document, with version 3 + 1 = 4.
  auto unchanged = merge_edits({[](Document&) {}});
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->version, 4u);
  // The highest possible version leaves no room for a successor, so the merge gives no document
  // instead of wrapping to 0.
  auto last = merge_edits({rename, [](Document& d) { d.version = std::numeric_limits<std::uint64_t>::max(); }});
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
}

TEST(DocumentMerge, RevisionsThatCannotTakePart) {
  RecordRevision deletion = revision_of(base_document());
  // A revision without a row is a deletion: it decodes to no document and is not an error.
  deletion.row.reset();
  auto none = document_merge::decode_document(deletion);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  RecordRevision bad = revision_of(base_document());
  // The space and the exclamation mark are outside the base64 alphabet, so decoding stops before
  // any JSON is read.
  bad.row->payload = "not base64!";
  auto failed = document_merge::decode_document(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::AuthenticationFailed);

  // This text passes both base64 and JSON parsing, so the failure comes from the last step, where
  // the value must be a document record.
  const std::string text = R"({"id":"x"})";
  bad.row->payload = core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  failed = document_merge::decode_document(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::Json);
}

}  // namespace
}  // namespace zelvan::direct
