// One record pull over loopback QUIC: a 1 MiB record in 32 parts pulled
// from a serving device, both hosts answering at once (the inventory, 32
// part requests and answers, the closing empty inventory, every frame
// strictly decoded and wiped, every host request checked around); beside
// it the same frames through the endpoint's frame writer and reader alone,
// and a bare pair of QUIC connections with the same transport parameters
// and TLS configuration moving the same frames, each decoded and wiped as
// it arrives.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_frames.h"

#include "json/parse.h"
#include "json/write.h"
#include "lib/peer_frames.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "records/exchange.h"
#include "text/base64.h"

namespace {

namespace quic = quadrel::lib::quic;
namespace records = quadrel::records;
using core::json::Value;

// Every rate in these benchmarks is figured on this size, the decoded record, not on the longer
// base64 text or the frames around it.
constexpr std::uint64_t kRecordBytes = 1048576;
// The division drops a remainder, so the record size must stay a whole multiple of the part size.
// Otherwise the parts would add up to less than kRecordBytes, the size BM_RecordPull demands.
constexpr std::uint64_t kParts = kRecordBytes / records::kPartBytes;
constexpr const char* kRecordId = "record-1";

// The serving host's 32 part texts.
const std::vector<std::string>& partTexts() {
  // Built on the first call and kept for the whole run, so later calls only hand out the
  // reference.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> made;
    for (std::uint64_t part = 0; part < kParts; ++part) {
      std::vector<std::uint8_t> bytes(records::kPartBytes);
      // The cast keeps the sum modulo 256: byte 2 of part 1 is 2 * 31 + 1 * 7 = 69. With 32 parts
      // the shift part * 7 stays at or below 217, so no two parts hold the same bytes.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + part * 7);
      made.push_back(core::text::encode_base64(bytes));
    }
    return made;
  }();
  return texts;
}

Value resultOf(std::string_view result) {
  Value out = Value::object();
  out.append("result", Value(result));
  return out;
}

// One revision, with sequence 1, is listed for a cursor of 0. Any later cursor gets an empty list,
// which tells the puller that nothing is left.
Value inventoryOf(std::uint64_t after) {
  Value revisions = Value::array();
  if (after == 0) {
    Value revision = Value::object();
    revision.append("sequence", Value(std::uint64_t{1}));
    revision.append("id", Value(kRecordId));
    revision.append("bytes", Value(kRecordBytes));
    revisions.push(std::move(revision));
  }
  Value out = resultOf("inventory");
  out.append("revisions", std::move(revisions));
  return out;
}

// Takes the object by value and hands it back, so that calls can be nested around resultOf without
// a named temporary.
Value withMember(Value out, std::string_view key, Value member) {
  out.append(key, std::move(member));
  return out;
}

// Both hosts at once: the serving one's inventory and parts, the pulling
// one's cursor, offsets, stored record and steps.
records::HostReply instantAnswer(const Value& command) {
  // The lookups are dereferenced directly, so a command must carry the members that its action
  // reads.
  const std::string& action = command.find("action")->as_string();
  if (action == "inventory") return inventoryOf(*command.find("after")->to_u64());
  if (action == "part") {
    // The part number indexes the texts unchecked and must be below kParts.
    return withMember(resultOf("part"), "data", Value(partTexts()[*command.find("part")->to_u64()]));
  }
  // The cursor is 0 however many pulls came before, so every iteration starts from nothing and
  // moves the whole record again.
  if (action == "cursor") return withMember(resultOf("cursor"), "sequence", Value(std::uint64_t{0}));
  if (action == "begin") return withMember(resultOf("offset"), "bytes", Value(std::uint64_t{0}));
  // Nothing is stored. The new offset is the one given plus the decoded size of the data: with
  // parts of 32768 bytes, the second arrives at offset 32768 and is answered with 65536.
  if (action == "receive") {
    const std::uint64_t offset = *command.find("offset")->to_u64();
    const std::uint64_t size = *core::text::base64_decoded_size(command.find("data")->as_string());
    return withMember(resultOf("offset"), "bytes", Value(offset + size));
  }
  if (action == "finish") {
    Value revision = Value::object();
    revision.append("sequence", Value(std::uint64_t{7}));
    revision.append("id", Value(kRecordId));
    revision.append("bytes", Value(kRecordBytes));
    return withMember(resultOf("stored"), "revision", std::move(revision));
  }
  if (action == "project") return withMember(resultOf("step"), "more", Value(false));
  return resultOf("ack");
}

// An awaitable starts only when it is awaited, and the command is held by reference, so the caller
// must keep the command alive until the answer is out.
asio::awaitable<records::HostReply> instantHost(const Value& command) { co_return instantAnswer(command); }

records::RecordHost benchHost() { return [](const Value& command) { return instantHost(command); }; }

