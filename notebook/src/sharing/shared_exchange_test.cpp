// One share moved between two accounts' notebooks: the owner's snapshot and
// parts carried, step by step, to the recipient's begin, receive and finish.
#include <gtest/gtest.h>

#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "documents/documents.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebooks/notebook_command.h"
#include "sharing/shared_library.h"
#include "sharing/shared_transfer.h"
#include "sharing/sharing_command.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::sharing {
namespace {

using core::json::Value;

constexpr std::string_view kShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kOwnerAccount = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kOwnerDevice = "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kEmail = "ana@example.test";

// A notebook signed in to its own account and device.
struct Side {
  // The account and device are replaced before signing in, so the signed-in session is the same
  // one as_peer later presents to the other side. The endpoint id stays as the fixture made it.
  Side(const char* name, std::string_view account, std::string_view device) : folder(name) {
    store = test_support::open_notebook(folder.path());
    session = test_support::session_of(*store);
    session.account_id = std::string(account);
    session.device_id = std::string(device);
    test_support::sign_in(*store, session);
  }
  void reopen() {
    // The old store is closed first. Assigning straight away would open the folder a second time
    // while the first store still held it.
    store.reset();
    store = test_support::open_notebook(folder.path());
  }
  peers::PeerScope as_peer() const { return {session.account_id, session.device_id, session.endpoint_id}; }

  // Declared before the store and so destroyed after it: members go in reverse order, and the
  // folder must outlast the store opened in it.
  test_support::TempFolder folder;
  std::unique_ptr<NotebookStore> store;
  account_session::AccountSession session;
};

class SharedExchangeTest : public ::testing::Test {
 protected:
  // Each test starts with the note "Minutes" at the owner, granted to the recipient; tests about a
  // notebook replace that grant and scope_.
  void SetUp() override {
    auto made = documents::create_document(*owner_.store, "Minutes", 10, std::nullopt);
    ASSERT_TRUE(made);
    note_ = *made;
    share(scope_, "note", note_.id);
  }
  // Grants the resource on both sides and fills in the scope naming them.
  void share(SharedScope& scope, std::string kind, const Uuid& resource) {
    // The owner authorizes and the recipient accepts under the same share id, kind and resource.
    // Each store holds its own grant, so both commands are needed before a transfer can run.
    ASSERT_TRUE(run_command(*owner_.store, actions::Authorize{false, std::string(kShare), kind, resource,
                                                              std::string(kEmail)}));
    ASSERT_TRUE(run_command(*recipient_.store, actions::Accept{false, std::string(kShare),
                                                               std::string(kOwnerAccount), kind, resource, 1}));
    scope.recipient_email = std::string(kEmail);
    scope.share_id = std::string(kShare);
    scope.owner_account = std::string(kOwnerAccount);
    scope.recipient_account = recipient_.session.account_id;
    // `kind` is moved only here, after both commands have used it.
    scope.resource_kind = std::move(kind);
    scope.resource_id = resource;
    scope.generation = 1;
    scope.owner_device = std::string(kOwnerDevice);
    scope.owner_endpoint = owner_.session.endpoint_id;
    scope.recipient_device = recipient_.session.device_id;
    scope.recipient_endpoint = recipient_.session.endpoint_id;
  }

  // The step runs in the owner's store with the recipient as the peer asking for it. at_recipient
  // is the mirror image, and both use the scope in scope_, so a test changes the share by changing
  // that.
  JsonResult at_owner(SharedTransfer transfer) {
    return run_transfer(*owner_.store, recipient_.as_peer(), scope_, transfer);
  }
  JsonResult at_recipient(SharedTransfer transfer) {
    return run_transfer(*recipient_.store, owner_.as_peer(), scope_, transfer);
  }
  static Value ok(const JsonResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().detail);
    return result ? *result : Value();
  }
  template <class T>
  static EngineError::Variant failure(const EngineResult<T>& result) {
    // A success becomes -1, which is meant to equal no error, so expecting an error fails when the
    // call went through.
    return result ? EngineError::Variant(-1) : result.error().variant;
  }
  static std::uint64_t number(const Value& reply, const char* key) { return *reply.find(key)->to_u64(); }

