// Changes travelling between two linked devices through the cloud. The
// tests play the connectivity library and the provider: a map of object id
// to bytes, filled from "read" slices and handed back through "receive_*",
// and a provider that misbehaves on purpose.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/apply.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/garbage.h"
#include "cloud_sync/incoming.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/progress.h"
#include "cloud_sync/seen.h"
#include "cloud_sync/testing/cloud_devices.h"
#include "direct/direct_store.h"
#include "direct/revision_log.h"
#include "documents/capture_sources.h"
#include "platform/free_space.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using core::json::Value;
using test_support::cloud_command;
using test_support::in_quotes;
using test_support::parse_json;
using test_support::receive_part_command;
using test_support::written;
using Device = test_support::CloudDevice;
const std::string kIntegration(test_support::kCloudIntegration);

// Runs a query that yields one integer. A failing query returns 0 but also records a failure with
// its text, so a test that expects 0 can't pass by accident.
std::uint64_t count(Device& device, sql::Sql text, sql::Params params = {}) {
  auto row = sql::query_row<std::uint64_t>(device.store->db, text, params);
  EXPECT_TRUE(row) << text.text();
  return row ? std::get<0>(*row) : 0;
}

// A produces deltas and B answers with receipts, both carried through `cloud_`. The link made in
// SetUp runs from A to B only; a test that needs A to send receipts makes the opposite link
// itself.
class CloudTransferTest : public ::testing::Test {
 protected:
  // Both devices approve each other and A gets the integration before the link is made. The
  // integrations are loaded, extended and saved as one record, so whatever was in it is kept.
  void SetUp() override {
    test_support::approve_peer(*a_.store, b_.scope);
    test_support::approve_peer(*b_.store, a_.scope);
    Secrets record = *load_integrations(*a_.store);
    record.integrations.emplace(kIntegration, test_support::drive_config(kIntegration));
    ASSERT_TRUE(save_integrations(*a_.store, record));
    key_id_ = link(a_, b_);
  }
  // Capture priority is shared by the whole process and not part of a device. Resetting both the
  // hook and the flag keeps a test that ended early from stopping the steps of the next one.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // Runs a command that must succeed. A refusal is recorded with the command and its detail, and a
  // null Value comes back, since a helper that returns a value can't use ASSERT.
  Value ok(Device& device, const peers::PeerScope& peer, std::string_view text) {
    auto answer = device.run(peer, text);
    EXPECT_TRUE(answer) << text << ": " << (answer ? "" : answer.error().detail);
    return answer ? *answer : Value();
  }
  // Io stands for "it was not refused". The EXPECT has already failed the test by then, so the
  // value only has to be something the caller isn't waiting for.
  EngineError::Variant refused(Device& device, const peers::PeerScope& peer, std::string_view text) {
    auto answer = device.run(peer, text);
    EXPECT_FALSE(answer) << text;
    return answer ? EngineError::Io : answer.error().variant;
  }
  // The other device of `device`.
  const peers::PeerScope& other(Device& device) { return &device == &a_ ? b_.scope : a_.scope; }

  void record_on_a(std::string_view title) {
    auto note = capture_sources::create_note(*a_.store, title, 1700000000000, std::nullopt);
    ASSERT_TRUE(note) << note.error().detail;
  }
  // "prepare" until nothing is left; the new objects' replies.
  std::vector<Value> prepare_all() {
    // A reply carries one object at most, and the last object may come together with `more` false.
    // That is why the object is taken before `more` is looked at.
    std::vector<Value> made;
    for (int round = 0; round < 200; ++round) {
      const Value answer = ok(a_, b_.scope, cloud_command("prepare"));
      if (!answer.find("object")->is_null()) made.push_back(*answer.find("object"));
      if (!answer.find("more")->as_bool()) break;
    }
    return made;
  }
  // The library uploads what "outgoing" lists, slice by slice.
  std::vector<std::string> upload(Device& device) {
    auto ids = test_support::upload_outgoing(device, other(device), cloud_);
    EXPECT_TRUE(ids) << ids.error().detail;
    return ids ? *ids : std::vector<std::string>();
  }
  // The size is passed separately and not taken from the copy in `cloud_`, so that a test can
  // announce a wrong one.
  std::string begin_command(const std::string& id, std::uint64_t bytes) {
    return test_support::receive_begin_command(cloud_, id, bytes);
  }
  // The library downloads the object and hands it over; the finish reply.
  JsonResult deliver(Device& device, const std::string& id) {
    // Hands back the result unchecked, because several tests deliver objects that have to be
    // refused and look at the error.
    return test_support::deliver_object(device, other(device), cloud_, id);
  }
  void apply_all(Device& device) {
    // The end of this loop means that the walk has nothing more to offer now, not that nothing is
    // waiting: records with missing parts or a missing parent stay filed.
    for (int round = 0; round < 500; ++round) {
      if (!ok(device, other(device), cloud_command("apply")).find("more")->as_bool()) return;
    }
    ADD_FAILURE() << "apply never ended";
  }
  // Sorted by id, so two devices compare equal when they hold the same entries, whatever order the
  // entries arrived in.
  std::string log_ids(Device& device) {
    return test_support::dump_rows(device.store->db, {sql::Sql("SELECT id FROM direct_log ORDER BY id")});
  }
  // A and B synced: every delta applied on B, every receipt taken in on A.
  std::vector<std::string> sync_all() {
    // Nothing is prepared here: the caller runs prepare_all first, or there is nothing to upload.
    // The receipts exist only once B has applied, so the return trip has to come after apply_all.
    const std::vector<std::string> deltas = upload(a_);
    for (const std::string& id : deltas) EXPECT_TRUE(deliver(b_, id));
    apply_all(b_);
    for (const std::string& id : upload(b_)) EXPECT_TRUE(deliver(a_, id));
    return deltas;
  }

  // The link `from` offers, `to` accepts and `from` confirms; its key id.
  std::string link(Device& from, Device& to) {
    auto key_id = test_support::link_devices(from, to);
    EXPECT_TRUE(key_id) << key_id.error().detail;
    return key_id ? *key_id : std::string();
  }
  // Returned by value, because the loaded record it is taken from ends with this expression. An
  // unknown key id throws from `at`.
  Link link_of(Device& device, std::string_view key_id) {
    return load_integrations(*device.store)->links.at(std::string(key_id));
  }
  // An object filed straight into the outbox of `device` on the link.
  ObjectMeta file_object(Device& device, const Link& link, CloudChannel channel, CloudPosition to) {
    // Goes round "prepare" and the log: the delta has no fragments and the receipt names an object
    // that doesn't exist, which is enough for tests about the outbox. `to` goes into the payload,
    // so objects of one link and channel are told apart by it.
    Payload payload;
    if (channel == CloudChannel::Delta) {
      Delta delta;
      delta.integration_id = test_support::uuid_of(kIntegration);
      delta.key_id = link.offer.key_id;
      delta.to = to;
      payload = delta;
    } else {
      Receipt receipt;
      receipt.object_id = std::string(64, 'd');
      receipt.to = to;
      payload = receipt;
    }
    auto built = build_object(*device.store, link.offer, channel, payload, {}, to, {});
    EXPECT_TRUE(built) << built.error().detail;
    return built ? *built : ObjectMeta();
  }
  // Keeps the order of the reply, since some tests check which objects come first and not only
  // which are there.
  std::vector<std::string> listed_ids(const Value& reply) {
    std::vector<std::string> out;
    for (const Value& object : reply.find("objects")->as_array()) out.push_back(object.find("object_id")->as_string());
    return out;
  }

  // Declared ahead of `space_`, whose hook reads it anew at each call: a test changes the free
  // space by assigning to it. Both stand before the devices, so the hook is in place while these
  // are opened and still there while they are closed.
  std::uint64_t free_bytes_ = std::uint64_t{1} << 40;
  const core::platform::testing::ScopedFreeSpace space_{
      [this](const std::filesystem::path&) { return std::optional<std::uint64_t>(free_bytes_); }};
  Device a_{"transfer-a", test_support::kSessionDevice};
  Device b_{"transfer-b", test_support::kDeviceB};
  std::string key_id_;
  test_support::CloudCopies cloud_;
};

