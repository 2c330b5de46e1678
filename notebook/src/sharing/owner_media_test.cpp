/*
 * These tests check how a document's media sources are listed and when such a source still holds.
 * The first follows a document with a recording and a photo from its source list through a
 * published snapshot to the entries the owner hands out. The second takes sources out of snapshots
 * and calls verify_media_source with altered sources, other scopes, a trashed document and a
 * deleted notebook. The fixture supplies the owner's store that both work on.
 */
#include "sharing/owner_media.h"

#include <gtest/gtest.h>

#include "notebooks/notebook_command.h"
#include "sharing/testing/share_fixture.h"

namespace zelvan::shared_media {
namespace {

using core::json::Value;

class OwnerMediaTest : public test_support::MediaShareFixture {
 protected:
  // Changes the stored document the way an edit would.
  void edit_document(const core::domain::Uuid& id, const std::function<void(documents::Document&)>& change) {
    // The new payload is made from the changed document before the row is written, so the stored
    // row and its payload agree. A failed ASSERT leaves only this helper; the calling test runs on
    // with the failure recorded.
    auto document = documents::load_document(*store_, id);
    ASSERT_TRUE(document);
    change(*document);
    auto payload = documents::next_document_version(*store_, *document, 20);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(documents::update_document_row(store_->db, *document, *payload));
  }

  EngineResult<documents::DocumentView> verify(const sharing::SharedScope& scope, const Value& source) {
    return verify_media_source(*store_, scope, source);
  }
};

TEST_F(OwnerMediaTest, SourcesOfADocumentAndTheEntriesOfItsRecording) {
  // Segments committed as 4, 2 and 7 become entries 0, 1 and 2 in that order.
  const auto document = add_recorded_document(8);
  auto note = recordings::get_note(*store_, recording_id_);
  ASSERT_TRUE(note);
  auto& segments = note->capture.committed_segments;
  segments = {segments[4], segments[2], segments[7]};
  ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  // Three bytes in chunks of two give the two chunks expected below.
  const auto photo = attach(document, "abc", 2);

  auto view = documents::load_document_view(*store_, document);
  ASSERT_TRUE(view);
  auto sources = document_media_sources(*store_, *view);
  ASSERT_TRUE(sources);
  const std::string id = core::domain::format_uuid(document);
  // The attachment is listed first although the recording was added first, because sources are
  // ordered by kind before source id. Audio has no file name, so that member is null rather than
  // left out.
  EXPECT_EQ(core::json::write(Value(*sources)).value_or(""),
            R"([{"document_id":")" + id + R"(","kind":"attachment","source_id":")" +
                core::domain::format_uuid(photo.id) +
                R"(","version":1,"chunks":2,"media_type":"image/png","file_name":"photo.png"},)"
                R"({"document_id":")" + id + R"(","kind":"audio_pcm16","source_id":")" + recording_id_ +
                R"(","version":)" + std::to_string(note->version) +
                R"(,"chunks":3,"media_type":"audio/pcm","file_name":null}])");

  const auto scope = scope_for(document);
  share(snapshot_of(scope, 1, {document}));
  auto page = owner_step(scope, sharing::transfer::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  std::vector<std::uint64_t> audio;
  for (const auto& item : page->find("media")->as_array()) {
    const auto entry = *sharing::read_media_chunk(item);
    if (entry.kind == SharedMediaKind::AudioPcm16) {
      audio.push_back(entry.sequence);
      // The start time follows the segment's own number, not its place in the source: segment 7 is
      // the third entry but starts at 7 * kSecond.
      EXPECT_EQ(entry.start_ns, std::optional<std::uint64_t>(entry.sequence * kSecond));
      EXPECT_TRUE(sharing::validate_chunk(entry, store_->config.max_object_bytes));
    }
  }
  // Entries run by ascending segment number whatever order the note holds them in: entry 0 is
  // segment 2, entry 1 is segment 4 and entry 2 is segment 7.
  EXPECT_EQ(audio, (std::vector<std::uint64_t>{2, 4, 7}));
}

