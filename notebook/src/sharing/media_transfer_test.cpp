/*
 * Exercises the media steps of a share from both ends, with an owner's store and a recipient's
 * store side by side in one fixture. Entries flow from the owner's inventory into the recipient's
 * registration, then a prune, then each content through begin, receive and finish, and at last out
 * through the recipient's read calls. The refusal tests save the recipient's media rows as text
 * before a bad command and compare them afterwards, so they check both the error and that nothing
 * was written. Other tests change the owner's or the recipient's tables directly to reach states
 * that the steps themselves do not produce.
 */
#include "sharing/media_transfer.h"

#include <gtest/gtest.h>

#include "sharing/received_media.h"
#include "sharing/testing/share_fixture.h"

namespace zelvan::shared_media {
namespace {

using sharing::SharedMediaChunk;
namespace step = sharing::transfer;

class MediaTransferTest : public test_support::MediaShareFixture {
 protected:
  // The base fixture comes first because the stores are needed by all that follows. The snapshot
  // is taken last, so that it lists the recording and both attachments; an attachment added after
  // share() would not be in version 1.
  void SetUp() override {
    MediaShareFixture::SetUp();
    document_ = add_recorded_document(kSegments);
    photo_bytes_ = test_support::pcm_pattern(40'100, 3);
    // 40,100 bytes in chunks of 40,000 make two entries, one of 40,000 bytes and one of 100.
    photo_ = attach(document_, photo_bytes_, 40'000);
    // An attachment of no bytes has no stored chunk and still counts as one entry, which brings
    // the attachment entries to three.
    empty_ = attach(document_, "", 1, "empty.txt");
    scope_ = scope_for(document_);
    share(snapshot_of(scope_, 1, {document_}));
  }

  // Reads the expected bytes straight from the owner's recording or attachment and not through the
  // media steps, so a comparison with transferred data is independent of them. The results are
  // dereferenced unchecked: the entry has to be one the owner still holds.
  std::string owner_bytes(const SharedMediaChunk& entry) {
    if (entry.kind == SharedMediaKind::AudioPcm16) {
      return test_support::as_string(*recordings::load_audio_chunk(*store_, recording_id_, entry.sequence));
    }
    // The empty attachment has no chunk 0 to read, so the read is skipped, as build_media_chunk
    // does on the owner's side.
    if (entry.bytes == 0) return {};
    return test_support::as_string(*documents::read_attachment_chunk(*store_, entry.source_id, entry.sequence));
  }

  // Chosen so that the inventory does not fit one page of 32: 41 entries give a full page and a
  // second one of 9. The fixed indices and ordinals in the tests depend on it.
  static constexpr std::size_t kSegments = 38;  // with 3 attachment entries: 41
  core::domain::Uuid document_{};
  std::string photo_bytes_;
  documents::Attachment photo_;
  documents::Attachment empty_;
  sharing::SharedScope scope_;
};

// The complete path without a fault: register all, prune, move each content, then read everything
// back on the recipient and compare it with the owner's bytes.
TEST_F(MediaTransferTest, MovesEveryEntryVerifiedAndReadsItBack) {
  const auto entries = inventory_and_register(scope_, 1);
  ASSERT_EQ(entries.size(), kSegments + 3);
  // Attachments first (their kind sorts first), then the recording's
  // segments by sequence number.
  EXPECT_EQ(entries[0].kind, SharedMediaKind::Attachment);
  // The three attachment entries hold indices 0 to 2, so index 3 is the recording's segment 0 and,
  // in general, index i is segment i - 3.
  EXPECT_EQ(entries[3].kind, SharedMediaKind::AudioPcm16);
  EXPECT_EQ(entries[3].sequence, 0u);
  EXPECT_EQ(entries.back().sequence, kSegments - 1);

  // The prune is accepted only because every page has been registered by now.
  auto pruned = recipient_step(scope_, step::MediaPrune{1});
  ASSERT_TRUE(pruned) << pruned.error().detail;
  for (const SharedMediaChunk& entry : entries) {
    auto moved = move_content(scope_, 1, entry);
    ASSERT_TRUE(moved) << moved.error().detail;
    EXPECT_EQ(core::json::write(*moved).value_or(""), R"({"result":"applied","version":1})");
  }
  // Once stored, begin answers applied without a transfer.
  auto again = recipient_step(scope_, step::MediaBegin{1, entries[5].id});
  // Index 5 is segment 2, whose content the loop above has already finished.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("result")->as_string(), "applied");

  // The end comes from "eof" and not from the entry's size, so an entry of no bytes also goes
  // through the loop once and has to answer one empty slice with eof set. Each slice repeats the
  // whole entry, which is compared as well.
  for (const SharedMediaChunk& entry : entries) {
    std::string read;
    bool eof = false;
    for (std::uint64_t part = 0; !eof; ++part) {
      auto slice = read_received_media(*recipient_, scope_.share_id, document_, entry.id, part, 1);
      ASSERT_TRUE(slice) << slice.error().detail;
      read += test_support::as_string(
          core::text::SecureBytes(*core::text::decode_base64_secure(slice->find("data")->as_string())));
      eof = slice->find("eof")->as_bool();
      EXPECT_EQ(*sharing::read_media_chunk(*slice->find("media")), entry);
    }
    EXPECT_EQ(read, owner_bytes(entry)) << entry.sequence;
  }

  // 41 entries: a page of 32 and "next" at the 32nd ordinal, then the rest.
  auto first = list_received_media(*recipient_, scope_.share_id, document_, 0, std::nullopt);
  ASSERT_TRUE(first) << first.error().detail;
  ASSERT_EQ(first->find("media")->as_array().size(), kPageEntries);
  EXPECT_EQ(first->find("next")->to_u64(), std::optional<std::uint64_t>(32));
  EXPECT_EQ(first->find("version")->to_u64(), std::optional<std::uint64_t>(1));
  for (const auto& item : first->find("media")->as_array()) EXPECT_TRUE(item.find("available")->as_bool());
  // The second page is asked for with the version the first one reported. After ordinal 32, 9 of
  // the 41 entries are left, and a null "next" marks the end.
  auto rest = list_received_media(*recipient_, scope_.share_id, document_, 32, 1);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->find("media")->as_array().size(), entries.size() - kPageEntries);
  EXPECT_TRUE(rest->find("next")->is_null());
}

// "after" is the ordinal of the last entry already seen, and "next" is set only while entries
// remain. With 41 entries, after 2 gives ordinals 3 to 34 and next 34; after 9 gives exactly the
// last 32 and no next; after 41 is an empty page and no error; after 42 is refused.
TEST_F(MediaTransferTest, InventoryPagesAndTheirEnds) {
  struct Case {
    std::uint64_t after;
    std::size_t entries;
    // Without a value, the page's "next" is expected to be null, which to_u64 reads as no number.
    std::optional<std::uint64_t> next;
    std::optional<EngineError::Variant> error;
  };
  const std::uint64_t total = kSegments + 3;
  const Case cases[] = {
      {0, 32, 32, std::nullopt},
      {2, 32, 34, std::nullopt},
      {total - 32, 32, std::nullopt, std::nullopt},
      {total - 1, 1, std::nullopt, std::nullopt},
      {total, 0, std::nullopt, std::nullopt},
      {total + 1, 0, std::nullopt, EngineError::InvalidConfig},
  };
  for (const Case& c : cases) {
    auto page = owner_step(scope_, step::MediaInventory{1, c.after});
    if (c.error) {
      ASSERT_FALSE(page) << c.after;
      EXPECT_EQ(page.error().variant, *c.error) << c.after;
      continue;
    }
    ASSERT_TRUE(page) << c.after << page.error().detail;
    EXPECT_EQ(page->find("media")->as_array().size(), c.entries) << c.after;
    EXPECT_EQ(page->find("next")->to_u64(), c.next) << c.after;
  }
  // The empty attachment is one entry of no bytes with the digest of nothing.
  auto head = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(head);
  std::optional<SharedMediaChunk> empty;
  // Searching the first page is enough, because attachments are listed before the audio segments.
  for (const auto& item : head->find("media")->as_array()) {
    auto entry = *sharing::read_media_chunk(item);
    if (entry.source_id == empty_.id) empty = entry;
  }
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, core::text::sha256_hex(std::string_view()));
  // Part 0 exists even for an entry of no bytes, and its data is the empty string. A recipient can
  // therefore treat this entry like the others.
  auto slice = owner_step(scope_, step::MediaPart{1, empty->id, 0});
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->find("data")->as_string(), "");
}

// A registration is all or nothing: one bad entry refuses the command, including the good entries
// in front of it.
TEST_F(MediaTransferTest, RegistrationRefusesBadEntriesAndStoresNothingOfTheCommand) {
  auto page = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  std::vector<SharedMediaChunk> listed;
  for (const auto& item : page->find("media")->as_array()) listed.push_back(*sharing::read_media_chunk(item));
  // Index 2 is left out on purpose. Index 4 is then the last registered entry, and sending index 2
  // later means going backwards.
  ASSERT_TRUE(recipient_step(scope_, step::MediaRegister{1, {listed[0], listed[1], listed[3], listed[4]}}));
  const std::string before = media_rows(*recipient_);

  // 16-bit samples take two bytes each, so 63 bytes cannot be whole samples. The id is computed
  // again after the change, here and in the entries below, so that it fits the altered fields and
  // a stale id is not what gets refused.
  SharedMediaChunk odd = listed[5];
  odd.bytes = 63;
  odd.id = sharing::media_chunk_id(odd);
  SharedMediaChunk foreign = listed[5];
  foreign.document_id = *core::domain::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  foreign.id = sharing::media_chunk_id(foreign);
  SharedMediaChunk surplus = listed[2];  // the empty attachment's only entry is 0
  surplus.sequence = 1;
  surplus.id = sharing::media_chunk_id(surplus);
  struct Case {
    const char* name;
    step::MediaRegister command;
    EngineError::Variant error;
  };
  // Several commands start with listed[5], which is acceptable by itself, so unchanged rows show
  // that it was undone or never written. The last command has 33 entries, one over the limit, and
  // answers with the size error although its entries are also duplicates.
  const Case cases[] = {
      {"not valid", {1, {listed[5], odd}}, EngineError::AuthenticationFailed},
      {"of no source", {1, {listed[5], foreign}}, EngineError::AuthenticationFailed},
      {"below the last registered", {1, {listed[5], listed[2]}}, EngineError::AuthenticationFailed},
      {"out of order within the command", {1, {listed[6], listed[5]}}, EngineError::AuthenticationFailed},
      {"over its source's count", {1, {surplus}}, EngineError::AuthenticationFailed},
      {"another version", {2, {listed[5]}}, EngineError::AuthenticationFailed},
      {"more than 32", {1, std::vector<SharedMediaChunk>(33, listed[5])}, EngineError::ObjectTooLarge},
  };
  for (const Case& c : cases) {
    auto refused = recipient_step(scope_, c.command);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().variant, c.error) << c.name;
    EXPECT_EQ(media_rows(*recipient_), before) << c.name;
  }
  // Another scope (a later generation) is refused too.
  auto other = recipient_step(scope_for(document_, 2), step::MediaRegister{1, {listed[5]}});
  // The entry and the version are good here; only the generation in the scope differs from the one
  // that was shared.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().variant, EngineError::AuthenticationFailed);