// Follows one note through the whole cycle: prepared and uploaded on A, staged and applied on B,
// acknowledged by receipts, then deleted from the cloud and collected on both sides. Each stage
// needs the one before it.
TEST_F(CloudTransferTest, ARecordingOnAReachesBAndTheCloudIsCleanedAfterwards) {
  record_on_a("Call with the bank");
  const std::vector<Value> made = prepare_all();
  ASSERT_FALSE(made.empty());
  for (const Value& object : made) EXPECT_FALSE(object.find("uploaded")->as_bool());
  // With nothing left, "prepare" still succeeds and says so with a null object.
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("prepare"))), R"({"more":false,"object":null,"result":"prepared"})");

  const std::vector<std::string> deltas = upload(a_);
  ASSERT_EQ(deltas.size(), made.size());
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("uploaded", R"("object_id":)" + in_quotes(deltas[0])))),
            R"({"result":"ack"})")
      << "reported twice";
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("outgoing"))), R"({"objects":[],"result":"objects"})");

  // A finished delta answers `more` true because its records now wait for "apply". The receipts
  // further down answer false: taking one in completes it.
  for (const std::string& id : deltas) {
    auto finished = deliver(b_, id);
    ASSERT_TRUE(finished) << finished.error().detail;
    EXPECT_EQ(written(*finished), R"({"duplicate":false,"more":true,"result":"received"})");
  }
  // Staging is emptied as soon as an object is finished, even though its records haven't been
  // applied yet.
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_incoming")), 0u);
  apply_all(b_);
  EXPECT_EQ(log_ids(b_), log_ids(a_)) << "every entry of A's log is in B's";
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")), 0u);
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), deltas.size()) << "one receipt per delta";

  const std::vector<std::string> receipts = upload(b_);
  ASSERT_EQ(receipts.size(), deltas.size());
  for (const std::string& id : receipts) {
    auto finished = deliver(a_, id);
    ASSERT_TRUE(finished) << finished.error().detail;
    EXPECT_EQ(written(*finished), R"({"duplicate":false,"more":false,"result":"received"})");
  }
  // The three positions meet only if no delta was skipped: `uploaded` and `acknowledged` advance
  // over an unbroken run of deltas.
  const Value link = ok(a_, b_.scope, R"({"action":"links"})").find("links")->as_array()[0];
  EXPECT_EQ(written(*link.find("acknowledged")), written(*link.find("prepared")));
  EXPECT_EQ(written(*link.find("uploaded")), written(*link.find("prepared")));

  // A lists B's receipts beside its own deltas, so one device can clear both kinds from the cloud.
  // The channel says which kind an object is.
  const Value page = ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":32)"));
  std::map<std::string, std::string> listed;
  for (const Value& object : page.find("objects")->as_array()) {
    listed[object.find("object_id")->as_string()] = object.find("channel")->as_string();
  }
  EXPECT_EQ(listed.size(), deltas.size() + receipts.size()) << "the deltas and their receipts";
  for (const std::string& id : deltas) EXPECT_EQ(listed[id], "delta");
  for (const std::string& id : receipts) EXPECT_EQ(listed[id], "receipt");
  // Permission is asked for before each deletion, and the deletion is reported afterwards. Only
  // that report takes the entry off the list. The ids were copied into a map first, so the
  // shrinking list doesn't disturb the loop.
  for (const auto& entry : listed) {
    const std::string members = R"("object_id":)" + in_quotes(entry.first);
    EXPECT_EQ(
        ok(a_, b_.scope, cloud_command("garbage_authorize", members)).find("object")->find("object_id")->as_string(),
        entry.first);
    ok(a_, b_.scope, cloud_command("garbage_deleted", members));
  }
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":32)"))),
            R"({"next":null,"objects":[],"result":"garbage"})");
  // The deltas can leave A's outbox now that they are both uploaded and acknowledged. B's receipts
  // need only their upload.
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("collect_ready"))), R"({"more":false,"result":"step"})");
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 0u) << "A's outbox is empty";
  ok(b_, a_.scope, cloud_command("collect_ready"));
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 0u) << "uploaded receipts are collected";

  // A late upload report of a collected delta puts it back on the list.
  ok(a_, b_.scope, cloud_command("uploaded", R"("object_id":)" + in_quotes(deltas[0])));
  // The delta is gone from the outbox by now, so the late report can only be answered from its
  // garbage entry, which becomes pending again. The other entries stay settled, hence a list of
  // one.
  const Value again = ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":32)"));
  ASSERT_EQ(again.find("objects")->as_array().size(), 1u);
  EXPECT_EQ(again.find("objects")->as_array()[0].find("object_id")->as_string(), deltas[0]);
  EXPECT_EQ(refused(a_, b_.scope, cloud_command("uploaded", R"("object_id":)" + in_quotes(receipts[0]))),
            EngineError::AuthenticationFailed)
      << "a collected receipt";
}

// Replays objects after a complete sync, in both directions. What has to hold is that log, outbox
// and garbage entries end up as if each object had come once.
TEST_F(CloudTransferTest, AMisbehavingProviderChangesNothingTwice) {
  record_on_a("Standup");
  prepare_all();
  const std::vector<std::string> deltas = sync_all();
  const std::string delta = deltas.front();
  const std::string log_before = log_ids(b_);

  // Delivered again after everything: a duplicate, its receipt queued again.
  const std::uint64_t size = cloud_.at(delta).bytes.size();
  // For an object already seen, "receive_begin" reports the full size as received. The host has no
  // part left to send, and the finish follows directly.
  EXPECT_EQ(*ok(b_, a_.scope, begin_command(delta, size)).find("bytes")->to_u64(), size) << "seen: its size";
  EXPECT_EQ(written(*b_.run(a_.scope, cloud_command("receive_finish", R"("object_id":)" + in_quotes(delta)))),
            R"({"duplicate":true,"more":false,"result":"received"})");
  EXPECT_EQ(log_ids(b_), log_before);

  // A receipt lost in the cloud: A finds its delta and asks B.
  const std::string replay = R"("key_id":)" + in_quotes(key_id_) + R"(,"object_id":)";
  // Clears the receipts that were uploaded, so that the single row counted below belongs to the
  // delta asked about.
  ok(b_, a_.scope, cloud_command("collect_ready"));
  EXPECT_EQ(written(ok(b_, a_.scope,
                       cloud_command("replay_known_delta",
                                     replay + in_quotes(delta) + R"(,"bytes":)" + std::to_string(size)))),
            R"({"known":true,"receipt_queued":true,"result":"known"})");
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 1u) << "the receipt is filed again";
  const std::string unknown(64, 'e');
  // A delta B has never received is an ordinary answer and not an error. A known id with a
  // different size is refused, since it can't be the object that was received.
  EXPECT_EQ(
      written(ok(b_, a_.scope, cloud_command("replay_known_delta", replay + in_quotes(unknown) + R"(,"bytes":100)"))),
      R"({"known":false,"receipt_queued":false,"result":"known"})");
  EXPECT_EQ(refused(b_, a_.scope,
                    cloud_command("replay_known_delta",
                                  replay + in_quotes(delta) + R"(,"bytes":)" + std::to_string(size + 1))),
            EngineError::AuthenticationFailed)
      << "another size than the one received";

  // The same receipt delivered twice to A changes nothing the second time.
  const std::vector<std::string> receipts = upload(b_);
  ASSERT_EQ(receipts.size(), 1u);
  // The dumps hold the payloads as well as the ids, so a second delivery that rewrote an entry in
  // place would show up too, not only one that added a row.
  const std::string garbage_before =
      test_support::dump_rows(a_.store->db, {sql::Sql("SELECT id,pending,payload FROM cloud_garbage ORDER BY id")});
  const std::string outbox_before =
      test_support::dump_rows(a_.store->db, {sql::Sql("SELECT id,payload FROM cloud_outbox ORDER BY id")});
  EXPECT_EQ(written(*deliver(a_, receipts[0])), R"({"duplicate":true,"more":false,"result":"received"})");
  EXPECT_EQ(test_support::dump_rows(a_.store->db, {sql::Sql("SELECT id,payload FROM cloud_outbox ORDER BY id")}),
            outbox_before);
  EXPECT_EQ(test_support::dump_rows(a_.store->db,
                                    {sql::Sql("SELECT id,pending,payload FROM cloud_garbage ORDER BY id")}),
            garbage_before);
}

