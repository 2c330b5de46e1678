/*
 * Checks which signed records are taken into the log and that refused ones leave no trace there.
 * The helpers sign a column revision, offer it under its own hash and dump the log, parts, heads
 * and pending tables for comparison. Some tests offer altered or badly timed records, and others
 * change stored rows with SQL to see load_record notice. The last one covers the shortcut for
 * bytes verified earlier in the same command.
 */
#include "direct/ingest.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "direct/testing/direct_fixture.h"
#include "direct/testing/peer_signer.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::bytes_of;
using test_support::column_revision;
using test_support::dump_rows;
using test_support::kColumn;
using test_support::Signing;

const peers::PeerScope kPeer = test_support::desk_peer();

class IngestTest : public test_support::DirectFixture {
 protected:
  // accept_record refuses an unknown sender before it looks at the bytes, so the peer has to be
  // approved for a test to reach the other checks.
  void SetUp() override { test_support::approve_peer(*store_, kPeer); }

  // Offers the bytes under their true hash, so a refusal through this helper is not about the id.
  EngineResult<RevisionInfo> accept(std::string_view bytes) { return accept_record(*store_, kPeer, sha256_hex(bytes), bytes_of(bytes)); }
  // Four queries, each closed by a "--" line, so an empty log reads as four such lines.
  std::string logged() {
    return dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_log ORDER BY sequence"),
                                  sql::Sql("SELECT id||' '||part FROM direct_parts ORDER BY id,part"),
                                  sql::Sql("SELECT id FROM direct_heads ORDER BY id"),
                                  sql::Sql("SELECT id FROM direct_pending ORDER BY id")});
  }

  test_support::PeerSigner signer_;
};

TEST_F(IngestTest, ARevisionFromATrustedPeerIsLoggedAndQueued) {
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  auto entry = accept(bytes);
  ASSERT_TRUE(entry) << entry.error().detail;
  EXPECT_EQ(entry->bytes, bytes.size());
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending")}), entry->id + "\n--\n");
  const std::string before = logged();
  // The second offer is answered from the log: an equal entry, and no second part, head or queue
  // row.
  auto again = accept(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  EXPECT_EQ(logged(), before);

  auto loaded = load_record(*store_, entry->id);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  // The signature covers exact text, so the sealed parts must give back the same bytes and not
  // just an equal revision.
  EXPECT_EQ(std::string(loaded->bytes.begin(), loaded->bytes.end()), bytes);
  EXPECT_EQ(loaded->revision.kind, "task_columns");
  EXPECT_EQ(loaded->revision.author, signer_.author());
  // Nothing reached the notebook yet.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM task_columns")}), "--\n");
}

TEST_F(IngestTest, ForgedMalformedAndOversizedRevisionsAreRefusedWithNothingLogged) {
  // A note whose recording has not ended. Its row is read from the local store and signed
  // properly, so the row rules are what refuse it.
  const std::string note = create_recording();
  RecordRevision recording;
  recording.kind = "notes";
  recording.key = {Value(note)};
  recording.row = rows::read_row(*store_, *rows::kind_by_table("notes"), recording.key).value();

  const std::string good = signer_.sign(column_revision(kColumn, "Later"));
  // Signs after the change, so hash and signature hold and the refusal must come from the changed
  // field itself.
  auto with = [&](auto change) {
    RecordRevision revision = column_revision(kColumn, "Later");
    change(revision);
    return signer_.sign(revision);
  };
  std::string unpadded = good;
  // A 64-byte signature is 88 base64 characters ending in "==". Dropping one leaves a single "=",
  // and the insert below makes three; the decoder has to refuse both. The last "=" of the record
  // lies in the signature, so the body is untouched.
  unpadded.erase(unpadded.rfind('='), 1);
  std::string padded = good;
  padded.insert(padded.rfind('='), "=");
  std::string upper = signer_.author();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string bytes;
    // Filled in where the announced id itself is the fault; otherwise the loop hashes the bytes,
    // so that the hash check passes.
    std::string id;  // empty: the bytes' own hash
    EngineError::Variant expected;
  };
  // The bounds are exceeded by one: 9 key values against 8, 129 kind bytes against 128. The 257
  // parents are not in the log either, yet the expected error is the size one, because bounds are
  // checked before any parent is looked for.
  const Case cases[] = {
      {"hash of other bytes", good, sha256_hex(std::string_view("other")), EngineError::AuthenticationFailed},
      {"upper-case id", good, [&] {
         // The same digest in capitals is refused for its form, before it is compared with the
         // hash.
         std::string id = sha256_hex(good);
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return id;
       }(), EngineError::InvalidConfig},
      {"empty context", signer_.sign(column_revision(kColumn, "Later"), Signing::EmptyContext), "",
       EngineError::AuthenticationFailed},
      {"pure Ed25519", signer_.sign(column_revision(kColumn, "Later"), Signing::PureEd25519), "",
       EngineError::AuthenticationFailed},
      {"signature without padding", unpadded, "", EngineError::AuthenticationFailed},
      {"signature with extra padding", padded, "", EngineError::AuthenticationFailed},
      {"upper-case author", with([&](RecordRevision& r) { r.author = upper; }), "", EngineError::InvalidConfig},
      {"author key of order 8", with([](RecordRevision& r) {
         r.author = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
       }),
       "", EngineError::AuthenticationFailed},
      {"9 key values", with([](RecordRevision& r) { r.key.resize(9, Value("k")); }), "", EngineError::ObjectTooLarge},
      {"257 parents", with([](RecordRevision& r) { r.parents.assign(257, std::string(64, 'a')); }), "",
       EngineError::ObjectTooLarge},
      {"129-byte kind", with([](RecordRevision& r) { r.kind.assign(129, 'k'); }), "", EngineError::ObjectTooLarge},
      {"not JSON", "{\"body\":", "", EngineError::Json},
      {"body not a revision", R"({"body":"{}","signature":""})", "", EngineError::Json},
      {"row of another key", with([](RecordRevision& r) { r.key = {Value(std::string(test_support::kTask))}; }), "",
       EngineError::AuthenticationFailed},
      {"key that is no UUID", with([](RecordRevision& r) { r.key = {Value("x")}; }), "",
       EngineError::InvalidIdentifier},
      {"note still recording", signer_.sign(recording), "", EngineError::Conflict},
      {"empty", "", "", EngineError::AuthenticationFailed},
  };
  // Taken once for the whole loop, since no case may add anything.
  const std::string before = logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id.empty() ? sha256_hex(c.bytes) : c.id;
    // Each case goes through both entry points. The second skips the trust question alone, so the
    // expected variant is the same.
    auto refused = accept_record(*store_, kPeer, id, bytes_of(c.bytes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, c.expected) << refused.error().detail;
    EXPECT_EQ(logged(), before);
    // The door for a sender already found trusted checks the bytes alike.
    auto unchecked_sender = accept_record_for_trusted(*store_, id, bytes_of(c.bytes));
    ASSERT_FALSE(unchecked_sender);
    EXPECT_EQ(unchecked_sender.error().variant, c.expected) << unchecked_sender.error().detail;
    EXPECT_EQ(logged(), before);
  }
  // The bounds themselves pass; a kind this build does not know is stored uninterpreted.
  EXPECT_TRUE(accept(with([](RecordRevision& r) {
    // Exactly 128 bytes of kind and 8 key values are accepted. As no columns are known for this
    // kind, the repeated "k" is not checked as a key.
    r.kind.assign(128, 'k');
    r.key.resize(8, Value("k"));
  })));
}

