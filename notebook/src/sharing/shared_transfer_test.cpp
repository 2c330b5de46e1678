/*
 * Drives run_transfer from the recipient's side against a real notebook store in a temporary
 * folder. The fixture signs in a session and accepts a share, while the owner exists just as ids
 * in the scope and the peer; the tests build the snapshots the owner would send. They cover a
 * transfer with an interruption and a reopen, the limits of single steps, admission, refused
 * snapshots, and what a failed finish leaves behind. Many of them compare dumps of the tables
 * before and after, to show that a refused step wrote nothing.
 */
#include "sharing/shared_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/write.h"
#include "settings/settings_store.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_command.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::sharing {
namespace {

using core::json::Value;

constexpr std::string_view kShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kOwner = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kOwnerDevice = "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kNote = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A text that does not parse is recorded as a test failure and gives an empty value, so the caller
// goes on without reading a missing result.
Value parsed(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// Holds a scope and a peer that admission accepts. A test that wants a refusal copies them and
// changes what it needs, so the reason for the refusal stays clear.
class SharedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    const auto session = test_support::session_of(*store_);
    test_support::sign_in(*store_, session);
    scope_.recipient_email = "ana@example.test";
    scope_.share_id = std::string(kShare);
    scope_.owner_account = std::string(kOwner);
    // Account, device and endpoint of the recipient come from the signed-in session, because
    // admits compares them with it.
    scope_.recipient_account = session.account_id;
    scope_.resource_kind = "note";
    scope_.resource_id = *core::domain::parse_uuid(kNote);
    scope_.generation = 1;
    scope_.owner_device = std::string(kOwnerDevice);
    scope_.owner_endpoint = std::string(64, 'a');
    scope_.recipient_device = session.device_id;
    scope_.recipient_endpoint = session.endpoint_id;
    // Has to repeat the scope's owner account, device and endpoint, or every step would be refused
    // as coming from another peer.
    peer_ = {std::string(kOwner), std::string(kOwnerDevice), std::string(64, 'a')};
    // Accepting creates the grant that run_transfer loads. Its media flag, kind, resource and
    // generation are those of scope_, and without it each step would end at admission.
    ASSERT_TRUE(run_command(*store_, actions::Accept{false, std::string(kShare), std::string(kOwner), "note",
                                                     scope_.resource_id, 1}));
  }

  // step uses the accepted scope; step_as takes an altered one while the peer stays the same.
  JsonResult step(SharedTransfer transfer) { return step_as(scope_, std::move(transfer)); }
  JsonResult step_as(const SharedScope& scope, SharedTransfer transfer) {
    return run_transfer(*store_, peer_, scope, transfer);
  }
  // A note snapshot of the share longer than one part.
  std::string snapshot_of(std::uint64_t version, const std::string& title = std::string(40'000, 't')) {
    // The default title of 40,000 characters makes the text longer than 32,768 bytes but shorter
    // than two full parts, so it travels as one full part and one short one.
    Snapshot snapshot{scope_, version, {}};
    Value document = Value::object();
    document.set("id", std::string(kNote));
    document.set("title", title);
    document.set("updated_at_unix_ms", std::int64_t{5});
    snapshot.documents.push_back(std::move(document));
    return snapshot_text(snapshot);
  }
  // begin, then every part in order; the answer of the last step.
  JsonResult send(const std::string& text, std::uint64_t version, const std::string& digest = {}) {
    // A digest passed by the caller replaces the true one, which lets a test announce bytes other
    // than those it sends.
    auto begun = step(transfer::Begin{version, text.size(), digest.empty() ? core::text::sha256_hex(text) : digest});
    if (!begun) return begun;
    JsonResult last = begun;
    for (std::size_t offset = 0; offset < text.size(); offset += kPartBytes) {
      const std::string_view part = std::string_view(text).substr(offset, kPartBytes);
      last = step(transfer::Receive{
          version, offset,
          core::text::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))});
      // Stops at the first refused part, so the caller sees that error and not one caused by the
      // gap after it.
      if (!last) return last;
    }
    return last;
  }
  // Dumps the grants, the open transfers and the applied copies with their sealed payloads in hex.
  // Equal dumps mean that neither a row nor its payload has changed.
  std::string rows() {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||' '||hex(payload) FROM shared_grants"),
                                                sql::Sql("SELECT id||' '||version||' '||hex(payload) FROM shared_incoming"),
                                                sql::Sql("SELECT id||' '||version||' '||hex(payload) FROM shared_copies")});
  }
  // Gives -1 for a success, so a step that should have been refused but went through fails the
  // comparison with its expected code.
  template <class T>
  static EngineError::Variant failure(const EngineResult<T>& result) {
    return result ? EngineError::Variant(-1) : result.error().variant;
  }
  static std::string text(const JsonResult& result) {
    return result ? *core::json::write(*result) : "error " + result.error().detail;
  }

  // Declared before store_, and members are destroyed in reverse order, so the store is closed
  // while its folder still exists.
  test_support::TempFolder folder_{"shared-transfer"};
  std::unique_ptr<NotebookStore> store_;
  SharedScope scope_;
  peers::PeerScope peer_;
};

