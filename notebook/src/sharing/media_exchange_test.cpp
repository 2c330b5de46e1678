// A media share between two accounts' notebooks through the sharing
// handlers, as the user interfaces drive it.
#include <gtest/gtest.h>

#include "document_edits/document_edits.h"
#include "recordings/notes.h"
#include "sharing/testing/share_fixture.h"

namespace zelvan::shared_media {
namespace {

using core::json::Value;
namespace step = sharing::transfer;

// Starts every test from a share that the owner has authorised and the recipient has accepted, so
// a test can go straight to publishing. Owner steps act on `store_` and recipient steps on
// `recipient_`, two separate notebooks joined only by the values a test hands from one step to the
// next.
class MediaExchangeTest : public test_support::MediaShareFixture {
 protected:
  void SetUp() override {
    MediaShareFixture::SetUp();
    through_sharing_ = true;
    // The recording and the attachment fix the counts checked below: version 1 lists five entries
    // and version 2, without the attachment, three, so the attachment accounts for two of them.
    document_ = add_recorded_document(3, 40'000);
    attach(document_, test_support::pcm_pattern(100, 9), 60);
    scope_ = scope_for(document_);
    ASSERT_TRUE(sharing::run_command(*store_, sharing::actions::Authorize{true, scope_.share_id, "note", document_,
                                                                          scope_.recipient_email}));
    ASSERT_TRUE(sharing::run_command(*recipient_, sharing::actions::Accept{true, scope_.share_id,
                                                                           scope_.owner_account, "note", document_, 1}));
  }

  // The owner makes its snapshot of the note as it stands; the recipient
  // takes it part by part. The snapshot's version.
  std::uint64_t publish_and_receive() {
    // EXPECT stands here instead of ASSERT because gtest's fatal checks need a function returning
    // void. A failed snapshot returns 0, which no expected version equals.
    auto offered = owner_step(scope_, step::Snapshot{});
    EXPECT_TRUE(offered) << (offered ? "" : offered.error().detail);
    if (!offered) return 0;
    const std::uint64_t version = *offered->find("version")->to_u64();
    const std::uint64_t bytes = *offered->find("bytes")->to_u64();
    auto begun = recipient_step(scope_, step::Begin{version, bytes, offered->find("digest")->as_string()});
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().detail);
    // The count starts from what the recipient says it already holds, so a partly received
    // snapshot would resume there. A failed Begin sets `held` to `bytes`, which skips the loop.
    for (std::uint64_t held = begun ? *begun->find("bytes")->to_u64() : bytes; held < bytes;) {
      // Parts are numbered by position: the bytes held so far divided by the part size give the
      // next part to ask for.
      auto part = owner_step(scope_, step::Part{version, held / sharing::kPartBytes});
      EXPECT_TRUE(part) << (part ? "" : part.error().detail);
      if (!part) return version;
      auto received = recipient_step(scope_, step::Receive{version, held, part->find("data")->as_string()});
      EXPECT_TRUE(received) << (received ? "" : received.error().detail);
      if (!received) return version;
      held = *received->find("bytes")->to_u64();
    }
    auto finished = recipient_step(scope_, step::Finish{version});
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().detail);
    return version;
  }

  JsonResult recipient_command(sharing::SharedCommand command) { return sharing::run_command(*recipient_, command); }