  // The whole move of the owner's current snapshot; its "snapshot" reply.
  Value move() {
    // The owner's answer fixes the version, size and digest for the whole move. The recipient is
    // told all three at the start, before it gets any part.
    const Value offered = ok(at_owner(transfer::Snapshot{}));
    const std::uint64_t version = number(offered, "version");
    const std::uint64_t bytes = number(offered, "bytes");
    Value begun = ok(at_recipient(transfer::Begin{version, bytes, offered.find("digest")->as_string()}));
    // The recipient's replies drive the loop: each says how many bytes it holds, and the next part
    // follows from that. The division gives the part's index because every part but the last is
    // kPartBytes long, so with two full parts held the next index is 2.
    for (std::uint64_t held = number(begun, "bytes"); held < bytes;) {
      const Value part = ok(at_owner(transfer::Part{version, held / kPartBytes}));
      held = number(ok(at_recipient(transfer::Receive{version, held, part.find("data")->as_string()})), "bytes");
      // `ok` records a failed step without leaving the loop, so the move is ended here.
      if (::testing::Test::HasFailure()) return offered;
    }
    EXPECT_EQ(core::json::write(ok(at_recipient(transfer::Finish{version}))),
              R"({"result":"applied","version":)" + std::to_string(version) + "}");
    return offered;
  }
  // The sealed payload is part of the text, so a changed payload shows even if the version and
  // digest stay the same. Equal results before and after a step mean it left the row as it was.
  std::string outgoing() {
    return test_support::dump_rows(owner_.store->db,
                                   {sql::Sql("SELECT id||' '||version||' '||digest||' '||hex(payload) FROM shared_outgoing")});
  }
  // The title and the block texts joined by "|", such as "Minutes|later", so one comparison covers
  // content and order.
  std::string shared_text(const Value& document) {
    const Value* blocks = document.find("blocks");
    std::string out = document.find("title")->as_string();
    for (const Value& block : blocks->as_array()) out += "|" + block.find("text")->as_string();
    return out;
  }

  // Each side has its own folder and store, so the only way from one to the other is through the
  // transfer steps.
  Side owner_{"share-owner", kOwnerAccount, kOwnerDevice};
  Side recipient_{"share-recipient", test_support::kSessionAccount, test_support::kSessionDevice};
  documents::Document note_;
  SharedScope scope_;
};