// One object is left half staged, then each faulty command is sent on top of it. A refusal must
// leave staging as it was, so that the transfer can go on from the same offset.
TEST_F(CloudTransferTest, RefusedPartsAndObjectsKeepWhatIsStaged) {
  record_on_a("Interview");
  prepare_all();
  const std::string delta = upload(a_).front();
  const std::string bytes = cloud_.at(delta).bytes;
  const std::string staged_id(64, '1');
  // This object isn't a real delta, only bytes to stage. Its 70000 bytes make three pieces: 32768,
  // 32768 and 4464. After the first of them 32768 is the one offset at which the transfer goes on.
  cloud_[staged_id] = test_support::CloudCopy{"delta", key_id_, std::string(70000, 'x')};
  ok(b_, a_.scope, begin_command(staged_id, 70000));
  ok(b_, a_.scope, receive_part_command(staged_id, 0, std::string(kPieceBytes, 'x')));
  // Includes the tables for received objects and records, so a refused command that filed
  // something further on would be noticed too.
  const auto staged = [this] {
    return test_support::dump_rows(b_.store->db,
                                   {sql::Sql("SELECT id,bytes,received,payload FROM cloud_incoming ORDER BY id"),
                                    sql::Sql("SELECT id,offset,payload FROM cloud_incoming_parts ORDER BY id,offset"),
                                    sql::Sql("SELECT id FROM cloud_seen"), sql::Sql("SELECT id FROM cloud_records")});
  };
  const std::string before = staged();
  std::string upper = delta;
  upper[0] = 'A';
  // A full piece of 32768 bytes takes 43692 base64 characters (10923 groups of four), so this is
  // one character over the longest valid text.
  const std::string too_long(43693, 'A');
  // Against the half-staged object, Conflict means the wrong moment: a part at 65536 while 32768
  // is still due, or a finish with 32768 of 70000 bytes. InvalidConfig is a malformed value, such
  // as offset 100 or a piece of 100 bytes where a full one is due. AuthenticationFailed covers
  // contradictions, such as another total size, or other bytes for a piece already stored.
  const struct {
    std::string command;
    EngineError::Variant code;
  } cases[] = {
      {begin_command(delta, 43), EngineError::InvalidConfig},
      {begin_command(delta, 1048577), EngineError::InvalidConfig},
      {cloud_command("receive_begin", R"("key_id":)" + in_quotes(key_id_) + R"(,"channel":"delta","object_id":)" +
                                          in_quotes(upper) + R"(,"bytes":100)"),
       EngineError::InvalidConfig},
      {begin_command(staged_id, 70001), EngineError::AuthenticationFailed},
      {receive_part_command(staged_id, 100, std::string(kPieceBytes, 'x')), EngineError::InvalidConfig},
      {cloud_command("receive_part",
                     R"("object_id":)" + in_quotes(staged_id) + R"(,"offset":32768,"data":")" + too_long + "\""),
       EngineError::InvalidConfig},
      {receive_part_command(staged_id, 65536, std::string(70000 - 65536, 'x')), EngineError::Conflict},
      {receive_part_command(staged_id, 32768, std::string(100, 'x')), EngineError::InvalidConfig},
      {receive_part_command(staged_id, 0, std::string(kPieceBytes, 'y')), EngineError::AuthenticationFailed},
      {cloud_command("receive_part", R"("object_id":)" + in_quotes(staged_id) + R"(,"offset":32768,"data":"!!!!")"),
       EngineError::AuthenticationFailed},
      {cloud_command("receive_finish", R"("object_id":)" + in_quotes(staged_id)), EngineError::Conflict},
      {receive_part_command(std::string(64, '2'), 0, "x"), EngineError::NotFound},
      {cloud_command("receive_finish", R"("object_id":)" + in_quotes(std::string(64, '2'))), EngineError::NotFound},
      {R"({"action":"receive_cancel","integration_id":"00000000-5f4e-4d3c-8b2a-190817161514","object_id":)" +
           in_quotes(staged_id) + "}",
       EngineError::AuthenticationFailed},
  };
  // The state is compared after each command and not once at the end, so a failure names the
  // command that caused the change.
  for (const auto& c : cases) {
    EXPECT_EQ(refused(b_, a_.scope, c.command), c.code) << c.command.substr(0, 200);
    EXPECT_EQ(staged(), before) << c.command.substr(0, 200);
  }
  // Sending a stored piece again with the same bytes succeeds and leaves the received count at
  // 32768. A host that lost the reply can therefore simply repeat the part.
  EXPECT_EQ(
      *ok(b_, a_.scope, receive_part_command(staged_id, 0, std::string(kPieceBytes, 'x'))).find("bytes")->to_u64(),
      kPieceBytes)
      << "the same part again";

  // Whole objects that do not prove themselves: nothing is filed.
  std::string altered = bytes;
  // One flipped bit in the middle. The object is then named by the hash of the altered bytes, so
  // id and contents agree and the refusal has to come from opening it. `misnamed` is the opposite
  // case: sound bytes under an id that isn't theirs.
  altered[altered.size() / 2] ^= 1;
  const std::string forged = core::text::sha256_hex(altered);
  cloud_[forged] = test_support::CloudCopy{"delta", key_id_, altered};
  const std::string misnamed(64, '3');
  cloud_[misnamed] = test_support::CloudCopy{"delta", key_id_, bytes};
  for (const std::string& id : {forged, misnamed}) {
    auto finished = deliver(b_, id);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().variant, EngineError::AuthenticationFailed) << id;
  }
  // No trace beyond staging. The three staged objects are the half-sent one, the forged one and
  // the misnamed one.
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_seen")), 0u);
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")), 0u);
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_incoming")), 3u) << "refused objects stay staged";
  ok(b_, a_.scope, cloud_command("receive_cancel", R"("object_id":)" + in_quotes(staged_id)));
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_incoming_parts WHERE id=?1"), {staged_id}), 0u);
  // The real delta still arrives after all the refusals, although its bytes were offered before
  // under a wrong id.
  ASSERT_TRUE(deliver(b_, delta));
}

// Probes values just outside their range, on a delta that is uploaded but not acknowledged. That
// state makes "collect" a Conflict, and with no garbage entry yet, authorizing the deletion is
// NotFound.
TEST_F(CloudTransferTest, ValuesOutOfRangeAreRefused) {
  record_on_a("Review");
  prepare_all();
  const std::string delta = upload(a_).front();
  const std::uint64_t size = cloud_.at(delta).bytes.size();
  const std::string object = R"("object_id":)" + in_quotes(delta);
  // Pages run from 1 to 32 for the garbage list and the reconciling, and up to 2 for the receipts.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and so beyond any
  // SQLite rowid. A read must start on a piece boundary and before the end of the object.
  const struct {
    std::string command;
    EngineError::Variant code;
  } cases[] = {
      {cloud_command("garbage_list", R"("limit":0)"), EngineError::InvalidConfig},
      {cloud_command("garbage_list", R"("limit":33)"), EngineError::InvalidConfig},
      {cloud_command("garbage_list", R"("after":9223372036854775808,"limit":1)"), EngineError::InvalidConfig},
      {cloud_command("reconcile_direct", R"("limit":0)"), EngineError::InvalidConfig},
      {cloud_command("reconcile_direct", R"("limit":33)"), EngineError::InvalidConfig},
      {cloud_command("maintenance_receipts", R"("limit":3)"), EngineError::InvalidConfig},
      {cloud_command("collect", object), EngineError::Conflict},
      {cloud_command("read", object + R"(,"offset":16384)"), EngineError::InvalidConfig},
      {cloud_command("read", object + R"(,"offset":)" + std::to_string(size)), EngineError::InvalidConfig},
      {cloud_command("read", R"("object_id":)" + in_quotes(std::string(64, '4')) + R"(,"offset":0)"),
       EngineError::NotFound},
      {cloud_command("garbage_authorize", object), EngineError::NotFound},
  };
  const auto outbox = [this] {
    return test_support::dump_rows(a_.store->db, {sql::Sql("SELECT id,payload FROM cloud_outbox ORDER BY id")});
  };
  const std::string before = outbox();
  for (const auto& c : cases) EXPECT_EQ(refused(a_, b_.scope, c.command), c.code) << c.command;
  EXPECT_EQ(outbox(), before) << "the deltas stay";
  // The upper ends of the ranges are valid themselves: 32 here and 2 for the receipts, where 33
  // and 3 were refused above.
  ok(a_, b_.scope, cloud_command("reconcile_direct", R"("limit":32)"));
  ok(b_, a_.scope, cloud_command("maintenance_receipts", R"("limit":2)"));
}

