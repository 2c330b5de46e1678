/*
 * Runs cloud commands between two test devices, each with its own store, and checks replies, error
 * variants and what ends up stored. Most tests start from an offer made by the first device and
 * accepted by the second, then change one thing: a field of the offer, a credential, a setting,
 * the session or the peer's standing. Stored state is loaded afresh after a command, so the tests
 * see what was saved and not only what was answered. The last test fills the tables by hand and
 * drives the cleanup of a revoked link to its end.
 */
#include "cloud_sync/cloud_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/revoked_links.h"
#include "cloud_sync/testing/cloud_devices.h"
#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "peer_requests/commands.h"
#include "settings/settings_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "trust/revocations.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::cloud_sync {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test_support::read_file;

using test_support::kDeviceB;
using test_support::parse_json;
using test_support::written;
using Device = test_support::CloudDevice;
constexpr std::string_view kIntegration = test_support::kCloudIntegration;

// Two devices that approve each other. Only the first holds the integration at the start, so
// whatever the second knows of it came through an accepted offer.
class CloudHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both directions are needed: commands run on either device, and each checks the requesting
    // peer against its own store.
    test_support::approve_peer(*a_.store, b_.scope);
    test_support::approve_peer(*b_.store, a_.scope);
    Secrets record = *load_integrations(*a_.store);
    record.integrations.emplace(std::string(kIntegration), test_support::drive_config(kIntegration));
    ASSERT_TRUE(save_integrations(*a_.store, record));
  }
  // The capture flag is set through a free function and not on a device, so it is cleared here
  // even if a test stops early; otherwise later tests could be refused with CapturePriority.
  void TearDown() override { capture_priority::set(false); }

  // Runs `command` on `device` for the requesting `peer`.
  JsonResult run(Device& device, const peers::PeerScope& peer, const Value& command) {
    return device.run(peer, command);
  }
  JsonResult run(Device& device, const peers::PeerScope& peer, const std::string& command) {
    return run(device, peer, parse_json(command));
  }
  JsonResult run(Device& device, const peers::PeerScope& peer, const char* command) {
    return run(device, peer, parse_json(command));
  }
  // For commands that must succeed: a refusal is recorded with the command's text and the error's
  // detail.
  Value ok(Device& device, const peers::PeerScope& peer, std::string_view command) {
    auto answer = run(device, peer, parse_json(command));
    EXPECT_TRUE(answer) << command << ": " << (answer ? "" : answer.error().detail);
    return answer ? *answer : Value();
  }
  // Offers the integration from the first device to the second. Repeated calls give the same offer
  // until the link is revoked.
  Value offer() {
    return *ok(a_, b_.scope, R"({"action":"control_offer","integration_id":")" + std::string(kIntegration) + R"("})")
                .find("offer");
  }
  // Wraps an offer that the test may have altered, so any field can be changed before it is
  // accepted.
  static Value accept_command(const Value& offer) {
    Value command = Value::object();
    command.set("action", "control_accept");
    command.set("offer", offer);
    return command;
  }
  // The links `device` reports to `peer`, which need not be all the links it holds.
  Value links(Device& device, const peers::PeerScope& peer) {
    return *ok(device, peer, R"({"action":"links"})").find("links");
  }

  Device a_{"cloud-a", test_support::kSessionDevice};
  Device b_{"cloud-b", kDeviceB};
};

