// One shared snapshot of 8 MiB over loopback QUIC: the recipient asks for
// it, copies its 256 parts into its host and ends the exchange, the owner
// answering each request through its host, both hosts answering at once
// (every frame strictly decoded and wiped, every part's canonical base64
// checked, every host request checked around); beside it the same frames
// through the endpoint's frame writer and reader alone, and a bare pair of
// QUIC connections with the same transport parameters and TLS configuration
// moving the same frames, each decoded and wiped as it arrives and each
// part's base64 checked.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_frames.h"

#include "json/parse.h"
#include "json/write.h"
#include "lib/peer_frames.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "shared_records.h"
#include "text/base64.h"

namespace {

namespace quic = quadrel::lib::quic;
namespace shared = quadrel::shared_records;
namespace records = quadrel::records;
using core::json::Value;

constexpr std::uint64_t kSnapshotBytes = shared::kMaxSnapshotBytes;
constexpr std::uint64_t kParts = kSnapshotBytes / shared::kPartBytes;
constexpr std::uint64_t kVersion = 3;

// The owner's host's 256 part texts.
const std::vector<std::string>& partTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> made;
    for (std::uint64_t part = 0; part < kParts; ++part) {
      std::vector<std::uint8_t> bytes(shared::kPartBytes);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + part * 7);
      made.push_back(core::text::encode_base64(bytes));
    }
    return made;
  }();
  return texts;
}

Value sharedAnswer(const shared::SharedReply& reply) {
  Value out = Value::object();
  out.append("result", Value("shared"));
  out.append("reply", shared::shared_reply_value(reply));
  return out;
}

// Both hosts at once: the owner's snapshot and parts, the recipient's
// resume point, offsets and applied version.
records::HostReply instantAnswer(const Value& command) {
  const Value& step = *command.find("command");
  const std::string& action = step.find("action")->as_string();
  if (action == "snapshot") return sharedAnswer(shared::replies::Snapshot{kVersion, kSnapshotBytes, "digest"});
  if (action == "part") return sharedAnswer(shared::replies::Part{partTexts()[*step.find("part")->to_u64()]});
  if (action == "begin") return sharedAnswer(shared::replies::Offset{0});
  if (action == "receive") {
    const std::uint64_t offset = *step.find("offset")->to_u64();
    const std::uint64_t size = *core::text::base64_decoded_size(step.find("data")->as_string());
    return sharedAnswer(shared::replies::Offset{offset + size});
  }
  return sharedAnswer(shared::replies::Applied{kVersion});
}

asio::awaitable<records::HostReply> instantHost(const Value& command) { co_return instantAnswer(command); }

records::RecordHost benchHost() { return [](const Value& command) { return instantHost(command); }; }

const std::string kOwnerAccount = "1b4e28ba-2fa1-11d2-883f-000000000100";
const std::string kRecipientAccount = "1b4e28ba-2fa1-11d2-883f-000000000200";

core::sharing::SharedScope scopeOf(const quadrel::lib::PeerTransport& owner,
                                   const quadrel::lib::PeerTransport& recipient) {
  core::sharing::SharedScope scope;
  scope.recipient_email = "r@example.com";
  scope.share_id = "1b4e28ba-2fa1-11d2-883f-000000000050";
  scope.owner_account = kOwnerAccount;
  scope.recipient_account = kRecipientAccount;
  scope.resource_kind = "notebook";
  scope.generation = 1;
  scope.owner_device = "1b4e28ba-2fa1-11d2-883f-000000000001";
  scope.owner_endpoint = quadrel::lib::endpoint_id_text(owner.endpoint->id());
  scope.recipient_device = "1b4e28ba-2fa1-11d2-883f-000000000002";
  scope.recipient_endpoint = quadrel::lib::endpoint_id_text(recipient.endpoint->id());
  return scope;
}

// ---- through the shared channel ---------------------------------------------------

using bench_endpoints::EndpointPair;