TEST_F(CloudTransferTest, CapturePriorityStopsEveryStepAndRepeatingFinishesTheWork) {
  record_on_a("Capture while syncing");
  // A step is stopped at each of its checkpoints in turn, then repeated
  // until it succeeds: nothing is lost or doubled.
  const auto until_done = [this](Device& device, const std::string& text) {
    // The flag is raised at the first checkpoint, on the next try at the second, and so on. A step
    // with three checkpoints is stopped three times and passes on the fourth try, unless an
    // interrupted try already did part of the work.
    for (std::uint64_t check = 1;; ++check) {
      capture_priority::testing::flip_at_check(check, true);
      auto answer = device.run(other(device), text);
      // Hook and flag are taken back before the answer is judged. Otherwise the flag would stay up
      // and stop whatever the test runs next.
      capture_priority::testing::clear();
      capture_priority::set(false);
      if (answer) return *answer;
      // CapturePriority is the only reason a step may give for stopping. Any other error here is a
      // real failure.
      EXPECT_EQ(answer.error().variant, EngineError::CapturePriority) << text;
      if (check > 400) {
        ADD_FAILURE() << "never done: " << text;
        return Value();
      }
    }
  };
  // The first object comes from the interrupted step; the rest is prepared without interruption.
  if (until_done(a_, cloud_command("prepare")).find("more")->as_bool()) prepare_all();
  const std::vector<std::string> deltas = upload(a_);
  for (const std::string& id : deltas) {
    const std::string& bytes = cloud_.at(id).bytes;
    ok(b_, a_.scope, begin_command(id, bytes.size()));
    // Pieces are cut at multiples of kPieceBytes, the last one shorter: substr stops at the end of
    // the object by itself. An interrupted part is sent again with the same offset and bytes.
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += kPieceBytes) {
      until_done(b_, receive_part_command(id, offset, std::string_view(bytes).substr(offset, kPieceBytes)));
    }
    EXPECT_EQ(written(until_done(b_, cloud_command("receive_finish", R"("object_id":)" + in_quotes(id)))),
              R"({"duplicate":false,"more":true,"result":"received"})");
  }
  // A step stopped on a row leaves the cursor past it: the row is looked at
  // again once the cursor starts over, by a later "apply".
  until_done(b_, cloud_command("apply"));
  apply_all(b_);
  EXPECT_EQ(log_ids(b_), log_ids(a_));
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), deltas.size()) << "one receipt per delta, none doubled";
  for (const std::string& id : upload(b_)) {
    const std::string& bytes = cloud_.at(id).bytes;
    ok(a_, b_.scope, begin_command(id, bytes.size()));
    // Sent as a single part, which works because a receipt is smaller than a piece.
    ok(a_, b_.scope, receive_part_command(id, 0, bytes));
    EXPECT_EQ(written(until_done(a_, cloud_command("receive_finish", R"("object_id":)" + in_quotes(id)))),
              R"({"duplicate":false,"more":false,"result":"received"})");
  }
  // Twice the number of deltas: each delta and its receipt are waiting to be deleted from the
  // cloud. An interrupted finish that had been counted twice would raise the number.
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_garbage WHERE pending=1")), 2 * deltas.size());
}

TEST_F(CloudTransferTest, OutgoingKeepsAPlaceForTheOtherChannelAndCollectingGoesByThirtyTwo) {
  const Link back = link_of(a_, link(b_, a_));  // A's incoming link: its receipts go to B
  const Link forth = link_of(a_, key_id_);
  std::vector<std::string> deltas;
  // Forty deltas are more than one reply holds, so without a reserved place a receipt would have
  // to wait until deltas had been uploaded.
  for (std::uint64_t i = 1; i <= 40; ++i) {
    deltas.push_back(file_object(a_, forth, CloudChannel::Delta, {i, 10}).object.object_id);
  }
  EXPECT_EQ(listed_ids(ok(a_, b_.scope, cloud_command("outgoing"))),
            std::vector<std::string>(deltas.begin(), deltas.begin() + 32));
  const std::string receipt = file_object(a_, back, CloudChannel::Receipt, {1, 10}).object.object_id;
  // The reply stays at 32 objects: the 32nd delta gives way and the receipt stands in its place,
  // behind 31 deltas.
  std::vector<std::string> expected(deltas.begin(), deltas.begin() + 31);
  expected.push_back(receipt);
  EXPECT_EQ(listed_ids(ok(a_, b_.scope, cloud_command("outgoing"))), expected) << "the receipt takes the 32nd place";

  // An object of exactly one slice, then one byte more.
  const Value part = ok(a_, b_.scope, cloud_command("read", R"("object_id":)" + in_quotes(receipt) + R"(,"offset":0)"));
  EXPECT_TRUE(part.find("eof")->as_bool());

  // Together with the receipt filed above this makes 33, one more than a call collects. The
  // positions differ, so each is an object of its own.
  for (int i = 0; i < 32; ++i) file_object(a_, back, CloudChannel::Receipt, {2, std::uint64_t(i)});
  EXPECT_EQ(refused(a_, b_.scope, cloud_command("collect", R"("object_id":)" + in_quotes(receipt))),
            EngineError::Conflict)
      << "not uploaded yet";
  // Marks the receipts alone as uploaded. They become collectable by that, while the deltas remain
  // neither uploaded nor acknowledged.
  const std::vector<ObjectMeta> outbox = *list_outbox(*a_.store);
  for (const ObjectMeta& entry : outbox) {
    if (entry.object.channel == CloudChannel::Receipt) {
      ok(a_, b_.scope, cloud_command("uploaded", R"("object_id":)" + in_quotes(entry.object.object_id)));
    }
  }
  // The first call collects 32 of the 33 receipts and reports more, the second takes the last one.
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("collect_ready"))), R"({"more":true,"result":"step"})");
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("collect_ready"))), R"({"more":false,"result":"step"})");
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 40u) << "the unacknowledged deltas stay";
}

TEST_F(CloudTransferTest, ProgressRunsOverConsecutiveDeltasOnly) {
  const Link forth = link_of(a_, key_id_);
  ObjectMeta first = file_object(a_, forth, CloudChannel::Delta, {1, 10});
  ObjectMeta second = file_object(a_, forth, CloudChannel::Delta, {2, 10});
  ObjectMeta third = file_object(a_, forth, CloudChannel::Delta, {3, 10});
  // The gap is in the middle of `uploaded` only: first and third are uploaded, while all three are
  // acknowledged. The two positions therefore have to come out differently.
  first.object.uploaded = third.object.uploaded = true;
  first.acknowledged = second.acknowledged = third.acknowledged = true;
  for (const ObjectMeta* meta : {&first, &second, &third}) ASSERT_TRUE(save_outbox_object(*a_.store, *meta));
  // Progress is worked out from the outbox rows, so the changed objects must be saved before it is
  // refreshed.
  ASSERT_TRUE(refresh_progress(*a_.store, forth.offer.key_id));
  Progress progress = *load_progress(*a_.store, forth.offer.key_id);
  // The third delta is uploaded as well, but counting stops at the first gap: {1, 10} and not {3,
  // 10}. Acknowledgements have no gap and reach the third.
  EXPECT_EQ(progress.uploaded, (CloudPosition{1, 10})) << "the second delta blocks the chain";
  EXPECT_EQ(progress.acknowledged, (CloudPosition{3, 10}));
  EXPECT_TRUE(*is_collectable(*a_.store, first));
  EXPECT_FALSE(*is_collectable(*a_.store, second)) << "not uploaded";
  // The second delta isn't saved again: is_collectable goes by the object it is handed, so
  // changing the local copy is enough. Both flags are needed, and each is missing once.
  second.acknowledged = false;
  second.object.uploaded = true;
  EXPECT_FALSE(*is_collectable(*a_.store, second)) << "not acknowledged";
}