// Follows one share through its life: two parts with an interruption between them, finish, a
// repeated begin, a reopened store, and then a second version that replaces the first.
TEST_F(SharedTransferTest, ANoteMovesResumesAndListsAfterReopen) {
  const std::string snapshot = snapshot_of(1);
  const std::string digest = core::text::sha256_hex(snapshot);
  ASSERT_EQ(text(step(transfer::Begin{1, snapshot.size(), digest})), R"({"result":"offset","bytes":0})");
  const std::string first = core::text::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(snapshot.data()), kPartBytes));
  ASSERT_EQ(text(step(transfer::Receive{1, 0, first})), R"({"result":"offset","bytes":32768})");
  // Interrupted: "begin" again resumes from the bytes held.
  ASSERT_EQ(text(step(transfer::Begin{1, snapshot.size(), digest})), R"({"result":"offset","bytes":32768})");
  // The first part is already held, so offset 0 no longer matches the 32,768 bytes in the row and
  // the repeat is refused instead of being appended twice.
  EXPECT_EQ(failure(step(transfer::Receive{1, 0, first})), EngineError::AuthenticationFailed);
  const std::string_view rest = std::string_view(snapshot).substr(kPartBytes);
  ASSERT_TRUE(step(transfer::Receive{1, kPartBytes,
                                     core::text::encode_base64(std::span(
                                         reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()))}));
  ASSERT_EQ(text(step(transfer::Finish{1})), R"({"result":"applied","version":1})");
  // The endpoint was empty after the accept; finish is what pins it.
  EXPECT_EQ(load_grant(*store_, std::string(kShare))->publisher_endpoint, scope_.owner_endpoint);

  // The applied version asked again answers at once and writes nothing.
  const std::string before = rows();
  EXPECT_EQ(text(step(transfer::Begin{1, snapshot.size(), digest})), R"({"result":"applied","version":1})");
  EXPECT_EQ(rows(), before);
  // The same version with another digest would mean two contents under one version, so begin
  // refuses it from the applied copy alone, the transfer row being gone.
  EXPECT_EQ(failure(step(transfer::Begin{1, snapshot.size(), std::string(64, '0')})), EngineError::AuthenticationFailed);

  // The store is closed before it is opened again, so what follows is read from disk and not from
  // anything kept in memory.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  ASSERT_TRUE(store_);
  auto got = get_shared(*store_, kOwner, scope_.resource_id);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->find("share_id")->as_string(), kShare);
  // The full length shows that the two parts were joined without loss at the boundary.
  EXPECT_EQ(got->find("document")->find("title")->as_string().size(), 40'000u);

  // Version 2 replaces it; version 1 is then refused.
  ASSERT_EQ(text(send(snapshot_of(2, "second"), 2)), R"({"result":"offset","bytes":)" +
                                                         std::to_string(snapshot_of(2, "second").size()) + "}");
  ASSERT_TRUE(step(transfer::Finish{2}));
  EXPECT_EQ(get_shared(*store_, kOwner, scope_.resource_id)->find("document")->find("title")->as_string(), "second");
  // The digest is the right one for version 1, so it is the version, older than the applied 2,
  // that causes the refusal.
  EXPECT_EQ(failure(step(transfer::Begin{1, snapshot.size(), digest})), EngineError::AuthenticationFailed);
}

