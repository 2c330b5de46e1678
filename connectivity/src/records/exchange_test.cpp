// Coroutine bodies here hold no lambda, no structured binding and no
// braced list, for GCC 12.
#include "records/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "direct_records/revision_info.h"
#include "json/testing/json_text.h"
#include "lib/clock_wait.h"
#include "lib/peer_frames.h"
#include "lib/peer_test_support.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "records/cloud_control.h"
#include "testing/wait.h"
#include "text/base64.h"

namespace quadrel::records {

// What the scripted sides hand back to the test. (Not file-local: they
// live in coroutines' frames.)
struct ServedOutcome {
  // How the serving loop ended, kept next to the counters of its context, which is gone once the
  // coroutine returns.
  Outcome outcome;
  ExchangeProgress progress;
};
// The cloud control flag around a single request, with whether that request got a usable answer.
struct RequestOutcome {
  bool flag_before = false;
  bool flag_after = false;
  bool answered = false;
};

namespace {

using namespace std::chrono_literals;
namespace actions = core::direct_records::actions;
namespace cloud_actions = core::cloud_sync::cloud_actions;
namespace cloud_results = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudCommand;
using core::cloud_sync::CloudControlAck;
using core::cloud_sync::CloudControlOffer;
using core::cloud_sync::CloudIntegration;
using core::cloud_sync::CloudProvider;
using core::cloud_sync::CloudReply;
using core::direct_records::RecordCommand;
using core::direct_records::RevisionInfo;
using core::json::Value;

constexpr std::uint32_t kSyncAllowed = 1U << 8;
constexpr const char* kAccount = "account-1";
constexpr const char* kLeftDevice = "device-left";
constexpr const char* kRightDevice = "device-right";

// ---- A host that keeps records in memory ------------------------------------------

struct HeldRecord {
  // `info.bytes` is the size listed to the peer and need not equal the content's length; the test
  // of very large records lists sizes with no content behind them.
  RevisionInfo info;
  std::string content;
};

// The bytes repeat every 23 characters, which does not divide a part: 32768 leaves 16 over, so
// neighbouring parts differ and a repeated or swapped one shows. Starting at 'k' (107) the values
// run up to 129, beyond plain text.
std::string record_content(std::size_t size, char first) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(first + static_cast<char>(i % 23));
  return content;
}

Value result_value(std::string_view result) {
  Value out = Value::object();
  out.append("result", Value(result));
  return out;
}

Value step_reply(bool more) {
  Value out = result_value("step");
  out.append("more", Value(more));
  return out;
}

Value offset_reply(std::uint64_t bytes) {
  Value out = result_value("offset");
  out.append("bytes", Value(bytes));
  return out;
}

// Cloud answers travel inside a record reply whose result is "cloud", the word `is_cloud_reply`
// looks for.
Value cloud_record_reply(const CloudReply& reply) {
  Value out = result_value("cloud");
  out.append("reply", core::cloud_sync::cloud_reply_to_value(reply));
  return out;
}

// The fill must be a hex digit for the id to parse: '7' gives
// 77777777-7777-7777-7777-777777777777, with dashes at 8, 13, 18 and 23.
std::string integration_id(char fill) {
  std::string id(36, fill);
  for (const std::size_t dash : {8, 13, 18, 23}) id[dash] = '-';
  return id;
}

// Two integrations with one fill but different grants share an id and yet disagree, which is how
// the merge test makes a conflict.
CloudIntegration test_integration(char fill, char grant = 'a') {
  return CloudIntegration{integration_id(fill), CloudProvider::OneDrive, integration_id(grant), true};
}

// The engine's side of every record command the exchange sends, checked by
// the engine's own reader.
class FakeRecordHost {
 public:
  // The scopes are this device's and its peer's, as seen from here; the two hosts of a test hold
  // them mirrored.
  FakeRecordHost(PeerScope own_scope, PeerScope peer_scope) : own(std::move(own_scope)), peer(std::move(peer_scope)) {}

  PeerScope own;
  PeerScope peer;
  std::vector<HeldRecord> log;                  // this device's records, served to the peer
  // Moved by "advance" alone, so it shows which records were carried through to the end.
  std::uint64_t cursor = 0;                     // how far this device pulled from the peer
  // A test can fill an entry beforehand to stand for a pull that was broken off.
  std::map<std::string, std::string> received;  // bytes held of the records being pulled
  std::vector<HeldRecord> committed;            // advanced records, in order
  std::vector<std::string> actions;             // every command's action ("cloud:" and the cloud action)
  // Part numbers in the order served, over all records together, without the record's id.
  std::vector<std::uint64_t> parts_served;
  std::uint32_t project_more = 0;  // "more" answers due to "project" once a record is committed
  // Answers in place of the host when it gives an answer.
  std::function<std::optional<HostReply>(const RecordCommand&)> fault;

  // Grows when an offer is accepted, so that this device can then offer the same integration back.
  std::vector<CloudIntegration> integrations;
  std::vector<CloudControlOffer> accepted;
  std::vector<CloudControlAck> confirmed;
  // Makes every cloud command fail with "storage", which the exchange takes as the host declining
  // rather than as an error.
  bool cloud_storage_failure = false;
  std::function<void(CloudControlOffer&)> offer_fault;  // alters each offer this host writes

  // Each command is decoded, noted in `actions`, shown to `fault` and only then answered. Noting
  // comes before the fault, so a command with a scripted answer is still counted.
  HostReply answer(const Value& value) {
    // The engine's reader decides what is a valid command. One it cannot read fails the test here,
    // even if the exchange itself would cope with the refusal.
    auto command = core::direct_records::decode_record_command(value);
    if (!command) {
      ADD_FAILURE() << "the host cannot read " << core::json::testing::written(value);
      return refuse(FailureKind::Storage);
    }
    // The name is found by the position of the command's type in its variant, so no second list of
    // names has to be kept in step.
    actions.push_back(std::string(core::direct_records::kRecordActions[command->index()]));
    if (const auto* cloud = std::get_if<actions::Cloud>(&*command)) {
      actions.back() += ":";
      actions.back() += core::cloud_sync::kCloudActions[cloud->command.index()];
    }
    if (fault) {
      // A fault that gives none lets the command through to the normal answer, so a test can alter
      // one command and leave the rest working.
      if (auto faulty = fault(*command)) return std::move(*faulty);
    }
    // The command's type picks the `respond` overload. A new record command without one does not
    // compile, so it cannot go unanswered unnoticed.
    return std::visit([this](auto& c) { return respond(c); }, *command);
  }

  // Gives the same ids and key on every call for one integration. A test can therefore compute the
  // key id of an offer the host will make and build a matching acknowledgement itself.
  CloudControlOffer make_offer(const CloudIntegration& integration) const {
    CloudControlOffer offer;
    offer.integration = integration;
    offer.sender = own;
    offer.recipient = peer;
    offer.key_id = *core::domain::parse_uuid(integration.id);
    // Changing the last byte keeps the key id apart from the integration id, so mixing up the two
    // is noticed. For an id of fours 0x44 becomes 0x1e.
    offer.key_id[15] ^= 0x5a;
    // 32 bytes encode to 44 characters ending in one "=", the form the offer check accepts.
    const std::vector<std::uint8_t> key(32, 0x11);
    offer.key = core::text::encode_base64(key);
    // The two namespaces must differ and be lower-case; the offer test alters each of these rules
    // in turn.
    offer.data_namespace = std::string(64, '1');
    offer.receipt_namespace = std::string(64, '2');
    // The credential repeats the integration's grant and provider; a grant of another id is
    // refused by the offer check.
    offer.credential.grant_id = integration.grant_id;
    offer.credential.provider = integration.provider;
    offer.credential.registration_id = "registration";
    offer.credential.credential_version = 1;
    offer.credential.refresh_token = "refresh-token";
    // Runs last, so it can change any field set above.
    if (offer_fault) offer_fault(offer);
    return offer;
  }