TEST_F(CloudTransferTest, GarbagePagesAndEntriesThatDoNotMatch) {
  const Link forth = link_of(a_, key_id_);
  std::vector<GarbageMeta> entries;
  // Three entries with easily told ids, filed in the order in which the list is expected to return
  // them.
  for (char c : {'5', '6', '7'}) {
    const std::string id(64, c);
    GarbageMeta meta{CloudGcObject{forth.offer.key_id, forth.offer.key_id, forth.offer.data_namespace,
                                   CloudChannel::Delta, id, 100},
                     id, {1, 2}};
    // The initializer above put the key id in this member only to fill the place. The real
    // integration has to be set before the entry is recorded.
    meta.object.integration_id = test_support::uuid_of(kIntegration);
    ASSERT_TRUE(record_garbage(*a_.store, meta));
    entries.push_back(meta);
  }
  // Recording an identical entry is accepted and adds nothing, as the pages below show: three
  // entries in all, two on the first page and one on the last.
  ASSERT_TRUE(record_garbage(*a_.store, entries[0])) << "the same entry again";
  const Value first = ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":2)"));
  EXPECT_EQ(listed_ids(first), (std::vector<std::string>{entries[0].delta_id, entries[1].delta_id}));
  // `next` is handed back as `after` to continue behind the first page. It is null once a page
  // reaches the end.
  const std::uint64_t next = *first.find("next")->to_u64();
  const Value last =
      ok(a_, b_.scope, cloud_command("garbage_list", R"("after":)" + std::to_string(next) + R"(,"limit":2)"));
  EXPECT_EQ(listed_ids(last), std::vector<std::string>{entries[2].delta_id});
  EXPECT_TRUE(last.find("next")->is_null());

  // Same object, other position. An entry may be repeated but not redefined, so this is refused
  // while the one on file stays.
  GarbageMeta other = entries[1];
  other.to = {9, 9};
  auto refused_entry = record_garbage(*a_.store, other);
  ASSERT_FALSE(refused_entry);
  EXPECT_EQ(refused_entry.error().variant, EngineError::AuthenticationFailed);

  ok(a_, b_.scope, cloud_command("garbage_deleted", R"("object_id":)" + in_quotes(entries[0].delta_id)));
  EXPECT_EQ(listed_ids(ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":32)"))).size(), 2u);
  // Authorizing also works for an entry already reported as deleted, and makes it pending again:
  // the host is about to delete it once more and has to report that anew. The list goes from two
  // back to three.
  EXPECT_EQ(
      written(*ok(a_, b_.scope, cloud_command("garbage_authorize", R"("object_id":)" + in_quotes(entries[0].delta_id)))
                   .find("object")),
      written(core::cloud_sync::gc_object_to_value(entries[0].object)));
  EXPECT_EQ(listed_ids(ok(a_, b_.scope, cloud_command("garbage_list", R"("limit":32)"))).size(), 3u)
      << "authorized: pending again";

  // The entries and the link are untouched; switching the integration off is enough to withhold
  // permission for a deletion.
  Secrets record = *load_integrations(*a_.store);
  record.integrations.at(kIntegration).integration.enabled = false;
  ASSERT_TRUE(save_integrations(*a_.store, record));
  EXPECT_EQ(
      refused(a_, b_.scope, cloud_command("garbage_authorize", R"("object_id":)" + in_quotes(entries[1].delta_id))),
      EngineError::AuthenticationFailed)
      << "a disabled integration";
}

TEST_F(CloudTransferTest, DeltasTheDirectChannelDeliveredAreSettledWithoutReceipts) {
  record_on_a("Sent both ways");
  const std::vector<Value> made = prepare_all();
  // At least two deltas are needed, or the receipt for the first log entry could cover everything
  // and leave nothing for the second half.
  ASSERT_GE(made.size(), 2u);
  const Uuid key = test_support::uuid_of(key_id_);
  // Pairs a sequence with the id the log really holds there, the form in which a direct receipt
  // names how far the peer has come.
  const auto entry_at = [this](std::uint64_t sequence) {
    auto row = sql::query_row<std::string>(a_.store->db, sql::Sql("SELECT id FROM direct_log WHERE sequence=?1"),
                                           {sequence});
    EXPECT_TRUE(row);
    return DirectReceipt{sequence, std::get<0>(*row)};
  };
  const Uuid integration = test_support::uuid_of(kIntegration);
  // The peer holds the first entry: only a delta that ends there is covered.
  ASSERT_TRUE(apply_direct_receipt(*a_.store, key, b_.scope, integration, entry_at(1)));
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("reconcile_direct", R"("limit":32)"))),
            R"({"more":false,"result":"step"})");
  // A direct receipt settles the deltas that end at or before its entry. The first one leaves at
  // least one delta over, so the count must stay below the number made.
  const std::uint64_t covered = count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_garbage"));
  EXPECT_LT(covered, made.size());
  // A newer receipt starts the walk over and covers the rest.
  const std::uint64_t last = count(a_, sql::Sql("SELECT MAX(sequence) FROM direct_log"));
  ASSERT_TRUE(apply_direct_receipt(*a_.store, key, b_.scope, integration, entry_at(last)));
  ok(a_, b_.scope, cloud_command("reconcile_direct", R"("limit":32)"));
  // No object was uploaded and no cloud receipt came in: the direct receipt alone moved all the
  // deltas from "to send" to "to delete".
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_garbage WHERE pending=1")), made.size());
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("collect_ready"))), R"({"more":false,"result":"step"})");
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 0u) << "superseded deltas need no upload";
  EXPECT_EQ(written(ok(a_, b_.scope, cloud_command("outgoing"))), R"({"objects":[],"result":"objects"})");
}

// What the direct channel delivered travels with the link's acknowledgement:
// confirming it settles the deltas that carried the same entries, and an
// acknowledgement naming an entry at another place in the log is refused
// with nothing changed.
TEST_F(CloudTransferTest, AnAcknowledgementCarriesWhatTheDirectChannelDelivered) {
  record_on_a("Also sent directly");
  const std::vector<Value> made = prepare_all();
  ASSERT_FALSE(made.empty());
  // B receives and applies the deltas, but its receipts are not uploaded. A learns of the delivery
  // only through the acknowledgement further down.
  for (const std::string& id : upload(a_)) ASSERT_TRUE(deliver(b_, id));
  apply_all(b_);
  const std::uint64_t last = count(a_, sql::Sql("SELECT MAX(sequence) FROM direct_log"));
  const auto id_at = [this](std::uint64_t sequence) {
    auto row =
        sql::query_row<std::string>(a_.store->db, sql::Sql("SELECT id FROM direct_log WHERE sequence=?1"), {sequence});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : std::string();
  };
  // B has taken in A's whole log through the direct channel as well.
  ASSERT_TRUE(direct::advance_peer_cursor(*b_.store, a_.scope, last, id_at(last)));

  Value accept = Value::object();
  accept.set("action", "control_accept");
  accept.set("offer", *ok(a_, b_.scope, cloud_command("control_offer")).find("offer"));
  const Value ack = *ok(b_, a_.scope, written(accept)).find("ack");
  EXPECT_EQ(written(*ack.find("received_direct")),
            written(core::cloud_sync::direct_receipt_to_value(DirectReceipt{last, id_at(last)})));

  // Takes in the bytes of A's file beside the tables, so a refused confirmation can't leave a
  // change in either of them unnoticed.
  const auto a_state = [this] {
    return test_support::dump_rows(a_.store->db, {sql::Sql("SELECT key_id,payload FROM cloud_progress ORDER BY key_id"),
                                                  sql::Sql("SELECT id FROM cloud_garbage ORDER BY id")}) +
           a_.file_bytes();
  };
  const std::string before = a_state();
  // Each receipt breaks the pairing in its own way: the right id one place too far, the id of the
  // first entry at the last place, and an id the log doesn't contain.
  const DirectReceipt misplaced[] = {{last + 1, id_at(last)}, {last, id_at(1)}, {last, std::string(64, 'f')}};
  for (const DirectReceipt& receipt : misplaced) {
    Value confirm = Value::object();
    confirm.set("action", "control_confirm");
    // Starts from the genuine acknowledgement and replaces one member, so the refusal can only be
    // about the direct receipt.
    Value altered = ack;
    altered.set("received_direct", core::cloud_sync::direct_receipt_to_value(receipt));
    confirm.set("ack", altered);
    EXPECT_FALSE(a_.run(b_.scope, written(confirm))) << receipt.sequence << " " << receipt.revision_id;
    EXPECT_EQ(a_state(), before) << receipt.sequence << " " << receipt.revision_id;
  }

  // The same acknowledgement, unaltered, is still accepted after three refused variants: a refusal
  // doesn't use up the offer.
  Value confirm = Value::object();
  confirm.set("action", "control_confirm");
  confirm.set("ack", ack);
  ok(a_, b_.scope, written(confirm));
  const Value link = ok(a_, b_.scope, R"({"action":"links"})").find("links")->as_array()[0];
  EXPECT_EQ(*link.find("acknowledged")->find("sequence")->to_u64(), last);
  EXPECT_EQ(written(*link.find("acknowledged")), written(*link.find("prepared")))
      << "acknowledged without a single receipt";
  ok(a_, b_.scope, cloud_command("reconcile_direct", R"("limit":32)"));
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_garbage WHERE pending=1")), made.size())
      << "every delta is settled";
}