TEST_F(OwnerMediaTest, ASourceHoldsOnlyWhileItsDocumentIsUnchangedAndShared) {
  auto folder = notebooks::run_command(*store_, {notebooks::notebook_action::Create{"Work", 5}});
  ASSERT_TRUE(folder);
  const auto folder_id = *core::domain::parse_uuid(folder->find("id")->as_string());
  auto filed = documents::create_document(*store_, "filed", 5, folder_id);
  auto loose = documents::create_document(*store_, "loose", 5, std::nullopt);
  ASSERT_TRUE(filed && loose);
  attach(filed->id, "filed bytes", 4);
  attach(loose->id, "loose bytes", 4);
  auto notebook_scope = scope_for(folder_id);
  notebook_scope.resource_kind = "notebook";
  const Value filed_source = snapshot_of(notebook_scope, 1, {filed->id}).documents[0].find("media_sources")->as_array()[0];
  // The loose document is in no notebook, so this source is correct in itself and only its place
  // outside the share can refuse it. Under the document's own scope it is accepted below.
  const Value loose_source = snapshot_of(notebook_scope, 1, {loose->id}).documents[0].find("media_sources")->as_array()[0];

  EXPECT_TRUE(verify(notebook_scope, filed_source));
  // As a stored snapshot gives it back: its members in name order.
  Value read_back = filed_source;
  // Sorting puts chunks ahead of document_id, so acceptance here shows that the comparison does
  // not depend on member order.
  core::json::sort_members(read_back);
  EXPECT_TRUE(verify(notebook_scope, read_back));
  EXPECT_TRUE(verify(scope_for(loose->id), loose_source));
  struct Case {
    const char* name;
    sharing::SharedScope scope;
    Value source;
    EngineError::Variant error;
  };
  Value renamed = filed_source;
  renamed.set("file_name", "other.png");
  Value not_uuid = filed_source;
  not_uuid.set("document_id", "not-a-uuid");
  Value no_id = filed_source;
  no_id.set("document_id", 7);
  auto other_kind = notebook_scope;
  other_kind.resource_kind = "folder";
  // Text that does not parse as a UUID is reported as InvalidIdentifier, while a document_id of
  // another JSON type, here the number 7, is refused like a source that does not match.
  const Case cases[] = {
      {"outside the notebook", notebook_scope, loose_source, EngineError::AuthenticationFailed},
      {"another note", scope_for(loose->id), filed_source, EngineError::AuthenticationFailed},
      {"another kind of share", other_kind, filed_source, EngineError::AuthenticationFailed},
      {"a source that changed", notebook_scope, renamed, EngineError::AuthenticationFailed},
      {"a document id that is no UUID", notebook_scope, not_uuid, EngineError::InvalidIdentifier},
      {"a document id that is no text", notebook_scope, no_id, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    auto refused = verify(c.scope, c.source);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().variant, c.error) << c.name;
  }

  // The same scope and source were accepted above, so the refusal comes from the edit to the
  // document alone.
  edit_document(loose->id, [](documents::Document& d) { d.organization.trashed = true; });
  auto trashed = verify(scope_for(loose->id), loose_source);
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().variant, EngineError::AuthenticationFailed);

  auto deleted = notebooks::run_command(*store_, {notebooks::notebook_action::Delete{folder_id, 1, 6}});
  ASSERT_TRUE(deleted) << deleted.error().detail;
  auto in_deleted = verify(notebook_scope, filed_source);
  ASSERT_FALSE(in_deleted);
  // A share whose notebook was deleted is reported as Conflict, which sets it apart from a source
  // that fails the check.
  EXPECT_EQ(in_deleted.error().variant, EngineError::Conflict);
}

}  // namespace
}  // namespace zelvan::shared_media