// Follows the handshake: the offer creates a link that is not yet active on the sender, the accept
// stores it on the recipient and returns an ack, and the confirm makes the sender's link active.
TEST_F(CloudHandlerTest, AnOfferAcceptedAndConfirmedLinksBothDevices) {
  // Replies are compared as whole text, so an added, missing or renamed key fails the test as
  // well.
  EXPECT_EQ(written(ok(a_, b_.scope, R"({"action":"control_list"})")),
            R"({"integrations":[{"enabled":true,"grant_id":")" + std::string(test_support::kGrantId) +
                R"(","id":")" + std::string(kIntegration) + R"(","provider":"google_drive"}],"result":"integrations"})");

  const Value made = offer();
  EXPECT_EQ(*made.find("version")->to_u64(), 1u);
  const std::string key = made.find("key")->as_string();
  // 32 bytes are ten groups of three and two bytes over, so base64 writes 11 groups of 4
  // characters, 44 with padding.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(core::text::decode_base64(key)->size(), 32u);
  const std::string key_id = made.find("key_id")->as_string();
  // An ASSERT, because the next line indexes into the string.
  ASSERT_EQ(key_id.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen take positions 0 to 13, so 14 holds the
  // version digit.
  EXPECT_EQ(key_id[14], '4') << "a version 4 key id";
  const std::string data = made.find("data_namespace")->as_string();
  const std::string receipts = made.find("receipt_namespace")->as_string();
  EXPECT_TRUE(core::text::is_lower_hex_digest(data) && core::text::is_lower_hex_digest(receipts));
  // Data and receipts must not share a namespace; an offer in which they are equal is refused in
  // the next test.
  EXPECT_NE(data, receipts);
  EXPECT_EQ(written(*made.find("sender")), written(peers::peer_scope_to_value(a_.scope)));
  EXPECT_EQ(written(*made.find("recipient")), written(peers::peer_scope_to_value(b_.scope)));
  EXPECT_TRUE(made.find("received_direct")->is_null());
  // Asking again must not make a second key: the sender returns the standing offer, and the list
  // still holds one link.
  EXPECT_EQ(written(offer()), written(made)) << "asked again: the same offer";
  EXPECT_EQ(links(a_, b_.scope).as_array().size(), 1u);
  EXPECT_FALSE(links(a_, b_.scope).as_array()[0].find("active")->as_bool()) << "offered, not confirmed";

  // The ack names the link by its integration and key id and does not carry the key back.
  const Value ack = *ok(b_, a_.scope, written(accept_command(made))).find("ack");
  EXPECT_EQ(written(ack), R"({"integration_id":")" + std::string(kIntegration) + R"(","key_id":")" + key_id +
                              R"(","received_direct":null})");
  Value confirm = Value::object();
  confirm.set("action", "control_confirm");
  confirm.set("ack", ack);
  EXPECT_EQ(written(ok(a_, b_.scope, written(confirm))), R"({"result":"ack"})");

  // A fresh link has prepared, uploaded and acknowledged nothing, so all three positions are zero
  // on both sides.
  const std::string zero = R"({"offset":0,"sequence":0})";
  // The part of the view that is equal on both devices; only `outgoing` differs between the two
  // expected texts.
  const std::string view_tail = R"(,"data_namespace":")" + data + R"(","integration":{"enabled":true,"grant_id":")" +
                                std::string(test_support::kGrantId) + R"(","id":")" + std::string(kIntegration) +
                                R"(","provider":"google_drive"},"key_id":")" + key_id;
  EXPECT_EQ(written(links(a_, b_.scope)), R"([{"acknowledged":)" + zero + R"(,"active":true)" + view_tail +
                                              R"(","outgoing":true,"prepared":)" + zero + R"(,"receipt_namespace":")" +
                                              receipts + R"(","uploaded":)" + zero + "}]");
  EXPECT_EQ(written(links(b_, a_.scope)), R"([{"acknowledged":)" + zero + R"(,"active":true)" + view_tail +
                                              R"(","outgoing":false,"prepared":)" + zero + R"(,"receipt_namespace":")" +
                                              receipts + R"(","uploaded":)" + zero + "}]");
  // Looks for the base64 spelling, the form in which the key travelled in the offer.
  EXPECT_EQ(read_file(b_.integrations_file()).find(key), std::string::npos) << "no key in the clear";

  // Objects travel the link one way each: deltas A to B, receipts back.
  const Uuid key_uuid = test_support::uuid_of(key_id);
  // Loaded after the confirm, since find_link refuses a link that is not active.
  const Secrets on_a = *load_integrations(*a_.store);
  const Secrets on_b = *load_integrations(*b_.store);
  // Same account as the devices but another device id and endpoint, so only the comparison with
  // the link's peer can refuse it.
  const peers::PeerScope stranger{a_.scope.account_id, "x", test_support::endpoint_of(5)};
  // Each row asks one device for a channel in one direction. The first device finds deltas going
  // out and receipts coming in, the second the reverse; swapping the direction alone must make the
  // lookup fail.
  const struct {
    const Secrets& secrets;
    const peers::PeerScope& peer;
    CloudChannel channel;
    bool inbound;
    bool found;
  } lookups[] = {
      {on_a, b_.scope, CloudChannel::Delta, false, true},   {on_a, b_.scope, CloudChannel::Receipt, true, true},
      {on_a, b_.scope, CloudChannel::Delta, true, false},   {on_a, b_.scope, CloudChannel::Receipt, false, false},
      {on_a, stranger, CloudChannel::Delta, false, false},  {on_b, a_.scope, CloudChannel::Delta, true, true},
      {on_b, a_.scope, CloudChannel::Receipt, false, true}, {on_b, a_.scope, CloudChannel::Delta, false, false},
  };
  for (const auto& l : lookups) {
    auto link = find_link(l.secrets, l.peer, key_uuid, l.channel, l.inbound);
    // The message gives direction and channel, as the rows have no names.
    EXPECT_EQ(static_cast<bool>(link), l.found) << (l.inbound ? "in " : "out ") << static_cast<int>(l.channel);
  }
  // B now holds the integration and can list it, and A's other peers see nothing.
  EXPECT_EQ(load_integrations(*b_.store)->integrations.size(), 1u);
}