// Counts each kind at the stage where it changes: received objects rise with delivery, waiting
// records fall with "apply", and pending objects are outbox rows, which remain after their upload
// until they are collected.
TEST_F(CloudTransferTest, StatusCountsAndReceiptsWaitingForUpload) {
  EXPECT_EQ(written(ok(b_, a_.scope, cloud_command("status"))),
            R"({"pending_objects":0,"received_objects":0,"result":"status","waiting_records":0})");
  record_on_a("Counted");
  prepare_all();
  const std::vector<std::string> deltas = upload(a_);
  for (const std::string& id : deltas) ASSERT_TRUE(deliver(b_, id));
  const Value before = ok(b_, a_.scope, cloud_command("status"));
  EXPECT_EQ(*before.find("received_objects")->to_u64(), deltas.size());
  EXPECT_GT(*before.find("waiting_records")->to_u64(), 0u);
  EXPECT_EQ(*ok(a_, b_.scope, cloud_command("status")).find("pending_objects")->to_u64(), deltas.size())
      << "uploaded, not yet collected";
  apply_all(b_);
  const Value after = ok(b_, a_.scope, cloud_command("status"));
  EXPECT_EQ(*after.find("waiting_records")->to_u64(), 0u);
  EXPECT_EQ(*after.find("pending_objects")->to_u64(), deltas.size()) << "one receipt each";

  const Value page = ok(b_, a_.scope, cloud_command("maintenance_receipts", R"("limit":2)"));
  // A page that is exactly full still gives a `next`, since it can't tell whether more follows.
  // With two receipts `next` is set, with one it is null.
  EXPECT_EQ(page.find("objects")->as_array().size(), std::min<std::size_t>(2, deltas.size()));
  EXPECT_EQ(page.find("next")->is_null(), deltas.size() < 2);
  upload(b_);
  EXPECT_TRUE(
      ok(b_, a_.scope, cloud_command("maintenance_receipts", R"("limit":2)")).find("objects")->as_array().empty())
      << "uploaded receipts are left out";
}

TEST_F(CloudTransferTest, NothingIsFiledWhileTheVolumeIsShortOfItsReserve) {
  record_on_a("Low on space");
  // The hook reports no free space from here on, for both devices. A is tried first, with a delta
  // to file, and after the space is back, B with an object to stage.
  free_bytes_ = 0;
  EXPECT_EQ(refused(a_, b_.scope, cloud_command("prepare")), EngineError::StoragePressure);
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), 0u);
  // The position mustn't move without its object: an advanced `prepared` would make the next
  // "prepare" pass over changes that were not filed. The run after the space returns shows that
  // they are still found.
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_progress")), 0u) << "prepared stays where it was";
  free_bytes_ = std::uint64_t{1} << 40;
  prepare_all();
  const std::string delta = upload(a_).front();
  free_bytes_ = 0;
  // Refused at the announcement, before a part is sent, so no staged row is left behind.
  EXPECT_EQ(refused(b_, a_.scope, begin_command(delta, cloud_.at(delta).bytes.size())), EngineError::StoragePressure);
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_incoming")), 0u);
  free_bytes_ = std::uint64_t{1} << 40;
  EXPECT_TRUE(deliver(b_, delta));
  EXPECT_EQ(refused(b_, a_.scope, R"({"action":"apply","integration_id":"00000000-5f4e-4d3c-8b2a-190817161514"})"),
            EngineError::AuthenticationFailed)
      << "an integration without a link to the peer";
}