// Checks the code each limit answers with, and then that a part out of place leaves an open
// transfer as it was.
TEST_F(SharedTransferTest, StepLimitsAnswerTheirCodes) {
  const std::string digest(64, 'a');
  // None of these cases leaves a transfer row, which is why a well-formed receive or finish ends
  // in a database error. The long part adds four characters, so its length is still a multiple of
  // four and size alone is at fault. "AAA" fails in decoding, before the missing row is noticed.
  const struct {
    const char* name;
    SharedTransfer transfer;
    EngineError::Variant code;
  } cases[] = {
      {"version 0", transfer::Begin{0, 10, digest}, EngineError::ObjectTooLarge},
      {"no bytes", transfer::Begin{1, 0, digest}, EngineError::ObjectTooLarge},
      {"too many bytes", transfer::Begin{1, kMaxSnapshotBytes + 1, digest}, EngineError::ObjectTooLarge},
      {"short digest", transfer::Begin{1, 10, std::string(63, 'a')}, EngineError::ObjectTooLarge},
      {"no transfer row", transfer::Receive{1, 0, "AAAA"}, EngineError::Database},
      {"finish without transfer", transfer::Finish{1}, EngineError::Database},
      {"long part", transfer::Receive{1, 0, std::string(kMaxReceiveCharacters + 4, 'A')}, EngineError::ObjectTooLarge},
      {"not base64", transfer::Receive{1, 0, "AAA"}, EngineError::AuthenticationFailed},
      {"owner's step at the recipient", transfer::Snapshot{}, EngineError::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(step(c.transfer)), c.code) << c.name;
  }
  // The largest allowed size is accepted, which fixes the limit from the other side: one byte more
  // was refused above. It also opens the version 1 row used below.
  ASSERT_TRUE(step(transfer::Begin{1, kMaxSnapshotBytes, digest}));
  const std::string before = rows();
  // Offset 0 would be right for the empty transfer, so its refusal shows that the version is
  // checked as well as the place.
  for (const auto& [offset, data] : {std::pair<std::uint64_t, std::string>{1, "AAAA"}, {0, "AAAA"}}) {
    EXPECT_EQ(failure(step(transfer::Receive{2, offset, data})), EngineError::AuthenticationFailed);
  }
  // The right version, but nothing is held yet, so a part starting at 1 would leave a gap.
  EXPECT_EQ(failure(step(transfer::Receive{1, 1, "AAAA"})), EngineError::AuthenticationFailed);
  EXPECT_EQ(rows(), before);
  // More bytes than announced.
  ASSERT_TRUE(step(transfer::Begin{1, 2, digest}));
  // The begin above changed the length to 2 and started the row over. "AAAA" decodes to three
  // bytes, one more than announced.
  EXPECT_EQ(failure(step(transfer::Receive{1, 0, "AAAA"})), EngineError::AuthenticationFailed);
}