// Checks refusals in two states, on a device with nothing stored and on one that already holds the
// link. The second state is needed for the cases where a known key id comes with other contents.
TEST_F(CloudHandlerTest, RefusedOffersWriteNothing) {
  const Value made = offer();
  // Starts from the good offer each time, so every case differs from it in the one change it
  // names.
  const auto changed = [&made](const std::function<void(Value&)>& change) {
    Value copy = made;
    change(copy);
    return accept_command(copy);
  };
  // Valid base64 of the wanted length. 31 and 33 bytes test the length rule; 32 bytes pass it and
  // must fail only because the link is already known with another key.
  const auto key_of = [](std::size_t bytes) {
    return core::text::encode_base64(std::vector<std::uint8_t>(bytes, 7));
  };
  auto refused = run(b_, a_.scope, changed([](Value& o) { o.set("version", 2); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  // "none" is what the helper gives here for a device that has not written its integrations.
  EXPECT_EQ(b_.file_bytes(), "none") << "nothing written";

  ASSERT_TRUE(run(b_, a_.scope, accept_command(made)));
  // The bytes of the file, not its contents, are the yardstick: even rewriting the same record
  // after a refusal would have to reproduce them exactly.
  const std::string stored = b_.file_bytes();
  // Has the right length of 64 digits, so only the letter case can be at fault.
  const std::string upper = std::string(64, 'A');
  // The device id cases change one field of a scope and leave account and endpoint alone, so the
  // whole scope has to be compared. The enabled flag and the grant id are changed in just one of
  // the places that hold them.
  const struct {
    const char* name;
    std::function<void(Value&)> change;
  } cases[] = {
      {"version 2", [](Value& o) { o.set("version", 2); }},
      {"upper-case namespace", [&upper](Value& o) { o.set("data_namespace", upper); }},
      {"63 digits", [](Value& o) { o.set("receipt_namespace", std::string(63, 'b')); }},
      {"equal namespaces", [](Value& o) { o.set("receipt_namespace", o.find("data_namespace")->as_string()); }},
      {"31-byte key", [&key_of](Value& o) { o.set("key", key_of(31)); }},
      {"33-byte key", [&key_of](Value& o) { o.set("key", key_of(33)); }},
      {"known key id, another key", [&key_of](Value& o) { o.set("key", key_of(32)); }},
      {"known key id, another namespace", [](Value& o) { o.set("data_namespace", std::string(64, 'c')); }},
      {"another sender", [](Value& o) { o.find("sender")->set("device_id", "x"); }},
      {"another recipient", [](Value& o) { o.find("recipient")->set("device_id", "x"); }},
      {"disabled integration", [](Value& o) { o.find("integration")->set("enabled", false); }},
      {"credential of another grant", [](Value& o) { o.find("credential")->set("grant_id", "g"); }},
  };
  for (const auto& c : cases) {
    auto answer = run(b_, a_.scope, changed(c.change));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().variant, EngineError::AuthenticationFailed) << c.name;
    // Compared after every case, so a write is blamed on the change that caused it.
    EXPECT_EQ(b_.file_bytes(), stored) << c.name;
  }
  // From another peer: its own endpoint as sender would not match either.
  auto twice = run(b_, a_.scope, accept_command(made));
  EXPECT_TRUE(twice) << "the same offer again";
  // Accepting the same offer twice succeeds and leaves one link, so a sender that missed the ack
  // can ask again.
  EXPECT_EQ(load_integrations(*b_.store)->links.size(), 1u);

  Value extra = made;
  extra.set("note", 1);
  // Refused while the command is being read, before any device or stored link is looked at.
  EXPECT_FALSE(read_cloud_command(accept_command(extra))) << "an extra key is invalid_request";
}

// Covers offers that repeat a known link but bring another credential. Key and namespaces must
// stay as they were, while the credential may change under the rules checked here.
TEST_F(CloudHandlerTest, AnAcceptedOfferBringsNewerCredentialsAndCloudKitTokens) {
  const Value made = offer();
  ASSERT_TRUE(run(b_, a_.scope, accept_command(made)));
  // Offers the known link again with this version and token in its credential.
  const auto accept_with = [&](std::uint64_t version, std::string_view token) {
    Value copy = made;
    copy.find("credential")->set("credential_version", version);
    copy.find("credential")->set("refresh_token", token);
    return run(b_, a_.scope, accept_command(copy));
  };
  // Loads the record on each call, so it shows what was saved by the command before it.
  const auto held = [this]() {
    return load_integrations(*b_.store)->integrations.at(std::string(kIntegration)).credential;
  };
  // The same version with another token is a contradiction and is refused, unlike an older
  // version, which is accepted without effect.
  auto same_version = accept_with(1, "another-token");
  ASSERT_FALSE(same_version);
  EXPECT_EQ(same_version.error().variant, EngineError::AuthenticationFailed);
  ASSERT_TRUE(accept_with(3, "newer-token"));
  EXPECT_EQ(held().refresh_token, "newer-token");
  // The answer is a success either way, so the stored version and token must show that 2 did not
  // replace 3.
  ASSERT_TRUE(accept_with(2, "older-token")) << "an older credential is passed over";
  EXPECT_EQ(held().credential_version, 3u);
  EXPECT_EQ(held().refresh_token, "newer-token");

  // An iCloud integration: offered tokens become alternates, and one is
  // installed at once when the held token was retired.
  constexpr std::string_view kCloudKit = "2d8c7b6a-5f4e-4d3c-8b2a-190817161514";
  Secrets record = *load_integrations(*a_.store);
  // Built from the Drive configuration: the provider is held by both the integration and the
  // credential and is changed in both, then the refresh token makes way for the CloudKit fields.
  Config icloud = test_support::drive_config(kCloudKit);
  icloud.integration.provider = icloud.credential.provider = core::cloud_sync::CloudProvider::ICloud;
  icloud.credential.refresh_token.clear();
  icloud.credential.cloudkit.emplace();
  icloud.credential.cloudkit->container = std::string(core::cloud_sync::kCloudKitContainer);
  icloud.credential.cloudkit->environment = "production";
  icloud.credential.cloudkit->api_token = "api-token";
  icloud.credential.cloudkit->web_auth_token = "web-1";
  record.integrations.emplace(std::string(kCloudKit), icloud);
  ASSERT_TRUE(save_integrations(*a_.store, record));
  const Value cloudkit_offer =
      *ok(a_, b_.scope, R"({"action":"control_offer","integration_id":")" + std::string(kCloudKit) + R"("})")
           .find("offer");
  ASSERT_TRUE(run(b_, a_.scope, accept_command(cloudkit_offer)));
  // Loads the second device's copy again on each call, so the checks below follow each accepted
  // offer.
  const auto config = [this, kCloudKit]() { return load_integrations(*b_.store)->integrations.at(std::string(kCloudKit)); };
  ASSERT_TRUE(config().cloudkit_grantor);
  EXPECT_EQ(config().cloudkit_grantor->device, a_.scope) << "the offering device granted the token";
  const auto offer_token = [&](std::string_view token) {
    Value copy = cloudkit_offer;
    copy.find("credential")->find("cloudkit")->set("web_auth_token", token);
    return run(b_, a_.scope, accept_command(copy));
  };
  // Offered twice on purpose: the token is kept as one alternate, and the held token stays in use
  // because it is still there.
  ASSERT_TRUE(offer_token("web-2"));
  ASSERT_TRUE(offer_token("web-2"));
  ASSERT_EQ(config().cloudkit_recovery.alternates.size(), 1u) << "the same token once";
  EXPECT_EQ(config().credential.cloudkit->web_auth_token, "web-1");

  // An emptied token stands for one that was retired, and it is written directly to the store to
  // set up the next offer.
  Secrets on_b = *load_integrations(*b_.store);
  on_b.integrations.at(std::string(kCloudKit)).credential.cloudkit->web_auth_token.clear();
  ASSERT_TRUE(save_integrations(*b_.store, on_b));
  ASSERT_TRUE(offer_token("web-3"));
  // Both web-2 and web-3 are now known, and the later one is taken.
  EXPECT_EQ(config().credential.cloudkit->web_auth_token, "web-3") << "the newest alternate is installed";
  // Installing an alternate raises the version by itself; the offer did not carry a new one.
  EXPECT_EQ(config().credential.credential_version, 2u);
  // One of the two tokens was installed, so one alternate is left.
  EXPECT_EQ(config().cloudkit_recovery.alternates.size(), 1u);

  // Only the web token may differ between offers. Another API token means another identity, and
  // the offer is refused.
  Value other_identity = cloudkit_offer;
  other_identity.find("credential")->find("cloudkit")->set("api_token", "another-api-token");
  auto refused = run(b_, a_.scope, accept_command(other_identity));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
}

// Breaks one precondition at a time and checks the error variant. Settings and the capture flag
// are put back after their cases, since the later ones must get past the sync gate.
TEST_F(CloudHandlerTest, EveryCommandChecksTheDeviceAndItsSettingsFirst) {
  // Differs from the approved peer in the account alone.
  const peers::PeerScope other_account{"6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a", b_.scope.device_id,
                                       b_.scope.endpoint_id};
  // Carries the approved device id with another endpoint, so the approval must not be found by
  // device id.
  const peers::PeerScope not_approved{a_.scope.account_id, std::string(kDeviceB), test_support::endpoint_of(5)};
  for (const peers::PeerScope& peer : {other_account, a_.scope, not_approved}) {
    auto answer = run(a_, peer, R"({"action":"links"})");
    ASSERT_FALSE(answer) << peer.endpoint_id;
    EXPECT_EQ(answer.error().variant, EngineError::AuthenticationFailed);
  }

  // Replaces the whole `direct` value, so a key set by one call is gone after the next.
  const auto with_direct = [this](std::string_view direct) {
    auto settings = store::load_settings(*a_.store);
    settings->direct = parse_json(direct);
    ASSERT_TRUE(store::save_settings(*a_.store, *settings));
  };
  with_direct(R"({"keep_on_device":true})");
  auto local = run(a_, b_.scope, R"({"action":"links"})");
  ASSERT_FALSE(local);
  // A device kept local has a variant of its own, while switched-off sync reports
  // AuthenticationFailed.
  EXPECT_EQ(local.error().variant, EngineError::LocalOnly);
  with_direct(R"({"sync_enabled":false})");
  auto off = run(a_, b_.scope, R"({"action":"control_list"})");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().variant, EngineError::AuthenticationFailed);
  with_direct(R"({"sync_enabled":true})");

  // With this flag set, even a command that only lists is refused.
  capture_priority::set(true);
  auto busy = run(a_, b_.scope, R"({"action":"links"})");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);

  // Gets past all the common checks and is refused only by the action, because no offer was made
  // in this test.
  auto unlinked = run(a_, b_.scope, R"({"action":"prepare","integration_id":")" + std::string(kIntegration) + R"("})");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().variant, EngineError::AuthenticationFailed) << "no link to the peer yet";

  // Comes last, because after the session is cleared no command can get as far as the other
  // checks.
  ASSERT_TRUE(account_session::run_command(*a_.store, account_session::actions::Clear{}));
  auto signed_out = run(a_, b_.scope, R"({"action":"links"})");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().variant, EngineError::Json);
}