TEST_F(IngestTest, OnlyATrustedPeerIsHeard) {
  peers::PeerScope stranger = kPeer;
  // Differs from the approved peer in the device alone.
  stranger.device_id = "1b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60";
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  auto refused = accept_record(*store_, stranger, sha256_hex(bytes), bytes_of(bytes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(IngestTest, TheSizeLimitComesBeforeHashingAndParsing) {
  store_->config.max_object_bytes = 0;  // a limit of 65536 bytes
  // Both sizes are offered under their true hash, so the error tells how far the checks went:
  // 65536 spaces pass the limit and fail as JSON, while 65537 are refused before parsing.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    const std::string bytes(size, ' ');
    auto verified = verify_record(*store_, sha256_hex(bytes), bytes_of(bytes));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().variant, size == 65536 ? EngineError::Json : EngineError::AuthenticationFailed);
  }
}

TEST_F(IngestTest, AChildWaitsForItsParentAndAFormat2RevisionIsKeptAsIs) {
  const std::string parent = signer_.sign(column_revision(kColumn, "Later"));
  RecordRevision child_revision = column_revision(kColumn, "Soon");
  // The child names its parent by hash, which is known before the parent has been logged.
  child_revision.parents = {sha256_hex(parent)};
  const std::string child = signer_.sign(child_revision);
  auto early = accept(child);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().variant, EngineError::InvalidEvidence);
  // The refused append leaves none of its rows in any of the four tables, so the same bytes can be
  // offered again below.
  EXPECT_EQ(logged(), "--\n--\n--\n--\n");
  ASSERT_TRUE(accept(parent));
  ASSERT_TRUE(accept(child));
  // One head remains, because the child replaces its parent.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_heads")}), sha256_hex(child) + "\n--\n");

  RecordRevision later = column_revision(kColumn, "Later");
  later.format = 2;
  // A single column value that does not fit the table. It is accepted since rows are checked for
  // the known format alone, and the revision is still queued.
  later.row->columns = {Value("anything")};
  auto kept = accept(signer_.sign(later));
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_NE(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending")}).find(kept->id), std::string::npos);
}

TEST_F(IngestTest, CaptureAtAnyCheckLeavesNothingBehind) {
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  const std::string before = logged();
  bool accepted = false;
  // Lets capture begin at the first gate check, then at the second, and so on, until a run has
  // fewer checks than the number asked for and succeeds. The limit of 20 just ends the loop, and
  // the last line of the test insists that success came before it.
  for (std::uint64_t check = 1; check < 20 && !accepted; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    auto done = accept(bytes);
    // The hook and the flag are both cleared before the result is judged, so neither carries over
    // into the next round.
    capture_priority::testing::clear();
    capture_priority::set(false);
    if (done) {
      accepted = true;
      break;
    }
    EXPECT_EQ(done.error().variant, EngineError::CapturePriority);
    // Holds also for the last check, which runs inside the transaction after the rows were
    // written.
    EXPECT_EQ(logged(), before);
  }
  EXPECT_TRUE(accepted);
}

TEST_F(IngestTest, ALoadedRevisionMustAgreeWithItsLogRow) {
  auto entry = accept(test_support::sized_revision(signer_, 40000));  // two parts
  ASSERT_TRUE(entry);
  ASSERT_TRUE(load_record(*store_, entry->id));
  auto missing = load_record(*store_, sha256_hex(std::string_view("absent")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);

  // The stored bytes are untouched and still verify, so the comparison with the log row is what
  // must notice.
  exec(sql::Sql("UPDATE direct_log SET content_hash=?2 WHERE id=?1"), {entry->id, deletion_hash()});
  auto altered = load_record(*store_, entry->id);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().variant, EngineError::AuthenticationFailed);

  // The content hash is still wrong from the step above, but the parts are read first, so the
  // error is the no-row failure of part 1.
  exec(sql::Sql("DELETE FROM direct_parts WHERE id=?1 AND part=1"), {entry->id});
  auto torn = load_record(*store_, entry->id);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().variant, EngineError::Database);
}