 private:
  // The exchange sends neither this command nor the next; the failure would make a test that
  // expects success notice one.
  HostReply respond(actions::Shared&) { return refuse(FailureKind::Storage); }
  HostReply respond(actions::ChangeHint&) { return refuse(FailureKind::Storage); }
  HostReply respond(actions::Flush&) { return step_reply(false); }
  HostReply respond(actions::Project&) {
    // Before the first commit the answer is "done", so the opening settle is not lengthened by the
    // "more" answers meant for the time after a record.
    if (committed.empty() || project_more == 0) return step_reply(false);
    --project_more;
    return step_reply(true);
  }
  HostReply respond(actions::Cursor&) {
    Value out = result_value("cursor");
    out.append("sequence", Value(cursor));
    return out;
  }
  HostReply respond(actions::Inventory& inventory) {
    std::vector<RevisionInfo> page;
    for (const HeldRecord& record : log) {
      // Sends up to 32 records in the order of `log`, without sorting or checking them. Tests use
      // this to list a repeated sequence or an empty record to the puller.
      if (record.info.sequence > inventory.after && page.size() < 32) page.push_back(record.info);
    }
    Value out = result_value("inventory");
    out.append("revisions", core::direct_records::revision_infos_to_value(page));
    return out;
  }
  HostReply respond(actions::Part& part) {
    parts_served.push_back(part.part);
    for (const HeldRecord& record : log) {
      if (record.info.id != part.id) continue;
      const std::size_t from = static_cast<std::size_t>(part.part * kPartBytes);
      // `substr` throws when it starts beyond the end, so the start is held at the content's
      // length; a part past the end is then an empty text.
      const std::string piece = record.content.substr(std::min(from, record.content.size()), kPartBytes);
      const std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
      Value out = result_value("part");
      out.append("data", Value(core::text::encode_base64(bytes)));
      return out;
    }
    // An unknown record gets an answer of the wrong kind, which the puller refuses as "protocol".
    return result_value("ack");
  }
  // Looking up an unknown id creates an empty entry, so a new record starts at offset 0 and a
  // prepared one at the bytes it already has.
  HostReply respond(actions::Begin& begin) { return offset_reply(received[begin.id].size()); }
  HostReply respond(actions::Receive& receive) {
    std::string& held = received[receive.id];
    const auto bytes = core::text::decode_base64(receive.data);
    // Bytes are taken only when they decode and continue exactly where the held ones end.
    // Otherwise the unchanged total goes back and the exchange sees that it does not fit.
    if (bytes && receive.offset == held.size()) held.append(bytes->begin(), bytes->end());
    return offset_reply(held.size());
  }
  HostReply respond(actions::Finish& finish) {
    Value out = result_value("stored");
    // The host's own numbering starts at 1000, far from the peer's sequences, so a pull would fail
    // here if the exchange compared them.
    const RevisionInfo stored{1000 + committed.size(), finish.id, received[finish.id].size()};
    out.append("revision", core::direct_records::revision_info_to_value(stored));
    return out;
  }
  HostReply respond(actions::Advance& advance) {
    cursor = advance.sequence;
    // The held bytes are copied into `committed` before the entry is erased; the size is that of
    // the bytes, not the one the peer listed.
    committed.push_back(HeldRecord{RevisionInfo{advance.sequence, advance.id, received[advance.id].size()},
                                   received[advance.id]});
    received.erase(advance.id);
    return result_value("ack");
  }
  HostReply respond(actions::Cloud& cloud) {
    if (cloud_storage_failure) return refuse(FailureKind::Storage);
    return std::visit([this](auto& c) { return respond_cloud(c); }, cloud.command);
  }
  HostReply respond_cloud(cloud_actions::ControlList&) {
    return cloud_record_reply(CloudReply(cloud_results::Integrations{integrations}));
  }
  HostReply respond_cloud(cloud_actions::ControlOffer& offer) {
    for (const CloudIntegration& integration : integrations) {
      // The command carries a parsed id and the integration a text, so the text is parsed for the
      // comparison; one that does not parse equals no id.
      if (core::domain::parse_uuid(integration.id) != offer.integration_id) continue;
      return cloud_record_reply(CloudReply(cloud_results::Offer{make_offer(integration)}));
    }
    // An integration this device does not hold is declined, not treated as a broken command.
    return refuse(FailureKind::Storage);
  }
  HostReply respond_cloud(cloud_actions::ControlAccept& accept) {
    accepted.push_back(accept.offer);
    // The accepted integration is this device's now.
    if (std::find(integrations.begin(), integrations.end(), accept.offer.integration) == integrations.end()) {
      integrations.push_back(accept.offer.integration);
    }
    // The acknowledgement names both the integration and the key of the accepted offer, since the
    // answer check compares both.
    CloudControlAck ack;
    ack.integration_id = *core::domain::parse_uuid(accept.offer.integration.id);
    ack.key_id = accept.offer.key_id;
    return cloud_record_reply(CloudReply(cloud_results::ControlAck{ack}));
  }
  HostReply respond_cloud(cloud_actions::ControlConfirm& confirm) {
    confirmed.push_back(confirm.ack);
    // A confirm is answered by a plain `Ack`, an accept by a `ControlAck`; the two are not
    // interchangeable in the answer check.
    return cloud_record_reply(CloudReply(cloud_results::Ack{}));
  }
  // Overload resolution prefers the functions above for their exact types, so only the other cloud
  // commands land here.
  template <class Other>
  HostReply respond_cloud(Other&) {
    return refuse(FailureKind::Storage);
  }
};

// Host and command are taken by value: they live in the coroutine's frame and stay valid until it
// finishes, however long the caller waits to start it.
asio::awaitable<HostReply> fake_host_answer(std::shared_ptr<FakeRecordHost> host, Value command) {
  co_return host->answer(command);
}

RecordHost record_host(std::shared_ptr<FakeRecordHost> host) {
  // The lambda is no coroutine itself. It only calls one and hands it copies, so nothing refers to
  // the lambda's captures after it returns.
  return [host](const Value& command) { return fake_host_answer(host, command); };
}

// A host that never answers within the test.
asio::awaitable<HostReply> stalled_host_answer(std::shared_ptr<std::atomic<bool>> asked, Value) {
  // Set before the long sleep, so the test can wait until the host is really at work and end the
  // session in that moment.
  asked->store(true);
  co_await lib::sleep_one_slice(30000);
  co_return result_value("ack");
}

// The host's answer once the closing settle's first "project" (after the
// cloud list) finds the session ended, at most about ten seconds later;
// every other answer at once.
asio::awaitable<HostReply> answer_after_session_end(std::shared_ptr<FakeRecordHost> host,
                                                   std::shared_ptr<lib::PeerSession> session, Value command) {
  // The cloud list is the mark that the opening settle is past: its "project" calls come before
  // the list and are answered without a delay.
  const bool listed = std::find(host->actions.begin(), host->actions.end(), "cloud:control_list") != host->actions.end();
  const Value* action = command.find("action");
  if (listed && action != nullptr && action->as_string() == "project") {
    // The limit lets a test whose session never ends fail instead of hang. Later "project" calls
    // find the session already ended and skip the wait.
    for (int slice = 0; slice < 400 && !lib::peer_session_ended(*session); ++slice) co_await lib::sleep_one_slice();
  }
  co_return host->answer(command);
}

// ---- Scripted peers --------------------------------------------------------------

asio::awaitable<std::vector<Message>> send_each_and_collect(std::shared_ptr<lib::PeerSession> session,
                                                            std::vector<Message> requests) {
  // Its length tells a test how far the script got, since collecting stops at the first message
  // that is left without an answer.
  std::vector<Message> answers;
  for (Message& request : requests) {
    const bool answered = !std::holds_alternative<messages::Turn>(request);
    const Outcome sent = co_await records::send_message(session, request);
    // After a failed send, or a `Turn`, the next message is sent without waiting; only a missing
    // answer ends the script early.
    if (!sent || !answered) continue;
    // Bounded, because the serving side sends nothing for a message it refuses.
    auto answer = co_await records::recv_message(session, 5000ms);
    if (!answer) break;
    answers.push_back(std::move(*answer));
  }
  co_return answers;
}

// Whatever request arrives is answered with the prepared message, so the asking side can be shown
// answers that no real peer would send.
asio::awaitable<Outcome> answer_once(std::shared_ptr<lib::PeerSession> session, Message answer) {
  auto request = co_await records::recv_message(session);
  if (!request) co_return refuse(request.error());
  co_return co_await records::send_message(session, answer);
}

asio::awaitable<ServedOutcome> serve_in_context(std::shared_ptr<lib::PeerSession> session, RecordHost host,
                                                bool is_final) {
  // The context must live in this frame while `serve_records` holds a reference to it; the other
  // helpers of this kind do the same.
  ExchangeContext context(session, std::move(host));
  ServedOutcome out;
  out.outcome = co_await serve_records(context, is_final);
  // As the exchange does: a failure ends the session.
  if (!out.outcome) lib::end_session(*session, lib::kEndedUnauthorized);
  // Copied out after serving, on failure as well.
  out.progress = context.progress;
  co_return out;
}

asio::awaitable<RequestOutcome> request_in_context(std::shared_ptr<lib::PeerSession> session, bool flag,
                                                   Message request) {
  // No host is needed: the request goes to the peer and only its answer and the flag are looked
  // at.
  ExchangeContext context(session, RecordHost());
  // The starting value is set by the test, so that an answer which changes the flag can be told
  // from one which leaves it.
  context.cloud_control = flag;
  RequestOutcome out;
  out.flag_before = flag;
  auto answer = co_await exchange_request(context, std::move(request));
  out.answered = answer.has_value();
  out.flag_after = context.cloud_control;
  co_return out;
}

asio::awaitable<core::Expected<bool, FailureKind>> settle_in_context(std::shared_ptr<lib::PeerSession> session,
                                                                     RecordHost host) {
  // Settles alone, with no peer taking part, so the number of host commands is that of the settle
  // and nothing else.
  ExchangeContext context(session, std::move(host));
  co_return co_await settle_host(context);
}

asio::awaitable<HostReply> ask_in_context(std::shared_ptr<lib::PeerSession> session, RecordHost host) {
  ExchangeContext context(session, std::move(host));
  // Any command would do here; the cursor is the plainest, as it carries no fields.
  RecordCommand command = actions::Cursor();
  co_return co_await ask_record_host(context, std::move(command));
}

// Without a version the request does not offer cloud control at all, which differs from offering
// another version only in the message: both end without agreement.
Message inventory_message(std::uint64_t after, std::optional<std::uint32_t> version) {
  return Message(messages::Inventory{after, version});
}

Message control_message(CloudCommand command) { return Message(messages::CloudControl{std::move(command)}); }

// The integration's text id must parse, since the result is dereferenced unchecked; ids from
// `integration_id` with a hex digit do.
CloudCommand offer_command_for(const CloudIntegration& integration) {
  return CloudCommand(cloud_actions::ControlOffer{*core::domain::parse_uuid(integration.id)});
}

bool is_cloud_reply(const Message& message) {
  const auto* reply = std::get_if<messages::Reply>(&message);
  return reply != nullptr && reply_result(reply->reply) == "cloud";
}

// ---- The fixture: two loopback endpoints, one proven connection --------------------

class RecordExchangeTest : public ::testing::Test {
 protected:
  RecordExchangeTest() {
    left_transport_ = runtime_.bind(1);
    right_transport_ = runtime_.bind(2);
    // Both transports get the flag, and below each authorises the other's endpoint, before any
    // connection is made.
    for (auto* t : {&left_transport_, &right_transport_}) lib::set_network_flags(**t, kSyncAllowed);
    lib::authorize_endpoint(*left_transport_, right_transport_->endpoint->id());
    lib::authorize_endpoint(*right_transport_, left_transport_->endpoint->id());
    auto connected = runtime_.connect(*left_transport_, *right_transport_);
    // `first` is the left transport's end of the connection and `second` the right's; the device
    // names are swapped accordingly.
    left_ = session(*left_transport_, connected.first, kLeftDevice, kRightDevice);
    right_ = session(*right_transport_, connected.second, kRightDevice, kLeftDevice);
    // The scopes use the real endpoint ids, because the offer check compares an offer's parties
    // with those of the session.
    const PeerScope left_scope{kAccount, kLeftDevice, lib::endpoint_id_text(left_transport_->endpoint->id())};
    const PeerScope right_scope{kAccount, kRightDevice, lib::endpoint_id_text(right_transport_->endpoint->id())};
    left_host_ = std::make_shared<FakeRecordHost>(left_scope, right_scope);
    right_host_ = std::make_shared<FakeRecordHost>(right_scope, left_scope);
  }