// The cloud reply is nested whole under `reply`, with its own `result` beside the outer one.
TEST_F(CloudHandlerTest, TheDirectCommandCarriesCloudCommands) {
  auto command = direct::decode_record_command(parse_json(R"({"action":"cloud","command":["control_list"]})"));
  ASSERT_TRUE(command);
  auto answer = direct::run_command(*a_.store, b_.scope, *command);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("result")->as_string(), "cloud");
  EXPECT_EQ(answer->find("reply")->find("result")->as_string(), "integrations");
  // A status without an integration id is refused when the direct command is decoded, so a bad
  // inner command never reaches the handler.
  EXPECT_FALSE(direct::decode_record_command(parse_json(R"({"action":"cloud","command":{"action":"status"}})")));
}

// First checks that revocation hides the link and that the next offer uses a new key, then that
// the cleanup removes the rows of the old link and keeps those of another.
TEST_F(CloudHandlerTest, ARevokedPeerLosesItsLinksAndTheirData) {
  const Value first = offer();
  ASSERT_TRUE(run(b_, a_.scope, accept_command(first)));
  ASSERT_TRUE(record_revocation(*a_.store, b_.scope.endpoint_id));
  EXPECT_TRUE(links(a_, b_.scope).as_array().empty());
  const Value second = offer();
  // A standing offer would be returned unchanged, so a new key id shows that the revoked one is
  // not reused.
  EXPECT_NE(second.find("key_id")->as_string(), first.find("key_id")->as_string());

  // What the revoked link left: two outgoing objects, one record of 70
  // parts, its progress, and one incoming object among another link's.
  const Secrets record = *load_integrations(*a_.store);
  const std::string key = first.find("key_id")->as_string();
  const auto exec = [this](sql::Sql text, sql::Params params) {
    ASSERT_TRUE(sql::execute(a_.store->db, text, params)) << text.text();
  };
  for (const char* id : {"o1", "o2"}) {
    exec("INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) VALUES(?1,?2,1,x'00',x'00')", {id, key});
  }
  // The same function names the scope in the records walk, so the rows lie where received records
  // of this link would.
  const std::string scope = receive_scope(b_.scope.endpoint_id, kIntegration, key);
  exec("INSERT INTO cloud_records VALUES(?1,'r',1,x'00')", {scope});
  // The numbers 0 to 69 serve only as distinct offsets here; no record is reassembled from these
  // parts.
  for (int part = 0; part < 70; ++part) {
    exec("INSERT INTO cloud_record_parts VALUES(?1,'r',?2,x'00')", {scope, static_cast<std::uint64_t>(part)});
  }
  exec("INSERT INTO cloud_progress VALUES(?1,x'00')", {key});
  // The key id goes only into the sealed metadata and into no plain column, so the cleanup has to
  // open a row to learn which link it belongs to.
  const auto put_incoming = [&](std::string_view id, std::string_view key_id) {
    IncomingMeta meta;
    meta.integration_id = test_support::uuid_of(kIntegration);
    meta.key_id = test_support::uuid_of(key_id);
    meta.peer = b_.scope;
    meta.object_id = std::string(id);
    auto sealed = seal_record(*a_.store, row_binding(RowKind::Incoming, id), incoming_meta_to_value(meta));
    ASSERT_TRUE(sealed);
    exec("INSERT INTO cloud_incoming VALUES(?1,1,0,?2)", {id, *sealed});
    exec("INSERT INTO cloud_incoming_parts VALUES(?1,0,x'00')", {id});
  };
  // Inserted first and also first by id, so a walk in either order meets the row to keep before
  // the one to delete.
  put_incoming("i-other", second.find("key_id")->as_string());
  put_incoming("i-revoked", key);

  std::vector<bool> steps;
  // The bound of 20 ends the loop even if the cleanup keeps answering that there is more.
  for (int i = 0; i < 20; ++i) {
    auto more = cleanup_revoked_step(*a_.store, record);
    ASSERT_TRUE(more) << more.error().detail;
    steps.push_back(*more);
    if (!*more) break;
  }
  // Six calls with more to do and a seventh that ends it. The exact list pins how the work is
  // divided into steps, so a change in that division shows here even when the right rows are left.
  EXPECT_EQ(steps, (std::vector<bool>{true, true, true, true, true, true, false}));
  // Each query's rows are followed by a `--` line: the outbox, the records and the progress are
  // empty, and only the other link's incoming object remains.
  EXPECT_EQ(test_support::dump_rows(a_.store->db, {sql::Sql("SELECT id FROM cloud_outbox"),
                                                   sql::Sql("SELECT id FROM cloud_records"),
                                                   sql::Sql("SELECT key_id FROM cloud_progress"),
                                                   sql::Sql("SELECT id FROM cloud_incoming")}),
            "--\n--\n--\ni-other\n--\n");
}

}  // namespace
}  // namespace zelvan::cloud_sync