TEST_F(SharedExchangeTest, ANoteMovesVersionByVersionBetweenTwoAccounts) {
  // Longer than one part, so it travels in two.
  ASSERT_TRUE(documents::add_text_block(*owner_.store, note_.id, std::string(40'000, 'w'), 20));
  const Value first = move();
  EXPECT_EQ(number(first, "version"), 1u);
  EXPECT_GT(number(first, "bytes"), kPartBytes);

  // Nothing changed: the same answer, and nothing written.
  const std::string stored = outgoing();
  // Asking again gives the same version and digest and leaves the row alone, so a repeated
  // snapshot does not use up versions.
  EXPECT_EQ(ok(at_owner(transfer::Snapshot{})), first);
  EXPECT_EQ(outgoing(), stored);
  // The stored text is what the answer describes.
  const auto row = sql::query_row<sql::Bytes>(owner_.store->db, sql::Sql("SELECT payload FROM shared_outgoing"), {});
  ASSERT_TRUE(row);
  // The payload is tied to a label made of a prefix and the share id, and opens under that label.
  const auto plain = vault::open_payload(*owner_.store->vault, "shared-outgoing:" + std::string(kShare),
                                         std::get<0>(*row));
  ASSERT_TRUE(plain);
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // The size and the digest in the answer belong to the plain text, not to the sealed payload,
  // which has a form of its own.
  EXPECT_EQ(text.size(), number(first, "bytes"));
  EXPECT_EQ(core::text::sha256_hex(text), first.find("digest")->as_string());

  // Reading through a newly opened store shows that the received document was saved and not just
  // held in memory.
  recipient_.reopen();
  const Value got = ok(get_shared(*recipient_.store, kOwnerAccount, note_.id));
  EXPECT_EQ(shared_text(*got.find("document")), "Minutes|" + std::string(40'000, 'w'));
  EXPECT_EQ(ok(list_shared(*recipient_.store)).find("documents")->as_array().size(), 1u);

  // An edit: version 1 is no longer served, before and after the new snapshot.
  ASSERT_TRUE(documents::add_text_block(*owner_.store, note_.id, "later", 30));
  // Version 1 is still the stored one here, so it is the edit that makes it out of date. Parts of
  // two states of the note can therefore not be mixed in one move.
  EXPECT_EQ(failure(at_owner(transfer::Part{1, 0})), EngineError::Conflict);
  const Value second = move();
  EXPECT_EQ(number(second, "version"), 2u);
  EXPECT_EQ(failure(at_owner(transfer::Part{1, 0})), EngineError::Conflict);
  const auto versions = sql::query_texts(owner_.store->db, sql::Sql("SELECT version||'' FROM shared_outgoing"));
  ASSERT_TRUE(versions);
  // A single row remains: the new snapshot took the place of the old one.
  EXPECT_EQ(*versions, std::vector<std::string>{"2"});
  EXPECT_EQ(shared_text(*ok(get_shared(*recipient_.store, kOwnerAccount, note_.id)).find("document")),
            "Minutes|" + std::string(40'000, 'w') + "|later");

  // Part indexes past the snapshot.
  const std::uint64_t parts = (number(second, "bytes") + kPartBytes - 1) / kPartBytes;
  EXPECT_TRUE(at_owner(transfer::Part{2, parts - 1}));
  EXPECT_EQ(failure(at_owner(transfer::Part{2, parts})), EngineError::InvalidConfig);
  // An index at the general limit gets a different error from one that is merely past the end of
  // this snapshot.
  EXPECT_EQ(failure(at_owner(transfer::Part{2, kPartLimit})), EngineError::ObjectTooLarge);
  // A raised generation is a new version too.
  scope_.generation = 2;
  // The note has not changed since version 2. The generation is part of the scope, and a changed
  // scope alone raises the version.
  EXPECT_EQ(number(ok(at_owner(transfer::Snapshot{})), "version"), 3u);
}

TEST_F(SharedExchangeTest, OwnerStepsRefuseWhatTheyCannotServe) {
  // Asking for a part does not make a snapshot; until the owner has made one there is no row to
  // read.
  EXPECT_EQ(failure(at_owner(transfer::Part{1, 0})), EngineError::Database);  // no snapshot yet
  ok(at_owner(transfer::Snapshot{}));
  // The owner's steps asked of the recipient's device, and the recipient's
  // of the owner's.
  EXPECT_EQ(failure(at_recipient(transfer::Snapshot{})), EngineError::AuthenticationFailed);
  EXPECT_EQ(failure(at_owner(transfer::Begin{1, 10, std::string(64, 'a')})), EngineError::AuthenticationFailed);

  // A stored snapshot of another scope is not served.
  const auto row = sql::query_row<sql::Bytes>(owner_.store->db, sql::Sql("SELECT payload FROM shared_outgoing"), {});
  ASSERT_TRUE(row);
  const std::string key = "shared-outgoing:" + std::string(kShare);
  auto plain = vault::open_payload(*owner_.store->vault, key, std::get<0>(*row));
  ASSERT_TRUE(plain);
  auto snapshot = read_snapshot_text(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  ASSERT_TRUE(snapshot);
  // Only the recipient's address is changed. The text is then sealed under the same label, so it
  // still opens and reads as a snapshot, and what remains to be refused is what it says.
  snapshot->scope.recipient_email = "bo@example.test";
  const std::string other = snapshot_text(*snapshot);
  const auto sealed = vault::seal_payload(*owner_.store->vault, key,
                                          {reinterpret_cast<const std::uint8_t*>(other.data()), other.size()});
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("UPDATE shared_outgoing SET payload=?1"), {*sealed}));
  EXPECT_EQ(failure(at_owner(transfer::Part{1, 0})), EngineError::AuthenticationFailed);
  // "snapshot" replaces it with a new version.
  EXPECT_EQ(number(ok(at_owner(transfer::Snapshot{})), "version"), 2u);

  // Recording takes priority: nothing is written.
  ASSERT_TRUE(documents::add_text_block(*owner_.store, note_.id, "new", 30));
  const std::string before = outgoing();
  capture_priority::set(true);
  EXPECT_EQ(failure(at_owner(transfer::Snapshot{})), EngineError::CapturePriority);
  capture_priority::set(false);
  EXPECT_EQ(outgoing(), before);

  // A version that cannot be raised, and a snapshot over the limit.
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("UPDATE shared_outgoing SET version=9223372036854775807")));
  const std::string at_the_top = outgoing();
  EXPECT_EQ(failure(at_owner(transfer::Snapshot{})), EngineError::Conflict);
  EXPECT_EQ(outgoing(), at_the_top);
  // Back to a version that can be raised, so the next failure comes from the size.
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("UPDATE shared_outgoing SET version=2")));
  const std::string within = outgoing();
  // Nine blocks of a million characters are each accepted by the note, and only together do they
  // pass the snapshot's limit. The stored snapshot survives the refusal.
  for (int block = 0; block < 9; ++block) {
    ASSERT_TRUE(documents::add_text_block(*owner_.store, note_.id, std::string(1'000'000, 'x'), 40));
  }
  EXPECT_EQ(failure(at_owner(transfer::Snapshot{})), EngineError::ObjectTooLarge);
  EXPECT_EQ(outgoing(), within);
}

TEST_F(SharedExchangeTest, ANotebookShareFailsOnADamagedFolderAndEmptiesOnADeletedOne) {
  SharedScope notebook_scope;
  auto folder = notebooks::NotebookFolder{Uuid{6}, 1, "Team", false, 0, 0, {}};
  ASSERT_TRUE(notebooks::save_folder(*owner_.store, folder, true, 0, *CaptureGate::begin(false)));
  // SetUp has already granted the note under this share id. Both sides forget that grant so the
  // same id can stand for the notebook.
  ASSERT_TRUE(sql::execute(recipient_.store->db, sql::Sql("DELETE FROM shared_grants")));
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("DELETE FROM shared_grants")));
  share(notebook_scope, "notebook", folder.id);
  // The transfer helpers and `move` read scope_, so without this they would go on with the note's
  // scope.
  scope_ = notebook_scope;
  ASSERT_TRUE(documents::create_document(*owner_.store, "Filed", 10, folder.id));
  const Value first = move();
  EXPECT_EQ(ok(list_shared(*recipient_.store)).find("documents")->as_array().size(), 1u);

  // A folder whose record does not open fails both owner steps.
  const std::string id = core::domain::format_uuid(folder.id);
  const auto payload = sql::query_row<sql::Bytes>(
      owner_.store->db, sql::Sql("SELECT payload FROM notebook_folders WHERE id=?1"), {id});
  ASSERT_TRUE(payload);
  sql::Bytes damaged = std::get<0>(*payload);
  damaged.back() ^= 1;
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("UPDATE notebook_folders SET payload=?1 WHERE id=?2"),
                           {damaged, id}));
  const std::string before = outgoing();
  EXPECT_EQ(failure(at_owner(transfer::Snapshot{})), EngineError::AuthenticationFailed);
  // Version 1 is stored and unchanged, yet its parts are refused too, because serving a part
  // depends on the folder being readable now.
  EXPECT_EQ(failure(at_owner(transfer::Part{1, 0})), EngineError::AuthenticationFailed);
  EXPECT_EQ(outgoing(), before);
  // The recipient keeps what it had. Damage at the owner must not look like a notebook that was
  // emptied.
  EXPECT_EQ(ok(list_shared(*recipient_.store)).find("documents")->as_array().size(), 1u);

  // A deleted folder is shared as an empty notebook.
  folder.deleted = true;
  folder.version = 2;
  // The good record goes back first, so the save below works on a folder that opens.
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("UPDATE notebook_folders SET payload=?1 WHERE id=?2"),
                           {std::get<0>(*payload), id}));
  ASSERT_TRUE(notebooks::save_folder(*owner_.store, folder, false, 1, *CaptureGate::begin(false)));
  // An empty notebook is a new version like any other and is moved in full. That is how the
  // recipient's copy is cleared, although the document still exists at the owner.
  const Value emptied = move();
  EXPECT_EQ(number(emptied, "version"), 2u);
  EXPECT_TRUE(ok(list_shared(*recipient_.store)).find("documents")->as_array().empty());
}