// Shows the order in which run_transfer refuses, that a refused scope leaves no trace, and that a
// raised generation outlasts the failure of its step.
TEST_F(SharedTransferTest, AdmissionRefusesInOrderAndKeepsARaisedGeneration) {
  auto settings = store::load_settings(*store_);
  ASSERT_TRUE(settings);
  settings->direct = parsed(R"({"keep_on_device":true})");
  ASSERT_TRUE(store::save_settings(*store_, *settings));
  SharedScope malformed = scope_;
  malformed.share_id = "not a uuid";
  // The scope is malformed too, yet the answer is LocalOnly, because the export check comes first.
  // The setting is taken back afterwards, or it would hide the refusals below.
  EXPECT_EQ(failure(step_as(malformed, transfer::Finish{1})), EngineError::LocalOnly);
  settings->direct.reset();
  ASSERT_TRUE(store::save_settings(*store_, *settings));

  using Change = void (*)(SharedScope&, peers::PeerScope&);
  // Each case changes one thing about an accepted step. "another owner" alters scope and peer
  // together, so the two still agree with each other and the grant is what differs. "another
  // resource" flips a single bit of the id.
  const struct {
    const char* name;
    Change change;
  } refusals[] = {
      {"malformed scope", [](SharedScope& s, peers::PeerScope&) { s.recipient_email = "Ana@example.test"; }},
      {"no grant", [](SharedScope& s, peers::PeerScope&) { s.share_id = "7c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a"; }},
      {"another owner",
       [](SharedScope& s, peers::PeerScope& p) { s.owner_account = p.account_id = "8c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a"; }},
      {"another resource", [](SharedScope& s, peers::PeerScope&) { s.resource_id[0] ^= 1; }},
      {"media added", [](SharedScope& s, peers::PeerScope&) { s.include_media = true; }},
      {"another peer device", [](SharedScope&, peers::PeerScope& p) { p.device_id = "9c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a"; }},
      {"another peer endpoint", [](SharedScope&, peers::PeerScope& p) { p.endpoint_id = std::string(64, 'c'); }},
      {"another recipient device",
       [](SharedScope& s, peers::PeerScope&) { s.recipient_device = "9c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a"; }},
  };
  const std::string before = rows();
  for (const auto& refusal : refusals) {
    // Fresh copies for each case keep one change from carrying over into the next.
    SharedScope scope = scope_;
    peers::PeerScope peer = peer_;
    refusal.change(scope, peer);
    // This begin is within the limits and would open a transfer with the unchanged scope, so the
    // error comes from the checks before it.
    EXPECT_EQ(failure(run_transfer(*store_, peer, scope, transfer::Begin{1, 10, std::string(64, 'a')})),
              EngineError::AuthenticationFailed)
        << refusal.name;
  }
  EXPECT_EQ(rows(), before);

  // A higher generation is taken even though the step then fails; a lower
  // one is refused from then on.
  SharedScope raised = scope_;
  raised.generation = 4;
  // There is no transfer to finish, hence the database error: admission passed, and the generation
  // was stored before the step ran.
  EXPECT_EQ(failure(step_as(raised, transfer::Finish{1})), EngineError::Database);
  EXPECT_EQ(load_grant(*store_, std::string(kShare))->generation, 4u);
  // scope_ still says 1, which is now below the 4 in the grant.
  EXPECT_EQ(failure(step(transfer::Begin{1, 10, std::string(64, 'a')})), EngineError::AuthenticationFailed);

  capture_priority::set(true);
  // Uses the raised scope so that admission passes and the capture gate is what refuses.
  EXPECT_EQ(failure(step_as(raised, transfer::Begin{1, 10, std::string(64, 'a')})), EngineError::CapturePriority);
  // The flag is not part of the store, so it has to be cleared for later tests. The check above is
  // an EXPECT, so this line runs even when it fails.
  capture_priority::set(false);
}