  core::domain::Uuid document_{};
  sharing::SharedScope scope_;
};

TEST_F(MediaExchangeTest, TheRecipientPlaysTheOwnersMediaUntilTheShareIsRevoked) {
  ASSERT_EQ(publish_and_receive(), 1u);
  const auto entries = inventory_and_register(scope_, 1);
  ASSERT_EQ(entries.size(), 5u);
  // Entries are registered and pruned before any content moves; each entry's content is then
  // carried over separately.
  ASSERT_TRUE(recipient_step(scope_, step::MediaPrune{1}));
  for (const auto& entry : entries) ASSERT_TRUE(move_content(scope_, 1, entry));

  // The library shows the first media page with every content available.
  auto library = recipient_command(sharing::actions::List{});
  ASSERT_TRUE(library) << library.error().detail;
  const Value& shown = *library->find("documents")->as_array().at(0).find("document");
  ASSERT_EQ(shown.find("media")->as_array().size(), 5u);
  // A null `media_next` means that the five entries fit on one page, whose limit is 32 entries.
  EXPECT_TRUE(shown.find("media_next")->is_null());
  EXPECT_EQ(shown.find("media_version")->to_u64(), std::optional<std::uint64_t>(1));
  for (const Value& item : shown.find("media")->as_array()) EXPECT_TRUE(item.find("available")->as_bool());

  // The last audio entry read back slice by slice is the owner's audio.
  const auto& audio = entries.back();
  std::string read;
  // The loop has no part count to go by and stops at the slice flagged `eof`. A slice that fails
  // ends the test at the ASSERT.
  for (std::uint64_t part = 0;; ++part) {
    auto slice = recipient_command(sharing::actions::MediaRead{scope_.share_id, document_, audio.id, part, 1});
    ASSERT_TRUE(slice) << slice.error().detail;
    read += test_support::as_string(*core::text::decode_base64_secure(slice->find("data")->as_string()));
    if (slice->find("eof")->as_bool()) break;
  }
  EXPECT_EQ(read, test_support::as_string(*recordings::load_audio_chunk(*store_, recording_id_, audio.sequence)));

  // Version 2 drops the attachment: its content goes, the audio stays.
  auto blocks = documents::list_note_blocks(*store_, document_, false);
  ASSERT_TRUE(blocks);
  for (const auto& block : *blocks) {
    if (block.kind == "image") {
      ASSERT_TRUE(document_edits::set_block_removed(*store_, block.id, block.version, true, 30));
    }
  }
  ASSERT_EQ(publish_and_receive(), 2u);
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM shared_media_entries WHERE version<>2")), 0);
  auto stored = sql::query_row<std::int64_t>(recipient_->db, sql::Sql("SELECT count(*) FROM shared_media"), {});
  ASSERT_TRUE(stored);
  // Five contents less the attachment's two leave three, before version 2's inventory is
  // registered or pruned.
  EXPECT_EQ(std::get<0>(*stored), 3);
  const auto second = inventory_and_register(scope_, 2);
  ASSERT_EQ(second.size(), 3u);
  for (const auto& entry : second) {
    auto begun = recipient_step(scope_, step::MediaBegin{2, entry.id});
    ASSERT_TRUE(begun);
    // "applied" straight from MediaBegin shows that the audio received under version 1 still
    // counts under version 2, so no part has to be sent again.
    EXPECT_EQ(begun->find("result")->as_string(), "applied");
  }
  // Once version 2 has arrived, a listing that asks for version 1 is refused rather than answered
  // with the newer entries.
  auto old = recipient_command(sharing::actions::MediaList{scope_.share_id, document_, 0, 1});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().variant, EngineError::AuthenticationFailed);

  // A deleted recording is no longer served, and the next version lists
  // no audio: the recipient's copy lets go of it.
  ASSERT_TRUE(recordings::delete_note(*store_, recording_id_));
  for (const auto& entry : second) {
    auto part = owner_step(scope_, step::MediaPart{2, entry.id, 0});
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().variant, EngineError::AuthenticationFailed);
  }
  auto listing = owner_step(scope_, step::MediaInventory{2, 0});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().variant, EngineError::AuthenticationFailed);
  // Publishing again works after the deletion, and version 3 has an empty inventory instead of a
  // refused one.
  ASSERT_EQ(publish_and_receive(), 3u);
  EXPECT_TRUE(inventory_and_register(scope_, 3).empty());
  ASSERT_TRUE(recipient_step(scope_, step::MediaPrune{3}));
  stored = sql::query_row<std::int64_t>(recipient_->db, sql::Sql("SELECT count(*) FROM shared_media"), {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<0>(*stored), 0);

  // Revoking leaves no media row of the share on either side.
  ASSERT_TRUE(recipient_command(sharing::actions::Revoke{scope_.share_id}));
  ASSERT_TRUE(sharing::run_command(*store_, sharing::actions::Revoke{scope_.share_id}));
  EXPECT_EQ(media_rows(*recipient_), "--\n--\n--\n--\n");
  EXPECT_EQ(media_rows(*store_), "--\n--\n--\n--\n");
}

}  // namespace
}  // namespace zelvan::shared_media
