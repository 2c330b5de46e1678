// Test support: an owner's notebook holding a document with a recording and
// attachments, a recipient's notebook of another account, and a media share
// between them whose published snapshot and received copy are stored as
// rows, so the media steps can run on both sides.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account_session/testing/session_fixture.h"
#include "audio_tracks/testing/recording_fixture.h"
#include "documents/documents.h"
#include "json/write.h"
#include "sharing/media_sources.h"
#include "sharing/media_store.h"
#include "sharing/media_transfer.h"
#include "sharing/owner_media.h"
#include "sharing/shared_library.h"
#include "sharing/shared_transfer.h"
#include "sharing/sharing_command.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::test_support {

// The share id and the recipient's account and device ids differ in their first byte, so a mix-up
// shows in a comparison.
inline constexpr std::string_view kMediaShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientAccount = "8d1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientDevice = "9d1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";

// Both notebooks live in one process, and the tests carry each answer from one side to the other
// by plain calls. The usual order is to add documents, take a snapshot of them, share it, register
// the inventory and then move the content of its entries.
class MediaShareFixture : public RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    recipient_ = open_notebook(recipient_folder_.path(), 9);
    ASSERT_TRUE(recipient_);
    owner_session_ = session_of(*store_);
    sign_in(*store_, owner_session_);
    recipient_session_ = session_of(*recipient_);
    // The account and device are replaced before sign_in stores the session, so that the recipient
    // is a different party from the owner. The endpoint stays as session_of gives it.
    recipient_session_.account_id = std::string(kRecipientAccount);
    recipient_session_.device_id = std::string(kRecipientDevice);
    sign_in(*recipient_, recipient_session_);
  }

  // A recording of `parts` pieces of `bytes` each, with the document the
  // notebook gives it; the document's id.
  core::domain::Uuid add_recorded_document(std::size_t parts, std::size_t bytes = 64) {
    std::vector<StoredPart> stored;
    // Pieces start one kSecond apart whatever their size, and the index seeds the pattern, so that
    // neighbouring pieces differ in content.
    for (std::size_t i = 0; i < parts; ++i) stored.push_back({i * kSecond, pcm_pattern(bytes, static_cast<std::uint8_t>(i))});
    recording_id_ = add_recording(stored);
    reopen();
    auto row = sql::query_row<std::string>(
        store_->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"), {recording_id_});
    EXPECT_TRUE(row);
    return *core::domain::parse_uuid(std::get<0>(*row));
  }

  // A finished attachment of `bytes` in chunks of `chunk_bytes` on the document.
  documents::Attachment attach(const core::domain::Uuid& document, const std::string& bytes, std::size_t chunk_bytes,
                               std::string file_name = "photo.png") {
    auto begun = documents::begin_attachment(*store_, document, std::move(file_name), "image/png",
                                             documents::AttachmentKind::Image, bytes.size());
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().detail);
    // substr cuts the last chunk short: 10 bytes in chunks of 4 go out as 4, 4 and 2, numbered 0
    // to 2. Empty content appends nothing. chunk_bytes must be above zero, or the loop would not
    // advance.
    for (std::size_t at = 0, n = 0; at < bytes.size(); at += chunk_bytes, ++n) {
      EXPECT_TRUE(documents::append_attachment_chunk(*store_, begun->id, n,
                                                     bytes_view(std::string_view(bytes).substr(at, chunk_bytes))));
    }
    EXPECT_TRUE(documents::finish_attachment(*store_, begun->id, 10));
    // Loaded again because the record from begin_attachment dates from before the chunks and the
    // finish.
    return *documents::load_attachment(*store_, begun->id);
  }

  // Takes both parties from the sessions made in SetUp, the same ones that peer_of turns into the
  // calling peer, so scope and peer agree. A test that needs a mismatch can alter the returned
  // scope.
  sharing::SharedScope scope_for(const core::domain::Uuid& note, std::uint64_t generation = 1) const {
    sharing::SharedScope scope;
    scope.include_media = true;
    scope.recipient_email = "ana@example.test";
    scope.share_id = std::string(kMediaShare);
    scope.owner_account = owner_session_.account_id;
    scope.recipient_account = recipient_session_.account_id;
    scope.resource_kind = "note";
    scope.resource_id = note;
    scope.generation = generation;
    scope.owner_device = owner_session_.device_id;
    scope.owner_endpoint = owner_session_.endpoint_id;
    scope.recipient_device = recipient_session_.device_id;
    scope.recipient_endpoint = recipient_session_.endpoint_id;
    return scope;
  }

  // The snapshot of the owner's documents as it stands, with their sources.
  sharing::Snapshot snapshot_of(const sharing::SharedScope& scope, std::uint64_t version,
                                const std::vector<core::domain::Uuid>& documents) {
    // The documents carry just an id and their media sources, not their text. If the sources
    // cannot be loaded, the failure is recorded and the document gets an empty list.
    sharing::Snapshot snapshot{scope, version, {}};
    for (const auto& id : documents) {
      auto view = documents::load_document_view(*store_, id);
      EXPECT_TRUE(view);
      auto sources = shared_media::document_media_sources(*store_, *view);
      EXPECT_TRUE(sources) << (sources ? "" : sources.error().detail);
      core::json::Value document = core::json::Value::object();
      document.set("id", core::domain::format_uuid(id));
      document.set("media_sources", core::json::Value(sources ? *sources : core::json::Array{}));
      snapshot.documents.push_back(std::move(document));
    }
    return snapshot;
  }

  // Writes the row directly, in place of the transfer steps that would otherwise bring it there. A
  // second snapshot for the same share replaces the first.
  static void put_snapshot(NotebookStore& store, bool owner, const sharing::Snapshot& snapshot) {
    ASSERT_TRUE(sharing::ensure_tables(store));
    const std::string text = sharing::snapshot_text(snapshot);
    // The prefix has to match the table written below, since a payload opens just under the name
    // it was sealed with.
    const std::string key =
        std::string(owner ? sharing::kOutgoingKeyPrefix : sharing::kCopyKeyPrefix) + snapshot.scope.share_id;
    auto sealed = vault::seal_payload(*store.vault, key, bytes_view(text));
    ASSERT_TRUE(sealed);
    const auto version = static_cast<std::int64_t>(snapshot.version);
    if (owner) {
      // The digest is taken over the plain text, the same text that was sealed, and not over the
      // sealed bytes.
      ASSERT_TRUE(sql::execute(store.db,
                               sql::Sql("INSERT OR REPLACE INTO shared_outgoing VALUES(?1,?2,?3,?4)"),
                               {snapshot.scope.share_id, version, core::text::sha256_hex(text), *sealed}));
    } else {
      // The copies table has no digest column, hence three values instead of four.
      ASSERT_TRUE(sql::execute(store.db, sql::Sql("INSERT OR REPLACE INTO shared_copies VALUES(?1,?2,?3)"),
                               {snapshot.scope.share_id, version, *sealed}));
    }
  }

  // Publishes `snapshot` on the owner's side and stores it as the
  // recipient's copy, with the recipient's grant accepted.
  void share(const sharing::Snapshot& snapshot) {
    // Both sides get the same snapshot, so version and entries agree between them. The owner's
    // side receives the snapshot row but no grant here.
    put_snapshot(*store_, true, snapshot);
    put_snapshot(*recipient_, false, snapshot);
    ASSERT_TRUE(sharing::run_command(
        *recipient_, sharing::actions::Accept{true, snapshot.scope.share_id, snapshot.scope.owner_account,
                                              snapshot.scope.resource_kind, snapshot.scope.resource_id,
                                              snapshot.scope.generation}));
  }

  // A step as each side runs it: straight into the media transfer, or,
  // with `through_sharing_`, through the sharing handler's admission from
  // the other side's device.
  JsonResult owner_step(const sharing::SharedScope& scope, sharing::SharedTransfer step) {
    if (through_sharing_) return sharing::run_transfer(*store_, peer_of(recipient_session_), scope, step);
    return shared_media::run_media_transfer(*store_, scope, step);
  }
  JsonResult recipient_step(const sharing::SharedScope& scope, sharing::SharedTransfer step) {
    if (through_sharing_) return sharing::run_transfer(*recipient_, peer_of(owner_session_), scope, step);
    return shared_media::run_media_transfer(*recipient_, scope, step);
  }
  static peers::PeerScope peer_of(const account_session::AccountSession& session) {
    return {session.account_id, session.device_id, session.endpoint_id};
  }

  // Every entry the owner's inventory of `version` lists, page by page,
  // each page registered on the recipient's side as it comes.
  std::vector<sharing::SharedMediaChunk> inventory_and_register(const sharing::SharedScope& scope,
                                                                std::uint64_t version) {
    std::vector<sharing::SharedMediaChunk> all;
    // A cursor: zero asks for the first page, and each page's "next" is the value to ask with for
    // the following one, until it is null.
    std::uint64_t after = 0;
    for (;;) {
      auto page = owner_step(scope, sharing::transfer::MediaInventory{version, after});
      EXPECT_TRUE(page) << (page ? "" : page.error().detail);
      // Leaves with the entries gathered so far, since without a page there is no cursor to go on
      // with.
      if (!page) return all;
      sharing::transfer::MediaRegister registration{version, {}};
      for (const auto& item : page->find("media")->as_array()) {
        registration.media.push_back(*sharing::read_media_chunk(item));
      }
      // The recipient registers the page under the same version the owner listed it for. A refusal
      // is recorded as a test failure, but the paging goes on.
      auto registered = recipient_step(scope, registration);
      EXPECT_TRUE(registered) << (registered ? "" : registered.error().detail);
      all.insert(all.end(), registration.media.begin(), registration.media.end());
      if (page->find("next")->is_null()) return all;
      after = *page->find("next")->to_u64();
    }
  }

  // Moves one entry's content: begin, every slice from the owner, finish.
  JsonResult move_content(const sharing::SharedScope& scope, std::uint64_t version,
                          const sharing::SharedMediaChunk& entry) {
    auto begun = recipient_step(scope, sharing::transfer::MediaBegin{version, entry.id});
    // Content the recipient already has is answered with "applied", and then no slice is asked
    // for. A failed begin is handed back in the same way for the test to inspect.
    if (!begun || begun->find("result")->as_string() == "applied") return begun;
    std::uint64_t held = *begun->find("bytes")->to_u64();
    // Resumes after the bytes the recipient already holds. The owner counts in slices and the
    // recipient in bytes, so held must be a whole number of slices for the two to agree: with one
    // slice held out of two and a half, parts 1 and 2 follow. If everything is held, the loop is
    // skipped and finish runs at once.
    for (std::uint64_t part = held / shared_media::kSliceBytes; held < entry.bytes; ++part) {
      auto slice = owner_step(scope, sharing::transfer::MediaPart{version, entry.id, part});
      if (!slice) return slice;
      auto received = recipient_step(
          scope, sharing::transfer::MediaReceive{version, entry.id, held, slice->find("data")->as_string()});
      if (!received) return received;
      // Taken from the recipient's answer and not added up here, so the next offset is the one the
      // recipient itself reports.
      held = *received->find("bytes")->to_u64();
    }
    return recipient_step(scope, sharing::transfer::MediaFinish{version, entry.id});
  }

  // Gives the media tables as text, so a test can compare them before and after a step. Sorting by
  // the joined text makes the result independent of insertion order, and hex makes the sealed
  // payloads printable. The tables are created first, so a fresh notebook can be dumped too.
  std::string media_rows(NotebookStore& store) {
    EXPECT_TRUE(shared_media::ensure_tables(store));
    return dump_rows(store.db, {sql::Sql("SELECT share_id||'|'||id||'|'||hex(payload) FROM shared_media ORDER BY 1"),
                                sql::Sql("SELECT share_id||'|'||id||'|'||version||'|'||hex(payload) FROM "
                                         "shared_media_pending ORDER BY 1"),
                                sql::Sql("SELECT share_id||'|'||version||'|'||id||'|'||document_id||'|'||ordinal||'|'"
                                         "||hex(payload) FROM shared_media_entries ORDER BY 1"),
                                sql::Sql("SELECT share_id||'|'||version||'|'||source_id||'|'||count FROM "
                                         "shared_media_counts ORDER BY 1")});
  }

  // Declared before recipient_ and so destroyed after it: the notebook is closed before its folder
  // goes.
  TempFolder recipient_folder_{"media-recipient"};
  std::unique_ptr<NotebookStore> recipient_;
  account_session::AccountSession owner_session_;
  account_session::AccountSession recipient_session_;
  // Holds the recording added last; a further call of add_recorded_document overwrites it.
  std::string recording_id_;
  // Switches both sides at once and is looked at on each step, so a test sets it before the first
  // step it should apply to.
  bool through_sharing_ = false;
};

}  // namespace zelvan::test_support