TEST_F(SharedExchangeTest, ASharedNotebookOverviewShowsAsAMap) {
  SharedScope notebook_scope;
  const auto folder = notebooks::NotebookFolder{Uuid{6}, 1, "Team", false, 0, 0, {}};
  ASSERT_TRUE(notebooks::save_folder(*owner_.store, folder, true, 0, *CaptureGate::begin(false)));
  ASSERT_TRUE(sql::execute(recipient_.store->db, sql::Sql("DELETE FROM shared_grants")));
  ASSERT_TRUE(sql::execute(owner_.store->db, sql::Sql("DELETE FROM shared_grants")));
  share(notebook_scope, "notebook", folder.id);
  scope_ = notebook_scope;
  const auto filed = documents::create_document(*owner_.store, "Filed", 10, folder.id);
  ASSERT_TRUE(filed);
  notebook_overview::Overview overview;
  overview.id = Uuid{0xa1};
  overview.notebook_id = folder.id;
  overview.job_id = overview.id;
  overview.version = 1;
  overview.origin = "model";
  overview.model_id = "model-a";
  overview.inputs.push_back(Value::object());
  // The input names the one document in the notebook. Were it a document outside the share, the
  // overview would stay behind and there would be no map to ask for.
  overview.inputs.back().set("document_id", core::domain::format_uuid(filed->id));
  overview.draft.title = "Team week";
  overview.draft.outline.push_back({"Theme", {}, {}, {}});
  overview.changes = *core::json::parse(R"({"tasks_added":0,"tasks_done":0,"topics_added":0,"questions_answered":0})");
  ASSERT_TRUE(notebook_overview::save_output(*owner_.store, overview));
  move();

  // Sends the request as command text through decoding and dispatch in the recipient's store, so
  // the map has to come from what was received and not from the owner's records.
  const auto shared_map = [&](const Uuid& id, std::string_view owner) {
    auto command = decode_command(R"({"op":"notebook_overview","command":{"action":"shared_map","owner_account":")" +
                                  std::string(owner) + R"(","notebook_id":")" + core::domain::format_uuid(id) +
                                  R"(","command":{"action":"get"}}})");
    EXPECT_TRUE(command);
    return dispatch_command(*recipient_.store, std::move(*command));
  };
  const Value map = ok(shared_map(folder.id, kOwnerAccount));
  // The overview's title becomes the first node and its one outline topic the second.
  ASSERT_EQ(map.find("nodes")->as_array().size(), 2u);
  EXPECT_EQ(*map.find("nodes")->as_array()[0].find("text"), Value("Team week"));
  EXPECT_EQ(*map.find("nodes")->as_array()[1].find("text"), Value("Theme"));
  // A shared document is no overview; an owner with no such share has none.
  EXPECT_EQ(failure(shared_map(filed->id, kOwnerAccount)), EngineError::Json);
  EXPECT_EQ(failure(shared_map(folder.id, test_support::kSessionAccount)), EngineError::NotFound);
}

}  // namespace
}  // namespace zelvan::sharing
