// A note shared with its audio between two accounts' notebooks through the
// engine's commands alone, each notebook driven as its user interface drives
// it and the steps carried between them unchanged.
#include <gtest/gtest.h>

#include "command/decode.h"
#include "command/dispatch.h"
#include "json/write.h"
#include "sharing/testing/share_fixture.h"

namespace zelvan::shared_media {
namespace {

using core::json::Value;

// A command object: its action word and members.
Value json_step(std::string_view action, std::initializer_list<std::pair<std::string_view, Value>> members) {
  // The action is set first, and the members follow in the order listed.
  Value out = Value::object();
  out.set("action", action);
  for (const auto& [name, value] : members) out.set(name, value);
  return out;
}

// A member of a reply; null, 0 or the empty text when a failed step left none.
Value member(const Value& reply, const char* key) {
  const Value* found = reply.find(key);
  return found != nullptr ? *found : Value();
}
// Because a failed step reads as 0, the transfer loops below also test HasFailure(); without that,
// a count stuck at 0 would keep them running.
std::uint64_t number(const Value& reply, const char* key) { return member(reply, key).to_u64().value_or(0); }
std::string result(const Value& reply) {
  const Value found = member(reply, "result");
  return found.is_string() ? found.as_string() : "";
}

// One notebook driven by engine commands alone, as a user interface drives
// it: signed in to its own account on its own device.
class CommandedNotebook {
 public:
  CommandedNotebook(const char* name, std::string_view account, std::string_view device)
      : folder_(name), store_(test_support::open_notebook(folder_.path())) {
    // The account and device ids come from the arguments, but the endpoint id is asked of the
    // notebook itself, so peer_ names the endpoint this store really has. The session is a copy of
    // the peer with the sign-in members added.
    Value peer = Value::object();
    peer.set("account_id", account);
    peer.set("device_id", device);
    peer.set("endpoint_id", member(ok(family("peers", R"({"op":"identity"})")), "endpoint_id"));
    peer_ = peer;
    Value session = peer;
    session.set("url", "https://accounts.example/v1");
    session.set("certificate", "-----BEGIN CERTIFICATE-----");
    session.set("token", std::string(40, 't'));
    Value save = Value::object();
    save.set("action", "save");
    save.set("session", std::move(session));
    ok(family("account_session", text(save)));
  }

  static std::string text(const Value& value) { return *core::json::write(value); }
  static std::string family(std::string_view op, const std::string& command) {
    // The command is pasted in as it stands, without quoting, so it must already be complete JSON
    // text.
    return R"({"op":")" + std::string(op) + R"(","command":)" + command + "}";
  }
  JsonResult run(const std::string& command) {
    // Commands enter as text and pass through the decoder, so a step with a wrong member fails
    // here and not inside the engine. A decoding failure is reported and returned as an error,
    // which lets the caller finish.
    auto decoded = decode_command(command);
    EXPECT_TRUE(decoded) << command;
    if (!decoded) return engine_failure(EngineError::Json, "undecoded");
    return dispatch_command(*store_, std::move(*decoded));
  }
  Value ok(const std::string& command) {
    auto answer = run(command);
    // The message is cut to 300 characters because an append command carries its audio: 40,000
    // bytes become 53,336 characters of base64.
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail) << " <- " << command.substr(0, 300);
    return answer ? *answer : Value();
  }
  // One shared transfer step asked by `from` of this notebook: its reply.
  Value shared(const CommandedNotebook& from, const Value& scope, const Value& step) {
    // Wraps the step twice: the "shared" action adds the scope, and the "direct" command adds the
    // asking notebook as peer. It runs on this notebook's store, so `from` supplies only its
    // identity. A missing reply comes back as null.
    Value command = Value::object();
    command.set("action", "shared");
    command.set("scope", scope);
    command.set("command", step);
    Value direct = Value::object();
    direct.set("op", "direct");
    direct.set("peer", from.peer_);
    direct.set("command", std::move(command));
    const Value answer = ok(text(direct));
    const Value* reply = answer.is_object() ? answer.find("reply") : nullptr;
    return reply != nullptr ? *reply : Value();
  }
  const Value& peer() const { return peer_; }