  ~RecordExchangeTest() override {
    // The sessions are released before their transports shut down, and the shutdown runs on the
    // runtime, which must still exist then.
    left_.reset();
    right_.reset();
    runtime_.run(lib::shutdown_endpoint(left_transport_));
    runtime_.run(lib::shutdown_endpoint(right_transport_));
  }

  std::shared_ptr<lib::PeerSession> session(lib::PeerTransport& transport,
                                            std::shared_ptr<lib::quic::Connection> connection, const char* local,
                                            const char* peer) {
    return lib::testing::leased_session(transport, std::move(connection), kAccount, local, peer);
  }

  // A fresh connection and sessions, the hosts kept.
  void reconnect() {
    // Needed after a failed exchange, which ends its session for good. Logs, cursors and
    // integrations of the hosts carry over.
    auto connected = runtime_.connect(*left_transport_, *right_transport_);
    left_ = session(*left_transport_, connected.first, kLeftDevice, kRightDevice);
    right_ = session(*right_transport_, connected.second, kRightDevice, kLeftDevice);
  }
  // Fresh sides: a new connection and empty hosts.
  void start_afresh() {
    reconnect();
    // Only the scopes are taken over from the old hosts: the endpoints are the same, so they still
    // fit.
    left_host_ = std::make_shared<FakeRecordHost>(left_host_->own, left_host_->peer);
    right_host_ = std::make_shared<FakeRecordHost>(right_host_->own, right_host_->peer);
  }

  // Two members in this order, which the tests unpack as outcome and answers.
  struct Served {
    Outcome outcome;
    std::vector<Message> answers;  // what the right side received, in order
  };
  // The left side serves while the right side sends the script, waiting
  // for an answer to every message but a `Turn`.
  Served serve_script(std::vector<Message> script, bool is_final = true) {
    // Serving is started first and runs beside the script, which needs its answers to get on.
    auto serving = runtime_.spawn(serve_in_context(left_, record_host(left_host_), is_final));
    Served out;
    out.answers = runtime_.run(send_each_and_collect(right_, std::move(script)));
    EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
    // The failure of a refused script is read here, not from the answers: a refusal shows there
    // only as an answer that is missing.
    out.outcome = serving.get().outcome;
    return out;
  }

  struct Outcomes {
    // Begins as a failure, so a result that was never filled in cannot pass for a success.
    core::Expected<ExchangeProgress, FailureKind> left = refuse(FailureKind::Closed);
    core::Expected<ExchangeProgress, FailureKind> right = refuse(FailureKind::Closed);
  };