// ---- through the record channel ---------------------------------------------------

using bench_endpoints::EndpointPair;

// A record-sync session with a lease fresh from now on each end.
std::shared_ptr<quadrel::lib::PeerSession> sessionOf(quadrel::lib::PeerTransport& transport,
                                                     std::shared_ptr<quic::Connection> connection, const char* local,
                                                     const char* peer) {
  return bench_frames::leasedSession(transport, std::move(connection), "account", local, peer,
                                     quadrel::lib::Purpose::Sync, std::nullopt);
}

// The session comes by value so that the coroutine's frame shares ownership of it, and the context
// lives in that frame across the wait.
asio::awaitable<bool> serveUntilTurn(std::shared_ptr<quadrel::lib::PeerSession> session) {
  records::ExchangeContext context(session, benchHost());
  co_return static_cast<bool>(co_await records::serve_records(context, false));
}

// Every failure returns 0, which can't equal kRecordBytes, so the caller needs just one
// comparison. The turn goes out after the pull has succeeded and lets the serving side finish.
asio::awaitable<std::uint64_t> pullThenTurn(std::shared_ptr<quadrel::lib::PeerSession> session) {
  records::ExchangeContext context(session, benchHost());
  const quadrel::Outcome pulled = co_await records::pull_records(context);
  if (!pulled) co_return 0;
  const records::Message turn = records::messages::Turn();
  if (!co_await records::send_message(session, turn)) co_return 0;
  co_return context.progress.bytes_received;
}

void BM_RecordPull(benchmark::State& state) {
  EndpointPair pair(true);
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  // Called for its effect alone: the base64 texts are made here, before the timed loop.
  partTexts();
  for (auto _ : state) {
    auto puller = sessionOf(*pair.client, pair.dialled, "here", "there");
    auto server = sessionOf(*pair.server, pair.accepted, "there", "here");
    // The serving side is spawned first because the next call blocks until the pull is over.
    auto serving = pair.runtime.spawn(serveUntilTurn(server));
    const std::uint64_t received = pair.runtime.run(pullThenTurn(puller));
    // The size is tested first, so after a failed pull, when the turn may not have been sent, this
    // doesn't wait on the serving side.
    if (received != kRecordBytes || !serving.get()) {
      state.SkipWithError("the pull failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordBytes));
}

std::vector<std::string> pullFrames();

// The received frame read as the channel reads it, then wiped.
bool decodeAndWipe(const quic::StreamBytes& bytes) {
  auto value = quadrel::lib::decode_frame(bytes);
  if (!value) return false;
  core::json::wipe_strings(*value);
  return true;
}

// The connection and the frames are made before the loop, leaving the two fresh sessions and the
// movement of the frames to be timed.
void BM_EndpointPullFrames(benchmark::State& state) {
  EndpointPair pair(true);
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<std::string> frames = pullFrames();
  for (auto _ : state) {
    auto puller = sessionOf(*pair.client, pair.dialled, "here", "there");
    auto server = sessionOf(*pair.server, pair.accepted, "there", "here");
    if (!pair.runtime.run(bench_frames::moveFrames(puller, server, &frames, &decodeAndWipe))) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordBytes));
}

// ---- the bare pair ------------------------------------------------------------

// The frames of one pull, in the order they travel: request, answer.
std::vector<std::string> pullFrames() {
  std::vector<std::string> frames;
  const auto text = [](const records::Message& message) { return *core::json::write(records::message_to_value(message)); };
  const auto reply = [](Value answer) {
    records::messages::Reply out;
    out.reply = std::move(answer);
    return records::Message(std::move(out));
  };
  frames.push_back(text(records::messages::Inventory{0, 1U}));
  frames.push_back(text(reply(inventoryOf(0))));
  for (std::uint64_t part = 0; part < kParts; ++part) {
    frames.push_back(text(records::messages::Part{kRecordId, part}));
    frames.push_back(text(reply(withMember(resultOf("part"), "data", Value(partTexts()[part])))));
  }
  // The cursor is now 1, the sequence of the one revision listed, so the answer is the empty
  // inventory.
  frames.push_back(text(records::messages::Inventory{1, 1U}));
  frames.push_back(text(reply(inventoryOf(1))));
  return frames;
}

void BM_BarePullFrames(benchmark::State& state) {
  bare_quic::BarePair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<std::string> frames = pullFrames();
  for (auto _ : state) {
    if (!bench_frames::moveBareFrames(pair, frames, &decodeAndWipe)) {
      state.SkipWithError("a frame did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordBytes));
}

// Wall time is measured for all three, since much of a transfer is spent waiting or on other
// threads, which the CPU time of the benchmark's thread would miss.
BENCHMARK(BM_BarePullFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointPullFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordPull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