TEST_F(CloudTransferTest, RecordsWaitForTheirPartsAndThoseAlreadyLoggedAreDropped) {
  record_on_a("Parts");
  prepare_all();
  for (const std::string& id : upload(a_)) ASSERT_TRUE(deliver(b_, id));
  apply_all(b_);
  const Uuid integration = test_support::uuid_of(kIntegration);
  const Uuid key = test_support::uuid_of(key_id_);
  // Files a fragment on B without a delta around it. The bytes are passed next to the fragment, so
  // its own `data` stays empty.
  const auto file = [&](const Fragment& fragment, std::string_view bytes) {
    auto stored = store_fragment(*b_.store, a_.scope, integration, key, fragment,
                                 {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(stored) << stored.error().detail;
  };
  const auto waiting = [this] { return count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")); };
  // An entry of two parts of which only the first arrived: skipped, kept.
  const std::string unseen(64, '8');
  // 40000 bytes need a piece of 32768 and one of 7232. Only the first is there, so the record
  // can't be put together and "apply" has to pass over it without deleting it.
  file(Fragment{900, unseen, 40000, 0, ""}, std::string(kPieceBytes, 'p'));
  apply_all(b_);
  EXPECT_EQ(waiting(), 1u);
  // The same part again is no change; another one under the same offset is refused.
  file(Fragment{900, unseen, 40000, 0, ""}, std::string(kPieceBytes, 'p'));
  // Same entry and offset, but 'q' in place of 'p'. A stored piece is compared with the new one
  // and not replaced by it.
  auto altered = store_fragment(*b_.store, a_.scope, integration, key, Fragment{900, unseen, 40000, 0, ""},
                                std::vector<std::uint8_t>(kPieceBytes, 'q'));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().variant, EngineError::AuthenticationFailed);

  // An entry the log holds already is dropped without being handed over again.
  auto logged = sql::query_row<std::uint64_t, std::string, std::uint64_t>(
      b_.store->db, sql::Sql("SELECT sequence,id,bytes FROM direct_log ORDER BY sequence LIMIT 1"), {});
  ASSERT_TRUE(logged);
  const auto& [sequence, id, bytes] = *logged;
  // Taken from A's own log, so the part is genuine and the only thing particular about it is that
  // B has the entry already.
  auto part = direct::load_part(*a_.store, b_.scope, id, 0);
  ASSERT_TRUE(part);
  file(Fragment{sequence, id, bytes, 0, ""}, std::string(part->begin(), part->end()));
  EXPECT_EQ(waiting(), 2u);
  apply_all(b_);
  EXPECT_EQ(waiting(), 1u) << "only the incomplete entry is left";
}

// Incomplete records are looked at 16 a call: "apply" says there is more
// only after a full page, so a host repeating it while it says so stops.
TEST_F(CloudTransferTest, ApplySaysMoreOnlyAfterAFullPageOfRecords) {
  const Uuid integration = test_support::uuid_of(kIntegration);
  const Uuid key = test_support::uuid_of(key_id_);
  // With 33 waiting, the pages hold 16, 16 and 1 records: true, true, false. The cursor then
  // starts over, and the same three answers repeat. With 16, the full page answers true and the
  // empty one after it false.
  const struct {
    std::uint64_t waiting;
    std::string answers;
  } cases[] = {
      {14, "false false"},
      {16, "true false true false"},
      {20, "true false true false"},
      {33, "true true false true true false"},
  };
  std::uint64_t filed = 0;
  for (const auto& c : cases) {
    // The walk's cursor has to go as well as the rows: a position left from the case before would
    // make the walk start somewhere in the new records.
    ASSERT_TRUE(sql::execute(b_.store->db, sql::Sql("DELETE FROM cloud_records")));
    ASSERT_TRUE(sql::execute(b_.store->db, sql::Sql("DELETE FROM cloud_record_parts")));
    ASSERT_TRUE(sql::execute(b_.store->db, sql::Sql("DELETE FROM cloud_apply_walk")));
    // The first part of two of each record arrived.
    for (std::uint64_t n = 0; n < c.waiting; ++n, ++filed) {
      // Padded to 64 characters, since an id must be 64 lowercase hex digits: 12 becomes 62 times
      // 'a' and then "12". `filed` runs on across the cases, so no id comes twice.
      std::string id = std::to_string(filed);
      id.insert(0, 64 - id.size(), 'a');
      auto stored = store_fragment(*b_.store, a_.scope, integration, key, Fragment{900 + filed, id, 40000, 0, ""},
                                   std::vector<std::uint8_t>(kPieceBytes, 'p'));
      ASSERT_TRUE(stored) << stored.error().detail;
    }
    std::string answers;
    // Enough calls for two complete rounds, so that the restart is covered too: 33 records give 2
    // * (33 / 16 + 1) = 6 calls, 14 give 2.
    for (std::size_t call = 0; call < 2 * (c.waiting / kApplyBudget + 1); ++call) {
      if (!answers.empty()) answers += " ";
      answers += ok(b_, a_.scope, cloud_command("apply")).find("more")->as_bool() ? "true" : "false";
    }
    EXPECT_EQ(answers, c.answers) << c.waiting << " waiting";
    // The records are still incomplete, so walking over them twice may not have dropped one.
    EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")), c.waiting);
  }
}

// Deltas whose records are not all in the log yet are looked at 32 a call:
// "apply" says there is more only after a full page of them, so a host
// repeating it while it says so stops, also when it resumed mid-list.
TEST_F(CloudTransferTest, ApplySaysMoreOnlyAfterAFullPageOfWaitingDeltas) {
  const Uuid integration = test_support::uuid_of(kIntegration);
  const Uuid key = test_support::uuid_of(key_id_);
  // The same pattern with pages of 32: 70 deltas are walked as 32, 32 and 6, which answers true,
  // true, false and then the same again.
  const struct {
    std::uint64_t waiting;
    std::string answers;
  } cases[] = {
      {31, "false false"},
      {32, "true false true false"},
      {40, "true false true false"},
      {70, "true true false true true false"},
  };
  std::uint64_t filed = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(sql::execute(b_.store->db, sql::Sql("DELETE FROM cloud_seen")));
    ASSERT_TRUE(sql::execute(b_.store->db, sql::Sql("DELETE FROM cloud_seen_walk")));
    for (std::uint64_t n = 0; n < c.waiting; ++n, ++filed) {
      std::string object = std::to_string(filed);
      object.insert(0, 64 - object.size(), 'b');
      std::string record = std::to_string(filed);
      record.insert(0, 64 - record.size(), 'c');
      const IncomingMeta meta{integration, key, CloudChannel::Delta, a_.scope, object, 100};
      // The one record this delta lists is in no log on B, so the delta can't be completed and
      // keeps waiting. Object and record ids are padded with different letters to keep them apart.
      const Seen waiting{meta, {sync::RevisionInfo{900 + filed, record, 100}}, CloudPosition{900 + filed, 100},
                         std::nullopt, std::nullopt};
      ASSERT_TRUE(save_seen(*b_.store, waiting));
    }
    std::string answers;
    for (std::size_t call = 0; call < 2 * (c.waiting / kSeenWalkRows + 1); ++call) {
      if (!answers.empty()) answers += " ";
      answers += ok(b_, a_.scope, cloud_command("apply")).find("more")->as_bool() ? "true" : "false";
    }
    EXPECT_EQ(answers, c.answers) << c.waiting << " waiting";
    // Still pending, all of them: no receipt may be made for a delta whose record hasn't reached
    // the log.
    EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_seen WHERE pending=1")), c.waiting);
  }
}

// A change that arrives before the revision it follows stays filed until
// its parent has been applied; then both reach the log in order.
TEST_F(CloudTransferTest, AChangeDeliveredBeforeItsParentWaitsForIt) {
  // The recording is finished and uploaded before its title changes, so the change becomes a later
  // revision in deltas of its own.
  auto created = capture_sources::create_note(*a_.store, "First title", 1700000000000, std::nullopt);
  ASSERT_TRUE(created) << created.error().detail;
  auto note = recordings::finish_recording(*a_.store, core::domain::format_uuid(created->capture.recording_id));
  ASSERT_TRUE(note) << note.error().detail;
  prepare_all();
  const std::vector<std::string> first = upload(a_);
  note->title = "Second title";
  ASSERT_TRUE(recordings::save_note(*a_.store, *note, false, false));
  ASSERT_FALSE(prepare_all().empty());
  const std::vector<std::string> second = upload(a_);
  ASSERT_FALSE(second.empty());

  // The later deltas go first. They are complete and can be staged and finished like others; it is
  // "apply" that holds their records back.
  for (const std::string& id : second) ASSERT_TRUE(deliver(b_, id));
  apply_all(b_);
  const Value waiting = ok(b_, a_.scope, cloud_command("status"));
  EXPECT_GT(*waiting.find("waiting_records")->to_u64(), 0u) << "the child stays filed";
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM direct_log")), 0u);

  // With the parents filed, the same "apply" takes both generations, and no record of the early
  // arrivals has to be delivered again.
  for (const std::string& id : first) ASSERT_TRUE(deliver(b_, id));
  apply_all(b_);
  EXPECT_EQ(log_ids(b_), log_ids(a_));
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")), 0u);
}

// An outbox holding 8192 objects takes no delta and no receipt: "prepare"
// and "apply" answer object_too_large, nothing of theirs is filed, and once
// room is made both go on where they stopped.
TEST_F(CloudTransferTest, AFullOutboxTakesNoObjectUntilThereIsRoom) {
  // 8192 rows under the key 'k', which belongs to no link. The tests for `key_id<>'k'` therefore
  // see only what the device itself filed, and `empty` makes room without touching that.
  const auto fill = [](Device& device) {
    ASSERT_TRUE(sql::execute(device.store->db,
                             sql::Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<8192) "
                                      "INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) "
                                      "SELECT printf('%064x', i),'k',44,x'00',x'00' FROM n")));
  };
  const auto empty = [](Device& device) {
    ASSERT_TRUE(sql::execute(device.store->db, sql::Sql("DELETE FROM cloud_outbox WHERE key_id='k'")));
  };
  record_on_a("Full outbox");
  fill(a_);
  EXPECT_EQ(refused(a_, b_.scope, cloud_command("prepare")), EngineError::ObjectTooLarge);
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox WHERE key_id<>'k'")), 0u);
  EXPECT_EQ(count(a_, sql::Sql("SELECT COUNT(*) FROM cloud_progress")), 0u) << "nothing counted as prepared";
  empty(a_);
  const std::vector<Value> made = prepare_all();
  ASSERT_FALSE(made.empty());

  for (const std::string& id : upload(a_)) ASSERT_TRUE(deliver(b_, id));
  fill(b_);
  // Io means "not stopped yet". The loop ends at the first refusal, or at `more` false, in which
  // case the check below fails because Io is still there.
  EngineError::Variant stopped = EngineError::Io;
  for (int round = 0; round < 500 && stopped == EngineError::Io; ++round) {
    auto step = b_.run(a_.scope, cloud_command("apply"));
    if (!step) stopped = step.error().variant;
    if (step && !step->find("more")->as_bool()) break;
  }
  EXPECT_EQ(stopped, EngineError::ObjectTooLarge) << "the first receipt finds no room";
  // Records may have been applied before the stop, but no receipt was squeezed in beyond the
  // limit.
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox WHERE key_id<>'k'")), 0u);
  empty(b_);
  apply_all(b_);
  EXPECT_EQ(log_ids(b_), log_ids(a_));
  // The walk's cursor passed the delta whose receipt found no room: it is
  // looked at again once the cursor starts over, by a later "apply".
  apply_all(b_);
  EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_outbox")), made.size()) << "one receipt per delta";
}

// The slices of entry `sequence`, named `id`, of `bytes` bytes from `offset` on, at most `limit`.
std::vector<Fragment> slices(const std::string& id, std::uint64_t sequence, std::uint64_t bytes,
                             std::uint64_t offset = 0, std::size_t limit = 16) {
  std::vector<Fragment> out;
  // 40000 bytes give a slice of 32768 at offset 0 and one of 7232 at 32768. Each is filled with
  // its own index, so a slice taken for another would have other bytes. `limit` can end the list
  // before the entry is complete.
  for (; offset < bytes && out.size() < limit; offset += kPieceBytes) {
    const std::vector<std::uint8_t> piece(std::min<std::uint64_t>(bytes - offset, kPieceBytes),
                                          static_cast<std::uint8_t>(offset / kPieceBytes));
    out.push_back({sequence, id, bytes, offset, core::text::encode_base64(piece)});
  }
  return out;
}