// A shared session with a lease fresh from now on each end.
std::shared_ptr<quadrel::lib::PeerSession> sessionOf(quadrel::lib::PeerTransport& transport,
                                                     std::shared_ptr<quic::Connection> connection,
                                                     const std::string& account, const char* local, const char* peer,
                                                     const core::sharing::SharedScope& scope) {
  return bench_frames::leasedSession(transport, std::move(connection), account, local, peer,
                                     quadrel::lib::Purpose::SharedSync, scope);
}

asio::awaitable<bool> exchange(std::shared_ptr<quadrel::lib::PeerSession> session) {
  co_return static_cast<bool>(co_await shared::run_shared_exchange(std::move(session), benchHost()));
}

void BM_SharedSnapshot(benchmark::State& state) {
  EndpointPair pair(true);
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  partTexts();
  const core::sharing::SharedScope scope = scopeOf(*pair.server, *pair.client);
  for (auto _ : state) {
    auto recipient = sessionOf(*pair.client, pair.dialled, kRecipientAccount, "here", "there", scope);
    auto owner = sessionOf(*pair.server, pair.accepted, kOwnerAccount, "there", "here", scope);
    auto serving = pair.runtime.spawn(exchange(owner));
    if (!pair.runtime.run(exchange(recipient)) || !serving.get()) {
      state.SkipWithError("the session failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSnapshotBytes));
}

// The frames of one session, in the order they travel: request, answer.
std::vector<std::string> sessionFrames() {
  std::vector<std::string> frames;
  const auto text = [](const shared::Message& message) { return *core::json::write(shared::message_to_value(message)); };
  const auto reply = [](shared::SharedReply answer) { return shared::Message(shared::messages::Reply{std::move(answer)}); };
  frames.push_back(text(shared::messages::Snapshot{}));
  frames.push_back(text(reply(shared::replies::Snapshot{kVersion, kSnapshotBytes, "digest"})));
  for (std::uint64_t part = 0; part < kParts; ++part) {
    frames.push_back(text(shared::messages::Part{kVersion, part}));
    frames.push_back(text(reply(shared::replies::Part{partTexts()[part]})));
  }
  frames.push_back(text(shared::messages::Done{}));
  frames.push_back(text(shared::messages::Ack{}));
  return frames;
}

// The received frame decoded as JSON; a part's data checked as canonical
// base64 of 1 to 32768 bytes; everything wiped.
bool readFrame(const quic::StreamBytes& bytes) {
  auto value = quadrel::lib::decode_frame(bytes);
  if (!value) return false;
  bool ok = true;
  if (const Value* reply = value->find("reply")) {
    if (const Value* data = reply->find("data")) {
      const auto decoded = core::text::decode_base64_secure(data->as_string());
      ok = decoded && !decoded->empty() && decoded->size() <= shared::kPartBytes &&
           data->as_string().size() <= shared::kMaxPartCharacters;
    }
  }
  core::json::wipe_strings(*value);
  return ok;
}

void BM_EndpointSharedFrames(benchmark::State& state) {
  EndpointPair pair(true);
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  const core::sharing::SharedScope scope = scopeOf(*pair.server, *pair.client);
  const std::vector<std::string> frames = sessionFrames();
  for (auto _ : state) {
    auto recipient = sessionOf(*pair.client, pair.dialled, kRecipientAccount, "here", "there", scope);
    auto owner = sessionOf(*pair.server, pair.accepted, kOwnerAccount, "there", "here", scope);
    if (!pair.runtime.run(bench_frames::moveFrames(recipient, owner, &frames, &readFrame))) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSnapshotBytes));
}

// ---- the bare pair ------------------------------------------------------------

void BM_BareSharedFrames(benchmark::State& state) {
  bare_quic::BarePair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<std::string> frames = sessionFrames();
  for (auto _ : state) {
    if (!bench_frames::moveBareFrames(pair, frames, &readFrame)) {
      state.SkipWithError("a frame did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSnapshotBytes));
}

BENCHMARK(BM_BareSharedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointSharedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharedSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