  // The same entries twice change nothing and answer applied both times.
  const step::MediaRegister whole{1, std::vector<SharedMediaChunk>(listed.begin() + 5, listed.end())};
  ASSERT_TRUE(recipient_step(scope_, whole));
  const std::string once = media_rows(*recipient_);
  // On the second run every entry lies at or below the last registered one and is still accepted,
  // because it is already stored. The order rule refuses only entries that are new, so a command
  // can be repeated when its answer was lost.
  ASSERT_TRUE(recipient_step(scope_, whole));
  EXPECT_EQ(media_rows(*recipient_), once);
}

// Registration gives way to a recording in progress, even in the middle of a command, and can be
// sent again unchanged later.
TEST_F(MediaTransferTest, ARecordingTakingPriorityStopsARegistrationWithNothingStored) {
  auto page = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  step::MediaRegister registration{1, {}};
  for (const auto& item : page->find("media")->as_array()) registration.media.push_back(*sharing::read_media_chunk(item));
  const std::string before = media_rows(*recipient_);
  // Priority turns on at the third check and not before the call, so the command is stopped after
  // it has passed two checks. The row comparison then covers work that had already begun.
  capture_priority::testing::flip_at_check(3, true);
  auto stopped = recipient_step(scope_, registration);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority);
  EXPECT_EQ(media_rows(*recipient_), before);
  // Priority is still on, so the repeated command is refused as well. Clearing it below is all
  // that is needed for the same command to pass.
  auto refused = recipient_step(scope_, registration);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  EXPECT_TRUE(recipient_step(scope_, registration));
}