// The order of both lists is kept, and the tests depend on it: it decides which of two faults is
// met first.
std::vector<Fragment> joined(std::vector<Fragment> first, const std::vector<Fragment>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Each fragment is checked, placed and taken before the next one is looked
// at: the first fault in the delta's order decides the answer.
TEST_F(CloudTransferTest, FragmentsAreTakenOneAfterAnother) {
  record_on_a("Logged");
  prepare_all();
  // A complete sync first, so that B's log has an entry for the case in which a delta repeats it
  // with a different size.
  sync_all();
  auto logged = sql::query_row<std::uint64_t, std::string, std::uint64_t>(
      b_.store->db, sql::Sql("SELECT sequence,id,bytes FROM direct_log ORDER BY sequence LIMIT 1"), {});
  ASSERT_TRUE(logged);
  const auto& [logged_sequence, logged_id, logged_bytes] = *logged;

  int made = 0;
  // A fresh entry id, so that no two cases share a stored record.
  const auto entry_id = [&made] { return core::text::sha256_hex(std::to_string(++made)); };
  const auto entry = [&](std::uint64_t sequence, std::uint64_t bytes, std::uint64_t offset = 0,
                         std::size_t limit = 16) { return slices(entry_id(), sequence, bytes, offset, limit); };
  // Alters the first fragment only, and before lists are joined, so a case carries its fault at a
  // known place.
  const auto with = [](std::vector<Fragment> parts, const auto& change) {
    change(parts.front());
    return parts;
  };
  const auto not_hex = [&](std::uint64_t sequence) {
    return with(entry(sequence, 100), [](Fragment& f) { f.id = "not-hex"; });
  };
  // `from` and `to` are what the delta claims, given apart from the fragments, so that a case can
  // make the two disagree.
  struct Case {
    std::string name;
    std::vector<Fragment> parts;
    CloudPosition from;
    CloudPosition to;
    std::optional<EngineError::Variant> expected;  // none: received
  };
  // Most order cases pair two faults with different codes, so the answer shows which was met
  // first. With `from` {5, 0}, entry 3 followed by a bad id gives AuthenticationFailed, the
  // reverse InvalidConfig. Among the runs, the resumed entry starts at 32768 as `from` says and is
  // taken, while the same slice after {7, 0} leaves a gap. The slice that is too long decodes to
  // 7233 bytes where 40000 - 32768 = 7232 are left.
  std::vector<Case> cases = {
      // The order of faults.
      {"out of order, then an id that is not hex", joined(entry(3, 100), not_hex(6)), {5, 0}, {6, 100},
       EngineError::AuthenticationFailed},
      {"an id that is not hex, then out of order", joined(not_hex(5), entry(3, 100)), {5, 0}, {3, 100},
       EngineError::InvalidConfig},
      {"undecodable data, then an id that is not hex",
       joined(with(entry(5, 100), [](Fragment& f) { f.data = "!!!!"; }), not_hex(6)), {5, 0}, {6, 100},
       EngineError::AuthenticationFailed},
      {"data of another length, then sequence 0",
       joined(with(entry(5, 100), [](Fragment& f) { f.bytes = 101; }), entry(0, 100)), {5, 0}, {0, 100},
       EngineError::AuthenticationFailed},
      {"a logged entry of another size, then an id that is not hex",
       joined(slices(logged_id, logged_sequence, logged_bytes + 1), not_hex(logged_sequence + 1)),
       {logged_sequence, 0}, {logged_sequence + 1, 100}, EngineError::AuthenticationFailed},
      {"a sound fragment, then an id that is not hex", joined(entry(5, 100), not_hex(6)), {5, 0}, {6, 100},
       EngineError::InvalidConfig},
      // Runs from `from` to `to`.
      {"sixteen slices", entry(7, 16 * kPieceBytes), {7, 0}, {7, 16 * kPieceBytes}, std::nullopt},
      {"two entries", joined(entry(3, 40000), entry(4, 100)), {3, 0}, {4, 100}, std::nullopt},
      {"resumed inside an entry", entry(7, 40000, kPieceBytes), {7, kPieceBytes}, {7, 40000}, std::nullopt},
      {"one byte short of the end", entry(7, 100), {7, 0}, {7, 101}, EngineError::AuthenticationFailed},
      {"a gap", entry(7, 40000, kPieceBytes), {7, 0}, {7, 40000}, EngineError::AuthenticationFailed},
      {"a later entry mid-way", entry(8, 40000, kPieceBytes), {7, 0}, {8, 40000}, EngineError::AuthenticationFailed},
      {"an earlier entry", entry(7, 100), {8, 0}, {7, 100}, EngineError::AuthenticationFailed},
      {"a slice one byte long",
       with(entry(7, 40000, kPieceBytes),
            [](Fragment& f) { f.data = core::text::encode_base64(std::vector<std::uint8_t>(7233, 1)); }),
       {7, kPieceBytes}, {7, 40001}, EngineError::AuthenticationFailed},
      // A fragment's own bounds.
      {"offset 100", with(entry(7, 200), [](Fragment& f) { f.offset = 100; }), {7, 100}, {7, 200},
       EngineError::InvalidConfig},
      {"upper-case id", with(entry(7, 100), [](Fragment& f) { f.id = std::string(64, 'F'); }), {7, 0}, {7, 100},
       EngineError::InvalidConfig},
      {"sequence 0", entry(0, 100), {0, 0}, {0, 100}, EngineError::InvalidConfig},
      {"entry over the limit",
       with(entry(7, 100), [&](Fragment& f) { f.bytes = 2 * b_.store->config.max_object_bytes + 65537; }), {7, 0},
       {7, 100}, EngineError::InvalidConfig},
      {"data of 43693 characters", with(entry(7, 100), [](Fragment& f) { f.data = std::string(43693, 'A'); }),
       {7, 0}, {7, 100}, EngineError::InvalidConfig},
  };

  const Link forth = link_of(a_, key_id_);
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Delta delta{1, test_support::uuid_of(kIntegration), forth.offer.key_id, forth.offer.sender,
                forth.offer.recipient, c.from, c.to, c.parts};
    // The deltas are properly sealed by A whatever they contain, so B can open them and the
    // refusals come from the fragments themselves.
    auto built = build_object(*a_.store, forth.offer, CloudChannel::Delta, delta, c.from, c.to, {});
    ASSERT_TRUE(built) << c.name << ": " << built.error().detail;
    // Ids are kept in the order of the cases, as the second loop pairs them by index.
    ids.push_back(built->object.object_id);
  }
  upload(a_);
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    // Measured anew for each case, because the accepted ones in between add rows to both tables.
    const std::uint64_t seen = count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_seen"));
    const std::uint64_t records = count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records"));
    auto finished = deliver(b_, ids[n]);
    if (!c.expected) {
      EXPECT_TRUE(finished) << c.name << ": " << finished.error().detail;
      continue;
    }
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error().variant, *c.expected) << c.name << ": " << finished.error().detail;
    EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_seen")), seen) << c.name;
    // This holds for the case of a sound fragment before a bad one as well: the first is taken,
    // then undone with the rest of the delta.
    EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_records")), records) << c.name << ": nothing filed";
    EXPECT_EQ(count(b_, sql::Sql("SELECT COUNT(*) FROM cloud_incoming WHERE id=?1"), {ids[n]}), 1u)
        << c.name << ": kept staged";
  }
}

// A third device is approved by A but has no link. Lists answer it with nothing, while commands
// that name B's object or need a link are refused.
TEST_F(CloudTransferTest, AnotherPeerNeverSeesTheLinksObjects) {
  record_on_a("Only for B");
  prepare_all();
  Device c{"transfer-c", "2c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"};
  test_support::approve_peer(*a_.store, c.scope);
  const std::string delta = listed_ids(ok(a_, b_.scope, cloud_command("outgoing"))).front();
  const std::string object = R"("object_id":)" + in_quotes(delta);
  EXPECT_EQ(written(ok(a_, c.scope, cloud_command("outgoing"))), R"({"objects":[],"result":"objects"})");
  // C gives the id of an object that does exist. The same commands succeed for B, so the peer
  // makes the difference and not the object.
  EXPECT_EQ(refused(a_, c.scope, cloud_command("read", object + R"(,"offset":0)")), EngineError::AuthenticationFailed);
  EXPECT_EQ(refused(a_, c.scope, cloud_command("uploaded", object)), EngineError::AuthenticationFailed);
  EXPECT_EQ(refused(a_, c.scope, cloud_command("collect", object)), EngineError::AuthenticationFailed);
  EXPECT_EQ(refused(a_, c.scope, cloud_command("prepare")), EngineError::AuthenticationFailed);
  EXPECT_EQ(*ok(a_, c.scope, cloud_command("status")).find("pending_objects")->to_u64(), 0u);
  EXPECT_EQ(written(ok(a_, c.scope, cloud_command("garbage_list", R"("limit":32)"))),
            R"({"next":null,"objects":[],"result":"garbage"})");
}

}  // namespace
}  // namespace zelvan::cloud_sync