 private:
  // Declared before store_, so the folder exists when the store opens and is removed only after
  // the store has closed.
  test_support::TempFolder folder_;
  std::unique_ptr<NotebookStore> store_;
  Value peer_;
};

// The test acts as the carrier: it takes each reply from one notebook and hands it to the other,
// first for the snapshot, then for the media list, then for the audio. It ends by reading the
// audio from the recipient alone.
TEST(SharedMediaThroughCommands, ARecordedNoteReachesAnotherAccountWithItsAudioByteForByte) {
  const std::string owner_account = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  const std::string recipient_account = std::string(test_support::kRecipientAccount);
  CommandedNotebook owner("commanded-owner", owner_account, "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a");
  CommandedNotebook recipient("commanded-recipient", recipient_account, test_support::kRecipientDevice);

  // The owner records three pieces, each longer than one slice.
  const std::string recording =
      member(member(owner.ok(R"({"op":"create","title":"Call","now_ms":1000})"), "capture"), "recording_id").as_string();
  std::vector<std::string> pieces;
  std::uint64_t start_ns = 0;
  for (std::uint64_t k = 0; k < 3; ++k) {
    // Lengths of 40,000, 40,002 and 40,004 bytes and a different pattern for each make swapped or
    // cut pieces show up in the final comparison. The lengths stay even because a sample takes two
    // bytes.
    pieces.push_back(test_support::pcm_pattern(40'000 + 2 * k, static_cast<std::uint8_t>(k + 1)));
    owner.ok(R"({"op":"append","id":")" + recording + R"(","sequence":)" + std::to_string(k) + R"(,"start_ns":)" +
             std::to_string(start_ns) + R"(,"pcm_base64":")" +
             core::text::encode_base64(test_support::bytes_view(pieces.back())) + R"("})");
    // The first piece has 40,000 / 2 = 20,000 samples of 62,500 ns, so the second starts at
    // 1,250,000,000 ns. With 20,001 samples in the second, the third starts at 2,500,062,500 ns.
    start_ns += pieces.back().size() / 2 * 62'500;  // 16 kHz samples of two bytes
  }
  owner.ok(R"({"op":"finish","id":")" + recording + R"("})");
  // A share names the document, not the recording, so the document id is looked up from the
  // recording id.
  const std::string note = member(member(owner.ok(R"({"op":"documents","command":{"op":"for_recording",)"
                                                  R"("recording_id":")" + recording + R"("}})"),
                                         "document"),
                                  "id")
                               .as_string();

  // Both accounts record the share.
  const std::string share(test_support::kMediaShare);
  owner.ok(CommandedNotebook::family(
      "sharing", CommandedNotebook::text(json_step("authorize", {{"include_media", true},
                                                            {"share_id", share},
                                                            {"resource_kind", "note"},
                                                            {"resource_id", note},
                                                            {"recipient_email", "ana@example.test"}}))));
  recipient.ok(CommandedNotebook::family(
      "sharing", CommandedNotebook::text(json_step("accept", {{"include_media", true},
                                                         {"share_id", share},
                                                         {"owner_account", owner_account},
                                                         {"resource_kind", "note"},
                                                         {"resource_id", note},
                                                         {"generation", 1}}))));
  // One scope goes with every transfer step in both directions. It repeats the share id, resource
  // and generation given to "accept", and takes the devices and endpoints from the two notebooks'
  // own peers.
  Value scope = Value::object();
  scope.set("include_media", true);
  scope.set("recipient_email", "ana@example.test");
  scope.set("share_id", share);
  scope.set("owner_account", owner_account);
  scope.set("recipient_account", recipient_account);
  scope.set("resource_kind", "note");
  scope.set("resource_id", note);
  scope.set("generation", 1);
  scope.set("owner_device", member(owner.peer(), "device_id"));
  scope.set("owner_endpoint", member(owner.peer(), "endpoint_id"));
  scope.set("recipient_device", member(recipient.peer(), "device_id"));
  scope.set("recipient_endpoint", member(recipient.peer(), "endpoint_id"));
  // Each helper runs the step in the notebook it is named after, with the other one as the asking
  // peer.
  const auto at_owner = [&](const Value& s) { return owner.shared(recipient, scope, s); };
  const auto at_recipient = [&](const Value& s) { return recipient.shared(owner, scope, s); };

  // The owner's snapshot, part by part.
  const Value offered = at_owner(json_step("snapshot", {}));
  // Failures inside ok() do not stop the test, so it stops here if any earlier step went wrong.
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::uint64_t version = number(offered, "version");
  const std::uint64_t bytes = number(offered, "bytes");
  // The answer says how many bytes the recipient already holds, and the loop goes on from that
  // count instead of assuming 0.
  std::uint64_t held = number(at_recipient(json_step("begin", {{"version", version}, {"bytes", bytes},
                                                          {"digest", member(offered, "digest")}})),
                              "bytes");
  while (held < bytes && !::testing::Test::HasFailure()) {
    // `held` is a byte offset and the step wants a part index, hence the division. The two agree
    // as long as `held` stands on a multiple of kPartBytes, so each part but the last must arrive
    // full.
    const Value part = at_owner(json_step("part", {{"version", version}, {"part", held / sharing::kPartBytes}}));
    // The position moves by the recipient's own count, not by the size of the part sent.
    held = number(at_recipient(json_step("receive", {{"version", version}, {"offset", held}, {"data", member(part, "data")}})),
                  "bytes");
  }
  EXPECT_EQ(result(at_recipient(json_step("finish", {{"version", version}}))), "applied");

  // The inventory, registered page by page, then every entry's content.
  std::vector<Value> entries;
  // Paging starts after 0 and follows the "next" of each page; a null or absent "next" ends it.
  for (Value after = Value(0); !after.is_null() && !::testing::Test::HasFailure();) {
    const Value page = at_owner(json_step("media_inventory", {{"version", version}, {"after", after}}));
    // Must stop the test, since the loop over the entries dereferences this member.
    ASSERT_NE(page.find("media"), nullptr);
    at_recipient(json_step("media_register", {{"version", version}, {"media", member(page, "media")}}));
    for (const Value& entry : page.find("media")->as_array()) entries.push_back(entry);
    after = member(page, "next");
  }
  // One entry is expected for each appended piece. The fatal check also protects pieces[k] further
  // down, which is indexed by entry number.
  ASSERT_EQ(entries.size(), pieces.size());
  at_recipient(json_step("media_prune", {{"version", version}}));
  for (const Value& entry : entries) {
    const Value id = member(entry, "id");
    // `held` is used again for each entry and starts from the recipient's answer, as it did for
    // the snapshot.
    held = number(at_recipient(json_step("media_begin", {{"version", version}, {"id", id}})), "bytes");
    while (held < number(entry, "bytes") && !::testing::Test::HasFailure()) {
      // Audio is cut by kSliceBytes, not by the kPartBytes of the snapshot; mixing them up would
      // ask for the wrong slice.
      const Value slice =
          at_owner(json_step("media_part", {{"version", version}, {"id", id}, {"part", held / kSliceBytes}}));
      held = number(at_recipient(json_step("media_receive", {{"version", version}, {"id", id}, {"offset", held},
                                                          {"data", member(slice, "data")}})),
                    "bytes");
    }
    EXPECT_EQ(result(at_recipient(json_step("media_finish", {{"version", version}, {"id", id}}))), "applied");
  }

  // The recipient reads each piece of the recording back through its copy.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The entries must come in the order of recording, or comparing entry k with piece k would
    // mean nothing.
    EXPECT_EQ(number(entries[k], "sequence"), k);
    std::string read;
    for (std::uint64_t part = 0;; ++part) {
      // Sent straight to the recipient with no peer involved, so the data must come from its own
      // store.
      const Value slice = recipient.ok(CommandedNotebook::family(
          "sharing", CommandedNotebook::text(json_step("media_read", {{"share_id", share},
                                                                 {"document_id", note},
                                                                 {"id", member(entries[k], "id")},
                                                                 {"part", part},
                                                                 {"expected_version", version}}))));
      ASSERT_NE(slice.find("data"), nullptr);
      read += test_support::as_string(*core::text::decode_base64_secure(slice.find("data")->as_string()));
      // Only an explicit false continues the loop; true or a missing "eof" ends it, so an
      // incomplete reply cannot make it run on.
      if (member(slice, "eof") != Value(false)) break;
    }
    EXPECT_EQ(read, pieces[k]) << k;
  }
}

}  // namespace
}  // namespace zelvan::shared_media