// Sends texts that arrive completely but must not become the copy, and checks that each is refused
// at finish with nothing changed.
TEST_F(SharedTransferTest, CraftedSnapshotsAreRefusedAndTheLibraryStillLists) {
  // An applied copy that must survive every refused one.
  ASSERT_TRUE(send(snapshot_of(1, "kept"), 1));
  ASSERT_TRUE(step(transfer::Finish{1}));

  // Builds a snapshot with the right scope around any document, so a case can break the document
  // rules alone.
  const auto with_document = [&](std::uint64_t version, const std::string& document_json) {
    Snapshot snapshot{scope_, version, {parsed(document_json)}};
    return snapshot_text(snapshot);
  };
  SharedScope other_generation = scope_;
  other_generation.generation = 2;
  const std::string note = std::string(kNote);
  // Each case is wrong in one respect. In the first, both texts have the same length, so it is the
  // digest that catches it. In the last, the document has the note's own id, so it passes the note
  // rule and fails for its media sources.
  const struct {
    const char* name;
    std::string text;
    std::string digest;  // empty: the text's own
    EngineError::Variant code;
  } cases[] = {
      {"digest of other bytes", snapshot_of(2, "x"), core::text::sha256_hex(snapshot_of(2, "y")),
       EngineError::AuthenticationFailed},
      {"another version inside", snapshot_of(3, "x"), "", EngineError::AuthenticationFailed},
      {"another scope inside", snapshot_text(Snapshot{other_generation, 2, {}}), "", EngineError::AuthenticationFailed},
      {"a foreign document", with_document(2, R"({"id":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})"), "",
       EngineError::AuthenticationFailed},
      {"a document without id", with_document(2, R"({"title":"x"})"), "", EngineError::AuthenticationFailed},
      {"not a snapshot", R"({"documents":[]})", "", EngineError::Json},
      {"media sources without media", with_document(2, R"({"id":")" + note + R"(","media_sources":[]})"), "",
       EngineError::AuthenticationFailed},
  };
  // Sent as version 2, which is newer than the applied 1, so begin accepts it. A row left by the
  // case before differs in digest or length and is started over.
  for (const auto& c : cases) {
    ASSERT_TRUE(send(c.text, 2, c.digest)) << c.name;
    // Taken after the parts have arrived, so the comparison covers just what finish does.
    const std::string before = rows();
    EXPECT_EQ(failure(step(transfer::Finish{2})), c.code) << c.name;
    EXPECT_EQ(rows(), before) << c.name;  // the transfer row stays, the copy is untouched
  }
  // The last refused transfer is still in its table here, and the listing shows the applied copy
  // alone.
  auto listed = list_shared(*store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->find("documents")->as_array().size(), 1u);
  EXPECT_EQ(listed->find("documents")->as_array()[0].find("document")->find("title")->as_string(), "kept");
}

// A finish that passed its checks pins the owner's endpoint on the grant
// before the received media is pruned; the pin stays when the pruning then
// refuses the snapshot.
TEST_F(SharedTransferTest, AFinishRefusedWhilePruningMediaKeepsTheOwnersEndpoint) {
  // A second share with its own id gives a grant that no finish has touched, so its endpoint is
  // still empty at the start.
  SharedScope media = scope_;
  media.share_id = "5c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  media.include_media = true;
  ASSERT_TRUE(run_command(*store_, actions::Accept{true, media.share_id, std::string(kOwner), "note",
                                                   media.resource_id, 1}));
  ASSERT_FALSE(load_grant(*store_, media.share_id)->publisher_endpoint);
  // A media source that names another document than the one listing it.
  Snapshot snapshot{media, 1, {parsed(R"({"id":")" + std::string(kNote) +
                                      R"(","media_sources":[{"document_id":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}]})")}};
  // The document has the note's id in canonical form and the share has media, so the content
  // checks pass and the refusal comes from the media step after the pin. The text is short enough
  // for one part.
  const std::string text = snapshot_text(snapshot);
  ASSERT_TRUE(step_as(media, transfer::Begin{1, text.size(), core::text::sha256_hex(text)}));
  ASSERT_TRUE(step_as(media, transfer::Receive{1, 0,
                                               core::text::encode_base64(std::span(
                                                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))}));
  EXPECT_EQ(failure(step_as(media, transfer::Finish{1})), EngineError::AuthenticationFailed);
  EXPECT_EQ(load_grant(*store_, media.share_id)->publisher_endpoint, media.owner_endpoint);
  // The copy is written after the media step, so the table is still empty.
  EXPECT_EQ(test_support::dump_rows(store_->db, {sql::Sql("SELECT id FROM shared_copies")}),
            "--\n");
}

}  // namespace
}  // namespace zelvan::sharing