TEST_F(MediaTransferTest, AnEntryTooLargeToListIsRefusedAtRegistration) {
  // The owner's account names the attachment with a file name that would
  // not fit a listing page; its source in the copy carries it too.
  const std::string long_name(kPageJsonBytes, 'n');
  // The recipient's copy has to carry the long name too. With the original name in the source, the
  // entry would not match it, and the test could not tell a refusal for size from one for a
  // mismatch.
  auto source = snapshot_of(scope_, 1, {document_}).documents[0];
  core::json::Array& sources = source.find("media_sources")->as_array();
  for (auto& item : sources) {
    if (item.find("kind")->as_string() == "attachment") item.set("file_name", long_name);
  }
  sharing::Snapshot crafted{scope_, 1, {source}};
  put_snapshot(*recipient_, false, crafted);
  // The name alone is as long as the JSON budget of a page, so this entry would not fit even as
  // the only item. Built by build_chunk, it has a proper id and digest, which leaves its size as
  // the defect.
  const auto entry = sharing::build_chunk(document_, SharedMediaKind::Attachment, empty_.id, 0, "", long_name,
                                          "image/png", std::nullopt);
  const std::string before = media_rows(*recipient_);
  auto refused = recipient_step(scope_, step::MediaRegister{1, std::vector<SharedMediaChunk>{entry}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::ObjectTooLarge);
  EXPECT_EQ(media_rows(*recipient_), before);
}

// Prune deletes what the registered entries do not list, so it has to wait for the last of them:
// an early prune would take contents whose entries are still on their way.
TEST_F(MediaTransferTest, PruneWaitsForTheWholeInventoryThenDropsWhatIsNotListed) {
  auto page = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  std::vector<SharedMediaChunk> listed;
  for (const auto& item : page->find("media")->as_array()) listed.push_back(*sharing::read_media_chunk(item));
  // One page is 32 of the 41 entries. The 9 missing ones are what makes the prune below fail.
  ASSERT_TRUE(recipient_step(scope_, step::MediaRegister{1, listed}));
  auto early = recipient_step(scope_, step::MediaPrune{1});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().variant, EngineError::AuthenticationFailed);

  // A content no entry lists (left from an earlier version) goes at prune.
  auto stray = vault::seal_payload(*recipient_->vault, stored_key(scope_.share_id, std::string(64, 'f')), {});
  ASSERT_TRUE(stray);
  // Inserted by SQL because the receiving steps refuse an id that is not listed.
  ASSERT_TRUE(sql::execute(recipient_->db, sql::Sql("INSERT INTO shared_media VALUES(?1,?2,?3)"),
                           {scope_.share_id, std::string(64, 'f'), *stray}));
  // A content can be moved as soon as its own entry is registered, before the inventory is
  // complete. It then has to survive both the repeated registration and the prune.
  ASSERT_TRUE(move_content(scope_, 1, listed[0]));
  inventory_and_register(scope_, 1);
  ASSERT_TRUE(recipient_step(scope_, step::MediaPrune{1}));
  auto ids = sql::query_rows<std::string>(recipient_->db, sql::Sql("SELECT id FROM shared_media"), {});
  ASSERT_TRUE(ids);
  // The stray row is gone and the listed content has stayed, so the prune removed neither too
  // little nor too much.
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(std::get<0>((*ids)[0]), listed[0].id);
}