// The cloud apply verifies a record whole before appending it; its
// projection, in the same command, does not verify those very bytes again.
// Any other bytes or any other id are verified in full.
TEST_F(IngestTest, OnlyTheVeryBytesVerifiedInTheSameCommandAreNotVerifiedAgain) {
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  // Filled by the call below as the cloud apply would have it, then handed to a later load.
  std::optional<VerifiedRecord> verified;
  auto entry = accept_record_for_trusted(*store_, sha256_hex(bytes), bytes_of(bytes), verified);
  ASSERT_TRUE(entry) << entry.error().detail;
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->id, entry->id);
  EXPECT_EQ(std::string(verified->bytes.begin(), verified->bytes.end()), bytes);
  // The record is in the log by now, so the call answers from there and must also clear the value
  // left by the first call.
  auto again = accept_record_for_trusted(*store_, sha256_hex(bytes), bytes_of(bytes), verified);
  ASSERT_TRUE(again);
  EXPECT_FALSE(verified) << "already logged: nothing verified by this call";

  // The stored part replaced by the same record with one signature
  // character changed: the same length and log row, but neither its hash
  // nor its signature holds.
  std::string forged = bytes;
  // The searched text is 13 characters long, so `at` is the first character of the signature.
  const std::size_t at = forged.find(R"("signature":")") + 13;
  // Chooses between two letters, so the character changes whatever it was before.
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  // Sealed under the part's own binding, so it opens normally and the refusal has to come from
  // verifying the record.
  auto sealed = vault::seal_payload(*store_->vault, part_binding(entry->id, 0), bytes_of(forged));
  ASSERT_TRUE(sealed);
  exec(sql::Sql("UPDATE direct_parts SET payload=?2 WHERE id=?1 AND part=0"), {entry->id, *sealed});

  const auto record = [](std::string id, const std::string& text) {
    return VerifiedRecord{std::move(id), core::text::SecureBytes(text.begin(), text.end())};
  };
  // The changed record fails any hash or signature check, so a load that succeeds with it proves
  // that both were skipped. That may happen here alone, where the id and the bytes both match.
  const VerifiedRecord the_stored_bytes = record(entry->id, forged);
  const VerifiedRecord the_accepted_bytes = record(entry->id, bytes);
  // This id really is the hash of the changed bytes, but not the id being loaded, so it must not
  // open the shortcut.
  const VerifiedRecord another_id = record(sha256_hex(forged), forged);
  const struct {
    const char* what;
    const VerifiedRecord* verified;
    bool loads;
  } cases[] = {
      {"nothing verified", nullptr, false},
      {"the stored bytes, verified in this command", &the_stored_bytes, true},
      {"other bytes under the id", &the_accepted_bytes, false},
      {"the stored bytes under another id", &another_id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = load_record(*store_, entry->id, c.verified);
    // Stops the test when a load goes the wrong way, since the error below can be read from a
    // failed result alone.
    ASSERT_EQ(loaded.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(loaded.error().variant, EngineError::AuthenticationFailed);
    }
  }
}

}  // namespace
}  // namespace zelvan::direct