  // The left side opened the connection: it pulls first.
  Outcomes run_exchange() {
    // One side must be started with false and the other with true; the test with two sides pulling
    // first shows what happens otherwise.
    auto right = runtime_.spawn(run_sync_exchange(right_, record_host(right_host_), false));
    auto left = runtime_.spawn(run_sync_exchange(left_, record_host(left_host_), true));
    Outcomes out;
    EXPECT_EQ(left.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(right.wait_for(30s), std::future_status::ready);
    out.left = left.get();
    out.right = right.get();
    return out;
  }

  static void add_record(FakeRecordHost& host, std::uint64_t sequence, const std::string& id, std::size_t size,
                         char first = 'a') {
    // The listed size is the content's size here. Records are appended as given, so the caller
    // decides whether the sequences rise.
    host.log.push_back(HeldRecord{RevisionInfo{sequence, id, size}, record_content(size, first)});
  }

  // A clock that stands still, as no test here moves it. It is declared before `clock_`, whose
  // lambda reads it, and is therefore destroyed after it.
  std::atomic<std::int64_t> now_{7000000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  // Declared ahead of the transports and sessions, so it outlives them when the fixture is torn
  // down.
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> left_transport_;
  std::shared_ptr<lib::PeerTransport> right_transport_;
  std::shared_ptr<lib::PeerSession> left_;
  std::shared_ptr<lib::PeerSession> right_;
  std::shared_ptr<FakeRecordHost> left_host_;
  std::shared_ptr<FakeRecordHost> right_host_;
};

std::vector<std::string> settled_then(std::vector<std::string> middle) {
  // A host with nothing to do is asked for project, flush, project and flush by each settle, once
  // before the exchange's own steps and once after them.
  std::vector<std::string> out = {"project", "flush", "project", "flush"};
  out.insert(out.end(), middle.begin(), middle.end());
  for (const char* action : {"project", "flush", "project", "flush"}) out.emplace_back(action);
  return out;
}

// ---- Host requests ---------------------------------------------------------------

TEST_F(RecordExchangeTest, SettlingRepeatsEachCommandWhileTheHostAsksForMore) {
  struct Case {
    const char* name;
    std::function<std::optional<HostReply>(const RecordCommand&, std::size_t call)> fault;
    std::size_t requests;
    // Tells a settle that ran out of calls (true) from one that finished (false).
    std::optional<bool> work_left;  // none: "protocol"
  };
  // A settle needs at least 4 requests. Three extra "more" answers make the first project take 4
  // calls, which with the other three gives 7.
  const Case cases[] = {
      {"all done at once", nullptr, 4, false},
      {"three more, then done",
       [](const RecordCommand&, std::size_t call) -> std::optional<HostReply> {
         if (call < 3) return step_reply(true);
         return std::nullopt;
       },
       7, false},
      {"the first project never done",
       [](const RecordCommand& c, std::size_t call) -> std::optional<HostReply> {
         // The first project is given up after 128 calls; flush, project and flush still follow,
         // which makes 131, and the work counts as left.
         if (std::holds_alternative<actions::Project>(c) && call < 128) return step_reply(true);
         return std::nullopt;
       },
       131, true},
      {"done at the 128th call",
       [](const RecordCommand& c, std::size_t call) -> std::optional<HostReply> {
         // Calls are counted from 0, so the 128th has number 127 and is the first to be done:
         // again 131 requests, but no work left.
         if (std::holds_alternative<actions::Project>(c) && call < 127) return step_reply(true);
         return std::nullopt;
       },
       131, false},
      {"flush answered with ack",
       [](const RecordCommand& c, std::size_t) -> std::optional<HostReply> {
         // An answer of the wrong kind stops the settle at once, after one project and one flush.
         if (std::holds_alternative<actions::Flush>(c)) return result_value("ack");
         return std::nullopt;
       },
       2, std::nullopt},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<FakeRecordHost>(left_host_->own, left_host_->peer);
    // The counter is shared because the fault is stored as a copy; a new one for every case starts
    // the numbering at 0 again.
    auto calls = std::make_shared<std::size_t>(0);
    if (c.fault) {
      host->fault = [fault = c.fault, calls](const RecordCommand& command) { return fault(command, (*calls)++); };
    }
    const auto settled = runtime_.run(settle_in_context(left_, record_host(host)));
    EXPECT_EQ(host->actions.size(), c.requests) << c.name;
    if (c.work_left) {
      ASSERT_TRUE(settled) << c.name;
      EXPECT_EQ(*settled, *c.work_left) << c.name;
    } else {
      ASSERT_FALSE(settled) << c.name;
      EXPECT_EQ(settled.error(), FailureKind::Protocol) << c.name;
    }
  }
}

TEST_F(RecordExchangeTest, TheHostIsAskedOnlyWhileThePeerSessionHolds) {
  // The session ends while the host works: its late answer is dropped.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  const RecordHost stalled = [asked](const Value& command) { return stalled_host_answer(asked, command); };
  auto waiting = runtime_.spawn(ask_in_context(left_, stalled));
  // Without this wait the session could end before the host was asked, and the case would be the
  // one tested further down.
  ASSERT_TRUE(quadrel::testing::wait_until([&] { return asked->load(); }));
  lib::end_session(*left_, lib::kEndedClosed);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const HostReply ended = waiting.get();
  ASSERT_FALSE(ended);
  // The host's own answer is not waited for: the request fails with the authorisation error
  // although it went out on a valid session.
  EXPECT_EQ(ended.error(), FailureKind::Authorization);

  // An ended session asks nothing.
  auto host = std::make_shared<FakeRecordHost>(left_host_->own, left_host_->peer);
  const HostReply refused = runtime_.run(ask_in_context(left_, record_host(host)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Authorization);
  // The refusal came before the host was called, not after its answer.
  EXPECT_TRUE(host->actions.empty());
}

TEST_F(RecordExchangeTest, HostFailuresArePassedOn) {
  // A failure of the host reaches the caller with its own kind instead of turning into "protocol".
  for (const FailureKind kind : {FailureKind::Deferred, FailureKind::Storage}) {
    auto host = std::make_shared<FakeRecordHost>(left_host_->own, left_host_->peer);
    host->fault = [kind](const RecordCommand&) -> std::optional<HostReply> { return HostReply(refuse(kind)); };
    const HostReply failed = runtime_.run(ask_in_context(left_, record_host(host)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kind);
  }
}

// ---- The peer's answers -----------------------------------------------------------

TEST_F(RecordExchangeTest, EveryInventoryAnswerDecidesCloudControlAnew) {
  struct Case {
    const char* name;
    // The flag before the request; the cases start from the opposite value where the answer is
    // meant to change it.
    bool flag;
    Message request;
    std::optional<std::uint32_t> answered_version;
    bool flag_after;
  };
  const Case cases[] = {
      {"version 1 agrees", false, inventory_message(0, 1U), 1U, true},
      {"version 2 does not", true, inventory_message(0, 1U), 2U, false},
      {"no version clears it", true, inventory_message(0, 1U), std::nullopt, false},
      {"a part answer leaves it set", true, Message(messages::Part{"r", 0}), 2U, true},
      {"a part answer leaves it clear", false, Message(messages::Part{"r", 0}), 1U, false},
  };
  for (const Case& c : cases) {
    // Every case is answered with "ack", even the inventory ones: the request decides whether the
    // version counts, and the kind of reply is left for the caller to check.
    Message answer = messages::Reply{result_value("ack"), c.answered_version};
    // The answering side is started first and waits, as running the request blocks the test until
    // its answer is there.
    auto answering = runtime_.spawn(answer_once(right_, std::move(answer)));
    const RequestOutcome out = runtime_.run(request_in_context(left_, c.flag, c.request));
    EXPECT_TRUE(answering.get()) << c.name;
    EXPECT_TRUE(out.answered) << c.name;
    EXPECT_EQ(out.flag_after, c.flag_after) << c.name;
  }
  // Anything but a reply in place of the answer.
  auto answering = runtime_.spawn(answer_once(right_, Message(messages::Turn{})));
  const RequestOutcome out = runtime_.run(request_in_context(left_, true, inventory_message(0, 1U)));
  EXPECT_TRUE(answering.get());
  EXPECT_FALSE(out.answered);
  // An answer that cannot be used leaves the flag as it was, rather than clearing it.
  EXPECT_TRUE(out.flag_after);
}

// ---- Whole exchanges ---------------------------------------------------------------

TEST_F(RecordExchangeTest, TwoEmptyDevicesExchangeInTheirFixedOrder) {
  const Outcomes out = run_exchange();
  ASSERT_TRUE(out.left);
  ASSERT_TRUE(out.right);
  for (const ExchangeProgress* progress : {&*out.left, &*out.right}) {
    EXPECT_EQ(progress->records_committed, 0U);
    EXPECT_EQ(progress->cloud_transfers, 0U);
    EXPECT_FALSE(progress->cloud_incomplete);
    EXPECT_FALSE(progress->host_work_left);
  }
  // Left pulls, serves the right's pull and its cloud list; the right
  // serves, pulls and lists its own cloud integrations.
  EXPECT_EQ(left_host_->actions, settled_then({"cursor", "inventory", "cloud:control_list"}));
  // The right host serves its inventory before it is asked for its cursor, the reverse of the left
  // one. Both are asked for their cloud list, since an inventory answer agreed on cloud control
  // even with no records.
  EXPECT_EQ(right_host_->actions, settled_then({"inventory", "cursor", "cloud:control_list"}));
  // A successful exchange leaves the session to its owner.
  EXPECT_FALSE(lib::peer_session_ended(*left_));
}

TEST_F(RecordExchangeTest, ThePeerEndingTheSessionOnceItIsDoneFailsNoClosingSettle) {
  // The side that pulled first ends the session as soon as its exchange
  // is over, while the other still settles its host.
  const std::shared_ptr<FakeRecordHost> host = right_host_;
  const std::shared_ptr<lib::PeerSession> session = right_;
  // Host and session are captured as shared pointers, so they outlive the fixture's own pointers
  // for as long as a command still runs.
  const RecordHost settles_late = [host, session](const Value& command) {
    return answer_after_session_end(host, session, command);
  };
  auto right = runtime_.spawn(run_sync_exchange(right_, settles_late, false));
  // The left side returns only after acknowledging `Done`, so the right one is then at its
  // acknowledgement or in its closing settle.
  const auto left = runtime_.run(run_sync_exchange(left_, record_host(left_host_), true));
  ASSERT_TRUE(left);
  lib::end_session(*left_, lib::kEndedClosed);
  // The close reaches the other side, whose connection watch ends its
  // session.
  ASSERT_TRUE(quadrel::testing::wait_until([this] { return right_->connection()->close_info().has_value(); }));
  // The test ends the right session itself, at a moment it controls, while the right host holds
  // back its "project" answer.
  lib::end_session(*right_, lib::kEndedClosed);
  ASSERT_EQ(right.wait_for(30s), std::future_status::ready);
  const auto right_outcome = right.get();
  // Success despite the ended session: the closing settle needs the host only. The action list
  // below shows that it ran to its end.
  ASSERT_TRUE(right_outcome) << failure_word(right_outcome.error());
  EXPECT_EQ(right_host_->actions, settled_then({"inventory", "cursor", "cloud:control_list"}));
}

TEST_F(RecordExchangeTest, TwoSidesThatBothPullFirstFailAndEndTheirSessions) {
  // Both sides send an inventory request and wait for a reply, so what each receives is a request.
  auto right = runtime_.spawn(run_sync_exchange(right_, record_host(right_host_), true));
  auto left = runtime_.spawn(run_sync_exchange(left_, record_host(left_host_), true));
  ASSERT_EQ(left.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(right.wait_for(30s), std::future_status::ready);
  const auto left_outcome = left.get();
  const auto right_outcome = right.get();
  ASSERT_FALSE(left_outcome);
  ASSERT_FALSE(right_outcome);
  // Each saw the other's request where it awaited an answer; whichever
  // ended first closed the connection under the other.
  EXPECT_TRUE(left_outcome.error() == FailureKind::Protocol || right_outcome.error() == FailureKind::Protocol);
  // Both sessions end with the same code, whichever side failed first.
  EXPECT_EQ(left_->readiness.value(), lib::kEndedUnauthorized);
  EXPECT_EQ(right_->readiness.value(), lib::kEndedUnauthorized);
}

TEST_F(RecordExchangeTest, AnExchangeOnAnEndedSessionSendsNothing) {
  lib::end_session(*left_, lib::kEndedClosed);
  // The host records every command it gets, so its empty list below proves that not even the
  // opening settle began.
  const auto refused = runtime_.run(run_sync_exchange(left_, record_host(left_host_), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Authorization);
  EXPECT_TRUE(left_host_->actions.empty());
  // The start check leaves the session's end as it was.
  EXPECT_EQ(left_->readiness.value(), lib::kEndedClosed);
}

TEST_F(RecordExchangeTest, RecordsTravelBothWaysAndAnInterruptedOneResumes) {
  // The sequences have gaps (3, then 9), which a pull must accept: they only have to rise.
  add_record(*left_host_, 2, "note-a", 5);
  add_record(*right_host_, 3, "note-b", 100000, 'k');
  add_record(*right_host_, 9, "note-c", 32768, 'q');
  // An earlier exchange left the first part of the large record here.
  left_host_->received["note-b"] = right_host_->log[0].content.substr(0, 32768);
  // Four of these nine "more" answers go to the calls right after the record, the other five to
  // the closing settle.
  right_host_->project_more = 9;

  const Outcomes out = run_exchange();
  ASSERT_TRUE(out.left);
  ASSERT_TRUE(out.right);
  EXPECT_EQ(out.left->records_committed, 2U);
  // 67232 bytes were missing from the large record (100000 less the 32768 held), and the other
  // adds 32768, which happens to make 100000 again.
  EXPECT_EQ(out.left->bytes_received, 100000U);
  EXPECT_EQ(out.right->records_committed, 1U);
  EXPECT_EQ(out.right->bytes_received, 5U);
  // The 100000 bytes span parts 0 to 3 and part 0 was held, so 1, 2 and 3 are asked for; the last
  // 0 is the single part of "note-c".
  EXPECT_EQ(right_host_->parts_served, (std::vector<std::uint64_t>{1, 2, 3, 0}));
  ASSERT_EQ(left_host_->committed.size(), 2U);
  EXPECT_EQ(left_host_->committed[0].content, right_host_->log[0].content);
  EXPECT_EQ(left_host_->committed[1].content, right_host_->log[1].content);
  EXPECT_EQ(left_host_->cursor, 9U);
  ASSERT_EQ(right_host_->committed.size(), 1U);
  EXPECT_EQ(right_host_->committed[0].content, left_host_->log[0].content);
  // The host asked for more after the record: four "project" calls.
  const auto advanced = std::find(right_host_->actions.begin(), right_host_->actions.end(), "advance");
  ASSERT_NE(advanced, right_host_->actions.end());
  // The next other command to the right host is the cloud list, so the "project" calls of the
  // closing settle are not counted here.
  const auto projected = std::find_if(advanced + 1, right_host_->actions.end(),
                                      [](const std::string& action) { return action != "project"; });
  EXPECT_EQ(projected - (advanced + 1), 4);
}

// A peer whose notebook allows larger objects lists larger records: any
// size above zero is pulled. Here the puller's host holds each record
// whole already, so no part travels.
TEST_F(RecordExchangeTest, ARecordOfAnySizeIsPulled) {
  // The first size is one byte more than 1026 parts, the last is the highest 64-bit number.
  // Neither falls on a part boundary, so they pass only because the host holds exactly as much as
  // was listed.
  for (const std::uint64_t bytes : {std::uint64_t{33619969}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    SCOPED_TRACE(bytes);
    start_afresh();
    // The content can stay empty, as no part of it is read.
    right_host_->log.push_back(HeldRecord{RevisionInfo{2, "large", bytes}, ""});
    left_host_->fault = [bytes](const RecordCommand& c) -> std::optional<HostReply> {
      // The claim to hold everything makes the exchange go from begin straight to finish.
      if (std::holds_alternative<actions::Begin>(c)) return offset_reply(bytes);
      const auto* finish = std::get_if<actions::Finish>(&c);
      // Other commands, "advance" among them, still get the host's normal answer, so the commit
      // and the cursor are the real ones of the fake host.
      if (finish == nullptr) return std::nullopt;
      Value stored = result_value("stored");
      stored.append("revision", core::direct_records::revision_info_to_value(RevisionInfo{1000, finish->id, bytes}));
      return stored;
    };
    const Outcomes out = run_exchange();
    ASSERT_TRUE(out.left) << failure_word(out.left.error());
    ASSERT_TRUE(out.right) << failure_word(out.right.error());
    EXPECT_EQ(out.left->records_committed, 1U);
    ASSERT_EQ(left_host_->committed.size(), 1U);
    // Only the id is compared: the fake host's committed size comes from the bytes it received,
    // which are none.
    EXPECT_EQ(left_host_->committed[0].info.id, "large");
    EXPECT_EQ(left_host_->cursor, 2U);
    EXPECT_TRUE(right_host_->parts_served.empty());
  }
}

// A host fault: `reply` in place of the answer to the action on record `id`.
template <class Action>
std::function<std::optional<HostReply>(const RecordCommand&)> answer_for(std::string id, Value reply) {
  // The function owns its id and reply, as it is stored in a host and called long after the case's
  // setup has returned.
  return [id = std::move(id), reply = std::move(reply)](const RecordCommand& c) -> std::optional<HostReply> {
    const auto* action = std::get_if<Action>(&c);
    // Other records, such as "first", are answered normally, so a case can have one record
    // committed before its fault strikes.
    if (action == nullptr || action->id != id) return std::nullopt;
    return reply;
  };
}

TEST_F(RecordExchangeTest, APeerNumberThatDoesNotFitEndsTheSessionAndKeepsEarlierRecords) {
  // `kept` and `begun` together show where a case fails: equal numbers mean the bad revision was
  // refused before its begin, one more begun means a failure while pulling it.
  struct Case {
    const char* name;
    std::function<void(FakeRecordHost& server, FakeRecordHost& puller)> setup;
    std::size_t kept;   // records the puller committed before the failure
    std::size_t begun;  // records its host was asked to begin
  };
  // Most cases begin with this sound record, to prove that it stays committed when the next one
  // fails.
  const auto first_record = [](FakeRecordHost& server) { add_record(server, 1, "first", 10); };
  const Case cases[] = {
      {"a begin offset off the parts",
       [&](FakeRecordHost& server, FakeRecordHost& puller) {
         first_record(server);
         add_record(server, 2, "large", 100000);
         // 1000 bytes are not a whole part, nor the whole 100000, so the answer to begin is
         // refused and no part is asked for.
         puller.received["large"] = std::string(1000, 'x');
       },
       1, 2},
      {"33 revisions",
       [](FakeRecordHost& server, FakeRecordHost&) {
         // The host's own inventory stops at 32 entries, so the longer page has to be scripted.
         // Its entries are all sound, yet none is pulled.
         server.fault = [](const RecordCommand& c) -> std::optional<HostReply> {
           if (!std::holds_alternative<actions::Inventory>(c)) return std::nullopt;
           std::vector<RevisionInfo> page;
           for (std::uint64_t s = 1; s <= 33; ++s) page.push_back(RevisionInfo{s, "r" + std::to_string(s), 1});
           Value out = result_value("inventory");
           out.append("revisions", core::direct_records::revision_infos_to_value(page));
           return out;
         };
       },
       0, 0},
      {"sequence 2^63",
       [&](FakeRecordHost& server, FakeRecordHost&) {
         first_record(server);
         // One above the highest sequence a peer may list. The record is refused from the listing
         // alone.
         add_record(server, 9223372036854775808ULL, "late", 10);
       },
       1, 1},
      {"a sequence repeated",
       [&](FakeRecordHost& server, FakeRecordHost&) {
         first_record(server);
         // Both records are in one page; by the time the second is looked at, the first has moved
         // the puller's position to 1.
         add_record(server, 1, "again", 10);
       },
       1, 1},
      {"a record of no bytes",
       [&](FakeRecordHost& server, FakeRecordHost&) {
         first_record(server);
         // A size of zero is refused in the listing, before the host is asked to begin.
         add_record(server, 2, "empty", 0);
       },
       1, 1},
      {"an ack for an inventory",
       [](FakeRecordHost& server, FakeRecordHost&) {
         server.fault = [](const RecordCommand& c) -> std::optional<HostReply> {
           // Refused on the very first page, so nothing is begun.
           if (std::holds_alternative<actions::Inventory>(c)) return result_value("ack");
           return std::nullopt;
         };
       },
       0, 0},
      {"a part over its text length",
       [&](FakeRecordHost& server, FakeRecordHost&) {
         first_record(server);
         add_record(server, 2, "second", 10);
         Value long_part = result_value("part");
         // 43693 characters, one too many. The text is refused for its length, before the host is
         // given it.
         long_part.append("data", Value(std::string(kMaxPartCharacters + 1, 'A')));
         server.fault = answer_for<actions::Part>("second", long_part);
       },
       1, 2},
      {"a receive one byte short",
       [&](FakeRecordHost& server, FakeRecordHost& puller) {
         first_record(server);
         add_record(server, 2, "second", 10);
         // The part has 10 bytes, so the host should report 10 after it; 9 ends the pull before
         // the record is finished.
         puller.fault = answer_for<actions::Receive>("second", offset_reply(9));
       },
       1, 2},
      {"another record stored",
       [&](FakeRecordHost& server, FakeRecordHost& puller) {
         first_record(server);
         add_record(server, 2, "second", 10);
         Value other = result_value("stored");
         // The size is right and only the id is wrong, which shows that size alone is not enough
         // for a match.
         other.append("revision", core::direct_records::revision_info_to_value(RevisionInfo{2, "other", 10}));
         puller.fault = answer_for<actions::Finish>("second", other);
       },
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair of sides for every case.
    start_afresh();
    // The right host serves and the left one pulls, the order in which `setup` takes them.
    c.setup(*right_host_, *left_host_);

    const Outcomes out = run_exchange();
    ASSERT_FALSE(out.left);
    EXPECT_EQ(out.left.error(), FailureKind::Protocol);
    // The serving side did nothing wrong but fails too, because the puller ended the session under
    // it.
    EXPECT_FALSE(out.right);
    EXPECT_EQ(left_->readiness.value(), lib::kEndedUnauthorized);
    // Exactly the records before the fault are there; they are not taken back.
    EXPECT_EQ(left_host_->committed.size(), c.kept);
    // A revision listed wrongly never reaches this host.
    EXPECT_EQ(std::count(left_host_->actions.begin(), left_host_->actions.end(), "begin"),
              static_cast<std::ptrdiff_t>(c.begun));
  }
}

// ---- Serving --------------------------------------------------------------------

TEST_F(RecordExchangeTest, ServingRefusesMessagesOutOfPlace) {
  struct Case {
    const char* name;
    // Which serving loop gets the script: the final one ends with `Done`, the first with `Turn`,
    // and each refuses the other's ending.
    bool is_final;
    std::vector<Message> script;
  };
  // The command is sound in itself; in the last two cases it is refused only because no version
  // was agreed on.
  const CloudCommand list = cloud_actions::ControlList();
  const Case cases[] = {
      {"a turn to the final loop", true, {Message(messages::Turn{})}},
      {"done to the first loop", false, {Message(messages::Done{})}},
      {"a reply", false, {Message(messages::Reply{result_value("ack"), std::nullopt})}},
      {"an unavailable", true, {Message(messages::CloudControlUnavailable{})}},
      {"cloud control not agreed", true, {inventory_message(0, std::nullopt), control_message(list)}},
      {"cloud control offered in another version", true, {inventory_message(0, 2U), control_message(list)}},
  };
  for (const Case& c : cases) {
    // Every case ends in a failure that closes its session, so the next one needs a new
    // connection.
    reconnect();
    const Outcome served = serve_script(c.script, c.is_final).outcome;
    ASSERT_FALSE(served) << c.name;
    EXPECT_EQ(served.error(), FailureKind::Protocol) << c.name;
  }
}

TEST_F(RecordExchangeTest, AtMost256CloudControlRequestsAreServed) {
  std::vector<Message> script = {inventory_message(0, 1U)};
  // One more than the limit, so the last request is the one that is refused.
  for (int i = 0; i < 257; ++i) script.push_back(control_message(cloud_actions::ControlList()));
  const auto [served, answers] = serve_script(script);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), FailureKind::Protocol);
  // One inventory answer and 256 cloud answers; the 257th cloud request gets none.
  ASSERT_EQ(answers.size(), 257U);
  // The inventory answer states the agreed version, without which no cloud request would have been
  // served.
  EXPECT_EQ(std::get<messages::Reply>(answers[0]).cloud_control_version, 1U);
  EXPECT_TRUE(std::all_of(answers.begin() + 1, answers.end(), is_cloud_reply));
  // The refused request did not reach the host either.
  EXPECT_EQ(std::count(left_host_->actions.begin(), left_host_->actions.end(), "cloud:control_list"), 256);
}

TEST_F(RecordExchangeTest, TheResponderKeepsAtMost32OffersToConfirm) {
  for (int i = 0; i < 33; ++i) {
    // The fill repeats after 16, so the first digit tells the rounds apart: entries 0, 16 and 32
    // are all filled with '0' but begin with 0, 1 and 2.
    const char fill = "0123456789abcdef"[i % 16];
    CloudIntegration integration = test_integration(fill);
    integration.id[0] = "0123"[i / 16];
    left_host_->integrations.push_back(integration);
  }
  std::vector<Message> script = {inventory_message(0, 1U)};
  for (int i = 0; i < 32; ++i) script.push_back(control_message(offer_command_for(left_host_->integrations[i])));
  // Asking again for an integration that was already offered takes no new place, so this request
  // is still answered.
  script.push_back(control_message(offer_command_for(left_host_->integrations[0])));   // kept already
  script.push_back(control_message(offer_command_for(left_host_->integrations[32])));  // a 33rd
  const auto [served, answers] = serve_script(script);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), FailureKind::Protocol);
  // The inventory, the 32 offers and the repeated one are answered; only the 33rd integration is
  // refused.
  EXPECT_EQ(answers.size(), 1U + 33U);
  EXPECT_TRUE(std::all_of(answers.begin() + 1, answers.end(), is_cloud_reply));
}

TEST_F(RecordExchangeTest, OnlyAnOfferMadeInThisExchangeIsConfirmedAndOnlyOnce) {
  const CloudIntegration integration = test_integration('4');
  left_host_->integrations.push_back(integration);
  // The host will later write this same offer, so the key id taken from it here is the one the
  // responder remembers.
  const CloudControlOffer offer = left_host_->make_offer(integration);
  CloudControlAck ack;
  ack.integration_id = *core::domain::parse_uuid(integration.id);
  ack.key_id = offer.key_id;
  const CloudCommand confirm = cloud_actions::ControlConfirm{ack};

  // Never offered.
  const std::vector<Message> unoffered = {inventory_message(0, 1U), control_message(confirm)};
  EXPECT_FALSE(serve_script(unoffered).outcome);
  // The refusal comes from the serving side, not from the host.
  EXPECT_TRUE(left_host_->confirmed.empty());

  // Offered, confirmed, confirmed again.
  reconnect();
  // The first confirm uses up the offer, so the second, though identical, finds nothing to
  // confirm.
  const std::vector<Message> twice = {inventory_message(0, 1U), control_message(offer_command_for(integration)),
                                      control_message(confirm), control_message(confirm)};
  const auto [served, answers] = serve_script(twice);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), FailureKind::Protocol);
  // Inventory, offer and first confirm are answered.
  EXPECT_EQ(answers.size(), 3U);
  // The host is told once, even though the peer said it twice.
  EXPECT_EQ(left_host_->confirmed.size(), 1U);
}

// ---- Cloud control over the whole exchange ---------------------------------------

TEST_F(RecordExchangeTest, AnIntegrationOfOneDeviceIsHandedOverBothWays) {
  // The right side pulls second: it runs the client steps.
  const CloudIntegration integration = test_integration('7');
  // The left side starts without the integration. It can offer it back only because accepting the
  // first offer adds it to the left host's own list.
  right_host_->integrations.push_back(integration);
  const Outcomes out = run_exchange();
  ASSERT_TRUE(out.left);
  ASSERT_TRUE(out.right);
  // One integration counts twice, once for each direction.
  EXPECT_EQ(out.right->cloud_transfers, 2U);
  EXPECT_FALSE(out.right->cloud_incomplete);
  // The right host writes its offer first, confirms it after the peer's acceptance, and then
  // accepts the offer coming back. The left host's list below shows the same steps from the other
  // end.
  EXPECT_EQ(right_host_->actions,
            settled_then({"inventory", "cursor", "cloud:control_list", "cloud:control_offer", "cloud:control_confirm",
                          "cloud:control_accept"}));
  EXPECT_EQ(left_host_->actions,
            settled_then({"cursor", "inventory", "cloud:control_list", "cloud:control_accept",
                          "cloud:control_offer", "cloud:control_confirm"}));
  ASSERT_EQ(left_host_->accepted.size(), 1U);
  EXPECT_EQ(left_host_->accepted[0].sender, right_host_->own);
  EXPECT_EQ(left_host_->accepted[0].integration, integration);
  ASSERT_EQ(right_host_->accepted.size(), 1U);
  EXPECT_EQ(right_host_->accepted[0].sender, left_host_->own);
  // Each host confirms the offer it wrote itself, so each has one.
  EXPECT_EQ(right_host_->confirmed.size(), 1U);
  EXPECT_EQ(left_host_->confirmed.size(), 1U);
}

TEST_F(RecordExchangeTest, CloudListsMergeByIdAndSkipWhatTheyDisagreeOn) {
  struct Case {
    const char* name;
    std::vector<CloudIntegration> left;
    std::vector<CloudIntegration> right;
    // Makes the host of the side that runs the client steps refuse every cloud command.
    bool right_declines;
    std::uint64_t transfers;
    bool incomplete;
    std::vector<std::string> right_accepted;  // integration ids the right's host took, in order
  };
  // The lowest and highest fill, so the order of ids is plain and does not depend on which device
  // holds which.
  const CloudIntegration low = test_integration('0');
  const CloudIntegration high = test_integration('f');
  // Two integrations in two directions make 4 transfers, one shared by both makes 2. With
  // differing grants the id is skipped and the exchange is marked incomplete, but it still
  // succeeds.
  const Case cases[] = {
      {"held one each, handed over in id order", {low}, {high}, false, 4, false, {low.id, high.id}},
      {"held by both alike", {high}, {high}, false, 2, false, {high.id}},
      {"held by both with other grants", {test_integration('5', 'b')}, {test_integration('5', 'c')}, false, 0, true, {}},
      {"the own host declines its list", {low}, {high}, true, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    left_host_->integrations = c.left;
    // The right side, which pulls second, merges both lists; "high" is its own and yet is handled
    // after "low" from the left.
    right_host_->integrations = c.right;
    right_host_->cloud_storage_failure = c.right_declines;

    const Outcomes out = run_exchange();
    ASSERT_TRUE(out.left);
    ASSERT_TRUE(out.right);
    EXPECT_EQ(out.right->cloud_transfers, c.transfers);
    EXPECT_EQ(out.right->cloud_incomplete, c.incomplete);
    std::vector<std::string> accepted;
    // The offers are kept in the order they came, so the comparison below also checks the
    // ascending order.
    for (const CloudControlOffer& offer : right_host_->accepted) accepted.push_back(offer.integration.id);
    EXPECT_EQ(accepted, c.right_accepted);
    if (c.right_declines) {
      // Nothing went to the peer.
      EXPECT_EQ(std::count(left_host_->actions.begin(), left_host_->actions.end(), "cloud:control_list"), 0);
    }
  }
}

TEST_F(RecordExchangeTest, ABadOfferIsRefusedByTheSideWhoseHostWroteIt) {
  // Each side must check what its own host wrote before sending it, so the side that fails here is
  // the writer's, not the receiver's.
  for (const bool responder_writes : {true, false}) {
    SCOPED_TRACE(responder_writes ? "the responder's host" : "the client's host");
    start_afresh();
    FakeRecordHost& writer = responder_writes ? *left_host_ : *right_host_;
    writer.integrations.push_back(test_integration('3'));
    // The fault strikes an otherwise sound offer, so the version alone is the cause.
    writer.offer_fault = [](CloudControlOffer& offer) { offer.version = 2; };

    const Outcomes out = run_exchange();
    // The error of the other side is not looked at: it sees only the session ending.
    const auto& refusing = responder_writes ? out.left : out.right;
    ASSERT_FALSE(refusing);
    EXPECT_EQ(refusing.error(), FailureKind::Protocol);
    // Neither host was asked to accept the bad offer, so it was stopped before it could be used.
    EXPECT_TRUE(left_host_->accepted.empty());
    EXPECT_TRUE(right_host_->accepted.empty());
  }
}

// ---- The checks of offers, commands and answers ------------------------------------

// An iCloud credential whose two tokens are 16384 times `fill`.
void make_icloud(CloudControlOffer& offer, char fill) {
  // Integration and credential change provider together, as the offer check wants them to agree.
  offer.integration.provider = CloudProvider::ICloud;
  offer.credential.provider = CloudProvider::ICloud;
  // An iCloud credential must carry no refresh token; one of the cases puts it back to show that.
  offer.credential.refresh_token.clear();
  offer.credential.cloudkit = core::cloud_sync::CloudKitCredential();
  offer.credential.cloudkit->container = std::string(core::cloud_sync::kCloudKitContainer);
  offer.credential.cloudkit->environment = "production";
  // Two tokens of 16384 make 32768 characters, below 49152. The fill decides the written size: '!'
  // stays one character in JSON, while '"' is escaped to two and brings the tokens to 65536.
  offer.credential.cloudkit->api_token = std::string(16384, fill);
  offer.credential.cloudkit->web_auth_token = std::string(16384, fill);
}

asio::awaitable<std::vector<bool>> check_offers(std::shared_ptr<lib::PeerSession> session,
                                                std::vector<CloudControlOffer> offers, cloud_control::Direction direction) {
  // The context gives the check its own and its peer's party, taken from the session; no host is
  // asked.
  ExchangeContext context(session, RecordHost());
  std::vector<bool> passed;
  // One result for each offer, in the order given, so that the caller can match them to its cases
  // by position.
  for (const CloudControlOffer& offer : offers) passed.push_back(bool(cloud_control::check_offer(context, offer, direction)));
  co_return passed;
}

TEST_F(RecordExchangeTest, EveryOfferRuleIsCheckedInBothDirections) {
  using Direction = cloud_control::Direction;
  // Each change breaks a single rule of an offer that is otherwise sound, except in the few cases
  // marked as passing.
  struct Case {
    const char* name;
    std::function<void(CloudControlOffer&)> change;
    bool passes;
  };
  // The key cases fail in different ways: 42 letters and "==" decode to 31 bytes, 44 letters to
  // 33, 43 characters are no whole number of groups, and "B=" at the end leaves a bit set that
  // belongs to no byte.
  const Case cases[] = {
      {"sound", [](CloudControlOffer&) {}, true},
      {"with a receipt", [](CloudControlOffer& o) { o.received_direct = core::cloud_sync::DirectReceipt{1, std::string(64, 'e')}; }, true},
      {"version 2", [](CloudControlOffer& o) { o.version = 2; }, false},
      {"another account", [](CloudControlOffer& o) { o.sender.account_id = "account-2"; o.recipient.account_id = "account-2"; }, false},
      {"the own party another device", [](CloudControlOffer& o) { o.recipient.device_id = "device-other"; }, false},
      {"one endpoint for both parties", [](CloudControlOffer& o) { o.recipient.endpoint_id = o.sender.endpoint_id; }, false},
      {"an own endpoint that is no key", [](CloudControlOffer& o) { o.recipient.endpoint_id = std::string(64, 'z'); }, false},
      {"disabled", [](CloudControlOffer& o) { o.integration.enabled = false; }, false},
      {"a grant id of 32 digits", [](CloudControlOffer& o) {
         o.integration.grant_id = std::string(32, 'a');
         // The credential follows the integration, so the two still agree and only the form of the
         // id is wrong.
         o.credential.grant_id = o.integration.grant_id;
       }, false},
      {"equal namespaces", [](CloudControlOffer& o) { o.receipt_namespace = o.data_namespace; }, false},
      {"an upper-case namespace", [](CloudControlOffer& o) { o.data_namespace = std::string(64, 'A'); }, false},
      {"a key of 31 bytes", [](CloudControlOffer& o) { o.key = std::string(42, 'A') + "=="; }, false},
      {"a key without padding", [](CloudControlOffer& o) { o.key = std::string(44, 'A'); }, false},
      {"a key of 43 characters", [](CloudControlOffer& o) { o.key = std::string(42, 'A') + "="; }, false},
      {"a key with stray bits", [](CloudControlOffer& o) { o.key = std::string(42, 'A') + "B="; }, false},
      {"another grant in the credential", [](CloudControlOffer& o) { o.credential.grant_id = integration_id('d'); }, false},
      {"iCloud with a refresh token", [](CloudControlOffer& o) {
         make_icloud(o, 'w');
         // Otherwise this is the iCloud offer that passes, with the one field added that it must
         // not have.
         o.credential.refresh_token = "refresh-token";
       }, false},
      {"iCloud in another container", [](CloudControlOffer& o) {
         make_icloud(o, 'w');
         o.credential.cloudkit->container = "iCloud.other";
       }, false},
      {"OneDrive with CloudKit", [](CloudControlOffer& o) {
         // The reverse mix: a provider that uses a refresh token, with a CloudKit credential
         // beside it.
         o.credential.cloudkit = core::cloud_sync::CloudKitCredential();
       }, false},
      {"a receipt of sequence 0", [](CloudControlOffer& o) { o.received_direct = core::cloud_sync::DirectReceipt{0, std::string(64, 'e')}; }, false},
      {"iCloud within 49152 bytes", [](CloudControlOffer& o) { make_icloud(o, '!'); }, true},
      {"iCloud over 49152 bytes as written", [](CloudControlOffer& o) { make_icloud(o, '"'); }, false},
  };
  // Written by the right's host for the left, checked on the left as
  // inbound; the same offer written by the left's host for the right, as
  // outbound.
  std::vector<CloudControlOffer> inbound;
  std::vector<CloudControlOffer> outbound;
  for (const Case& c : cases) {
    // Both offers start from the same integration, so the same changes can be applied to either.
    CloudControlOffer in = right_host_->make_offer(test_integration('2'));
    CloudControlOffer out = left_host_->make_offer(test_integration('2'));
    // The mutation is written from the peer's side: swap the parties of
    // the outbound offer around it.
    std::swap(out.sender, out.recipient);
    // With the parties of `out` swapped, `recipient` is this device in both offers. "device-other"
    // thus ends up as the recipient of the inbound offer and, after swapping back, as the sender
    // of the outbound one.
    c.change(in);
    c.change(out);
    std::swap(out.sender, out.recipient);
    inbound.push_back(in);
    outbound.push_back(out);
  }
  // Both sets are checked on the left session: only the direction says which party must be this
  // device.
  const std::vector<bool> in_passed = runtime_.run(check_offers(left_, inbound, Direction::Inbound));
  const std::vector<bool> out_passed = runtime_.run(check_offers(left_, outbound, Direction::Outbound));
  // Every case must have the same result in both directions, the passing ones as well as the
  // failing.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(in_passed[i], cases[i].passes) << "inbound: " << cases[i].name;
    EXPECT_EQ(out_passed[i], cases[i].passes) << "outbound: " << cases[i].name;
  }
  // A sound offer read the wrong way round.
  const std::vector<bool> reversed = runtime_.run(check_offers(left_, inbound, Direction::Outbound));
  // The first case is the unchanged offer, so only the parties standing the wrong way round can
  // make it fail.
  EXPECT_FALSE(reversed[0]);
}

// A command this device would send to the peer, together with what the peer answers.
struct AnswerCase {
  const char* name;
  CloudCommand command;
  std::optional<CloudReply> reply;  // none: the command itself is refused
  bool passes;
};

asio::awaitable<std::vector<bool>> check_answers(std::shared_ptr<lib::PeerSession> session,
                                                 std::vector<AnswerCase> cases) {
  ExchangeContext context(session, RecordHost());
  std::vector<bool> passed;
  for (const AnswerCase& c : cases) {
    // The command is checked as outbound, since an accept carries an offer of this device's own
    // host. The result tells the next check which answer is due.
    auto expected = cloud_control::check_cloud_command(context, c.command, cloud_control::Direction::Outbound);
    bool ok = expected.has_value();
    // Without a reply the command check alone decides.
    if (ok && c.reply) {
      // The answer comes from the peer, so an offer in it must name the peer as its sender.
      ok = bool(cloud_control::check_cloud_answer(context, *expected, *c.reply, cloud_control::Direction::Inbound));
    }
    passed.push_back(ok);
  }
  co_return passed;
}

TEST_F(RecordExchangeTest, AnswersMustBeTheOnesTheirCommandsAskFor) {
  const CloudIntegration integration = test_integration('6');
  // One entry more than a list may name. The first two characters number the entries, so the ids
  // differ and only the count can be refused.
  std::vector<CloudIntegration> full;
  for (int i = 0; i < 33; ++i) {
    CloudIntegration entry = test_integration('1');
    entry.id[0] = "0123456789abcdef"[i % 16];
    entry.id[1] = "0123456789abcdef"[i / 16];
    full.push_back(entry);
  }
  // The same entries without the last, exactly at the limit.
  const std::vector<CloudIntegration> thirty_two(full.begin(), full.begin() + 32);
  CloudIntegration disabled = integration;
  disabled.enabled = false;
  // Both offers are for one integration and have the same key id; they differ only in who sends
  // and who receives.
  const CloudControlOffer peer_offer = right_host_->make_offer(integration);
  CloudControlOffer own_offer = left_host_->make_offer(integration);
  CloudControlAck ack;
  ack.integration_id = *core::domain::parse_uuid(integration.id);
  ack.key_id = own_offer.key_id;
  CloudControlAck other_key = ack;
  // A single bit makes it another key, while the integration id still fits.
  other_key.key_id[0] ^= 1;

  const CloudCommand list = cloud_actions::ControlList();
  const CloudCommand offer = offer_command_for(integration);
  // Accepting means asking the peer to take this device's offer, so it is the own offer that goes
  // out.
  const CloudCommand accept = cloud_actions::ControlAccept{own_offer};
  const CloudCommand confirm = cloud_actions::ControlConfirm{ack};
  // Every kind of expectation has an answer that fits and at least one that does not. The last
  // three are refused as commands, before any answer is looked at.
  std::vector<AnswerCase> cases = {
      {"no integrations", list, CloudReply(cloud_results::Integrations{}), true},
      {"32 integrations", list, CloudReply(cloud_results::Integrations{thirty_two}), true},
      {"33 integrations", list, CloudReply(cloud_results::Integrations{full}), false},
      {"one id twice", list, CloudReply(cloud_results::Integrations{{integration, integration}}), false},
      {"a disabled one", list, CloudReply(cloud_results::Integrations{{integration, disabled}}), false},
      {"an offer of the peer", offer, CloudReply(cloud_results::Offer{peer_offer}), true},
      {"an offer of another integration", offer,
       CloudReply(cloud_results::Offer{right_host_->make_offer(test_integration('9'))}), false},
      {"an offer of this device", offer, CloudReply(cloud_results::Offer{own_offer}), false},
      {"the acknowledgement", accept, CloudReply(cloud_results::ControlAck{ack}), true},
      {"an acknowledgement of another key", accept, CloudReply(cloud_results::ControlAck{other_key}), false},
      {"an ack for an accept", accept, CloudReply(cloud_results::Ack{}), false},
      {"an ack for a confirm", confirm, CloudReply(cloud_results::Ack{}), true},
      {"integrations for a confirm", confirm, CloudReply(cloud_results::Integrations{}), false},
      {"a links command", CloudCommand(cloud_actions::Links{}), std::nullopt, false},
      {"a garbage listing", CloudCommand(cloud_actions::GarbageList{}), std::nullopt, false},
      {"an accept of the peer's own offer", CloudCommand(cloud_actions::ControlAccept{peer_offer}), std::nullopt, false},
  };
  const std::vector<bool> passed = runtime_.run(check_answers(left_, cases));
  // The results come back in the order of the cases, so a failure is reported under its case's
  // name.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(passed[i], cases[i].passes) << cases[i].name;
}

}  // namespace
}  // namespace quadrel::records