// Follows the 40,000-byte photo entry through bad slices, a resumed begin, a wrong digest, low
// storage and a stored content that was replaced.
TEST_F(MediaTransferTest, ReceivingChecksEverySliceAndTheFinishedContent) {
  const auto entries = inventory_and_register(scope_, 1);
  const SharedMediaChunk* photo = nullptr;
  for (const auto& entry : entries) {
    // The pointer refers into entries, which must stay unchanged for the rest of the test.
    if (entry.source_id == photo_.id && entry.sequence == 0) photo = &entry;
  }
  ASSERT_NE(photo, nullptr);
  ASSERT_EQ(photo->bytes, 40'000u);
  auto begun = recipient_step(scope_, step::MediaBegin{1, photo->id});
  ASSERT_TRUE(begun);
  // The entry is longer than one slice and shorter than two, so part 0 is a full slice and part 1
  // holds the remainder.
  const std::string first = owner_step(scope_, step::MediaPart{1, photo->id, 0})->find("data")->as_string();
  const std::string second = owner_step(scope_, step::MediaPart{1, photo->id, 1})->find("data")->as_string();
  ASSERT_TRUE(recipient_step(scope_, step::MediaReceive{1, photo->id, 0, first}));
  const std::string held = media_rows(*recipient_);
  struct Case {
    const char* name;
    step::MediaReceive command;
    EngineError::Variant error;
  };
  // The command that would be right at this point is offset kSliceBytes with the second slice;
  // each case departs from it. Sending the first slice again at that offset would pass 40,000
  // bytes. The 43,696 characters are valid base64 for 32,772 bytes, so that case is refused for
  // its length and not for its form.
  const Case cases[] = {
      {"not at the end", {1, photo->id, 0, second}, EngineError::AuthenticationFailed},
      {"empty", {1, photo->id, kSliceBytes, ""}, EngineError::AuthenticationFailed},
      {"past the entry's size", {1, photo->id, kSliceBytes, first}, EngineError::AuthenticationFailed},
      {"not base64", {1, photo->id, kSliceBytes, "***"}, EngineError::AuthenticationFailed},
      {"too long", {1, photo->id, kSliceBytes, std::string(43'696, 'A')}, EngineError::ObjectTooLarge},
      {"another version", {2, photo->id, kSliceBytes, second}, EngineError::AuthenticationFailed},
      {"an unlisted id", {1, std::string(64, 'e'), kSliceBytes, second}, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    auto refused = recipient_step(scope_, c.command);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().variant, c.error) << c.name;
    EXPECT_EQ(media_rows(*recipient_), held) << c.name;
  }
  // A begin of the same version resumes where the content stands.
  auto resumed = recipient_step(scope_, step::MediaBegin{1, photo->id});
  ASSERT_TRUE(resumed);
  // The answer tells the sender at which offset to go on, so the first slice need not be sent
  // again.
  EXPECT_EQ(resumed->find("bytes")->to_u64(), std::optional<std::uint64_t>(kSliceBytes));

  // One wrong byte: finish fails and drops the pending content.
  auto wrong = *core::text::decode_base64(second);
  // Flipping one bit keeps the length right. The slice is therefore accepted, and only the digest
  // taken over the whole content at finish can find the error.
  wrong.back() ^= 1;
  ASSERT_TRUE(recipient_step(scope_, step::MediaReceive{1, photo->id, kSliceBytes, core::text::encode_base64(wrong)}));
  auto mismatch = recipient_step(scope_, step::MediaFinish{1, photo->id});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().variant, EngineError::AuthenticationFailed);
  auto restarted = recipient_step(scope_, step::MediaBegin{1, photo->id});
  ASSERT_TRUE(restarted);
  // Zero bytes show that the failed finish threw the content away; resuming on it could never
  // reach the right digest.
  EXPECT_EQ(restarted->find("bytes")->to_u64(), std::optional<std::uint64_t>(0));

  // Below the free-space floor finish keeps what was received.
  ASSERT_TRUE(recipient_step(scope_, step::MediaReceive{1, photo->id, 0, first}));
  ASSERT_TRUE(recipient_step(scope_, step::MediaReceive{1, photo->id, kSliceBytes, second}));
  // One byte below the floor is enough to refuse. Unlike a wrong digest, this failure says nothing
  // against the content, so the rows stay and the later finish succeeds without another transfer.
  free_space_ = recipient_->config.minimum_free_storage_bytes - 1;
  const std::string complete = media_rows(*recipient_);
  auto pressed = recipient_step(scope_, step::MediaFinish{1, photo->id});
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().variant, EngineError::StoragePressure);
  EXPECT_EQ(media_rows(*recipient_), complete);
  free_space_ = kPlentyOfSpace;
  ASSERT_TRUE(recipient_step(scope_, step::MediaFinish{1, photo->id}));

  // A stored content that no longer matches its entry is never given out.
  auto other = vault::seal_payload(*recipient_->vault, stored_key(scope_.share_id, photo->id),
                                   test_support::bytes_view(std::string(40'000, 'x')));
  ASSERT_TRUE(other);
  // The replacement is sealed under the right key and has the right length of 40,000 bytes, so it
  // opens without error and only its digest gives it away.
  ASSERT_TRUE(sql::execute(recipient_->db, sql::Sql("UPDATE shared_media SET payload=?1 WHERE id=?2"),
                           {*other, photo->id}));
  auto spoiled = read_received_media(*recipient_, scope_.share_id, document_, photo->id, 0, std::nullopt);
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(spoiled.error().variant, EngineError::AuthenticationFailed);
  // Begin checks the stored content before it answers "applied", so the mismatch shows up here
  // too.
  auto rebegun = recipient_step(scope_, step::MediaBegin{1, photo->id});
  ASSERT_FALSE(rebegun);
  EXPECT_EQ(rebegun.error().variant, EngineError::AuthenticationFailed);
}

// A part is served only while its entry is in the owner's list and its source still equals the one
// in the snapshot.
TEST_F(MediaTransferTest, PartServesOnlyListedEntriesOfUnchangedMedia) {
  auto page = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  const auto listed = *sharing::read_media_chunk(page->find("media")->as_array()[3]);
  ASSERT_EQ(listed.kind, SharedMediaKind::AudioPcm16);
  auto served = owner_step(scope_, step::MediaPart{1, listed.id, 0});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->find("data")->as_string(),
            core::text::encode_base64(test_support::bytes_view(owner_bytes(listed))));
  // This segment fits in one slice, so part 1 does not exist. That is a bad argument, with another
  // error than an entry that may not be served.
  auto beyond = owner_step(scope_, step::MediaPart{1, listed.id, 1});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().variant, EngineError::InvalidConfig);

  // An entry of the later pages was never listed.
  const auto entries_beyond = owner_step(scope_, step::MediaInventory{1, 40});
  ASSERT_TRUE(entries_beyond);
  // Ordinal 41 is the single entry on the page after 40. Without its row the owner has no record
  // of having listed it, although the snapshot and the audio are untouched.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM shared_media_entries WHERE ordinal=41"), {}));
  const auto unlisted = *sharing::read_media_chunk(entries_beyond->find("media")->as_array()[0]);
  auto refused = owner_step(scope_, step::MediaPart{1, unlisted.id, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);

  // The owner edits the recording: its source no longer holds.
  auto note = recordings::get_note(*store_, recording_id_);
  ASSERT_TRUE(note);
  note->title = "renamed";
  // No audio changes here. The refusal comes from the note's version, which is part of the audio
  // source that the snapshot recorded.
  ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  auto changed = owner_step(scope_, step::MediaPart{1, listed.id, 0});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(MediaTransferTest, PartRefusesAChangedRecordingAfterServingIt) {
  // Each change comes after a part was served from the same recording, so
  // the owner has its note already decoded: the change must still be seen,
  // even when the note keeps its version.
  auto page = owner_step(scope_, step::MediaInventory{1, 0});
  ASSERT_TRUE(page);
  const auto listed = *sharing::read_media_chunk(page->find("media")->as_array()[5]);
  ASSERT_EQ(listed.kind, SharedMediaKind::AudioPcm16);
  const std::string served_data = core::text::encode_base64(test_support::bytes_view(owner_bytes(listed)));
  auto original = recordings::load_note(*store_, recording_id_);
  ASSERT_TRUE(original);
  // The sealed row is kept as stored, so it can be put back byte for byte after each case.
  const auto stored_audio = sql::query_row<sql::Bytes>(
      store_->db, sql::Sql("SELECT payload FROM audio WHERE note_id=?1 AND sequence=?2"),
      {recording_id_, static_cast<std::int64_t>(listed.sequence)});
  ASSERT_TRUE(stored_audio);

  // Writes the note row directly, because the cases need a changed note that keeps its version.
  // The row and the encoded note get the same version, and the seal uses the note's own key so
  // that the result can be opened.
  const auto write_note = [&](const note_record::NotebookNote& note) {
    const std::string text = *note_record::encode_note(note);
    auto sealed = vault::seal_payload(*store_->vault, "note:" + recording_id_, test_support::bytes_view(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET version=?2,payload=?3 WHERE id=?1"),
                             {recording_id_, static_cast<std::int64_t>(note.version), *sealed}));
  };
  // Returns a reference into the note passed in, so a case edits its own copy and never the saved
  // original. A missing segment is reported as a failure, and the first segment is returned only
  // to have something to refer to.
  const auto segment_of = [&](note_record::NotebookNote& note) -> note_record::SegmentCommit& {
    for (auto& segment : note.capture.committed_segments) {
      if (segment.sequence_number == listed.sequence) return segment;
    }
    ADD_FAILURE() << "no segment " << listed.sequence;
    return note.capture.committed_segments.front();
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the segment's start moved, same version",
       [&] {
         // The start time is not part of the audio source, so the source still matches the
         // snapshot. It does go into the entry that build_media_chunk makes, and there the
         // difference appears.
         auto note = *original;
         segment_of(note).monotonic_start_ns += 1;
         write_note(note);
       }},
      {"the segment's sequence number changed, same version",
       [&] {
         // The number of segments stays 38 and the source still matches, but segment 2 has become
         // 1002 and is no longer found under its number.
         auto note = *original;
         segment_of(note).sequence_number += 1000;
         write_note(note);
       }},
      {"another segment dropped, same version",
       [&] {
         // The requested segment is untouched, but the source's chunk count falls from 38 to 37
         // and no longer equals the snapshot's.
         auto note = *original;
         note.capture.committed_segments.pop_back();
         write_note(note);
       }},
      {"the version raised, nothing else",
       [&] {
         auto note = *original;
         ++note.version;
         write_note(note);
       }},
      {"the segment's audio replaced",
       [&] {
         // Same length, right key and an unchanged note: only the digest of the new bytes differs
         // from the listed entry.
         auto sealed = vault::seal_payload(*store_->vault,
                                           "audio:" + recording_id_ + ":" + std::to_string(listed.sequence),
                                           test_support::bytes_view(std::string(listed.bytes, '\x05')));
         ASSERT_TRUE(sealed);
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio SET payload=?3 WHERE note_id=?1 AND sequence=?2"),
                                  {recording_id_, static_cast<std::int64_t>(listed.sequence), *sealed}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = owner_step(scope_, step::MediaPart{1, listed.id, 0});
    ASSERT_TRUE(served) << served.error().detail;
    EXPECT_EQ(served->find("data")->as_string(), served_data);

    c.change();
    auto refused = owner_step(scope_, step::MediaPart{1, listed.id, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
    // Asked twice, because a refusal must not leave the changed note behind as the accepted one.
    auto again = owner_step(scope_, step::MediaPart{1, listed.id, 0});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().variant, EngineError::AuthenticationFailed);

    // Both the note and the audio row are put back, whichever of them the case changed. The served
    // part at the start of the next case proves that this worked.
    write_note(*original);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio SET payload=?3 WHERE note_id=?1 AND sequence=?2"),
                             {recording_id_, static_cast<std::int64_t>(listed.sequence), std::get<0>(*stored_audio)}));
  }
  // No further case follows the last one, so its restoration is checked here.
  auto restored = owner_step(scope_, step::MediaPart{1, listed.id, 0});
  ASSERT_TRUE(restored) << restored.error().detail;
  EXPECT_EQ(restored->find("data")->as_string(), served_data);
}

}  // namespace
}  // namespace zelvan::shared_media
