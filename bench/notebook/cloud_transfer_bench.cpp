// 16 MiB of direct-log content (390 one-second audio chunks of 32,000 bytes
// of one note, flushed into signed revisions beforehand) from device A to
// device B through the cloud actions, and B's receipts back to A, beside a
// bare program in the same run:
// - BM_CloudTransfer: on A "prepare" until done, "outgoing", every "read"
//   slice and "uploaded"; on B "receive_begin", every "receive_part" and
//   "receive_finish" of each delta, "apply" until done; then B's receipts
//   the same way back to A; rounds of these while A has unacknowledged
//   deltas at its limit. The commits of both databases are counted.
// - BM_BareTransfer: for every object the transfer made, random bytes of
//   its size sealed whole under a notebook's vault, hashed and opened; the
//   16 MiB of log content sealed again in parts of 32,768 bytes (the
//   receiver's log); and as many commits as the transfer made, with the
//   same journal and durability (WAL, synchronous FULL), that together
//   store the sealed objects and the sealed parts once.
// The devices are made and A's log filled outside the timed part.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/testing/cloud_devices.h"
#include "direct/flush.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "note_record/note_record.h"
#include "sql/run.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using core::json::Value;
using Device = test_support::CloudDevice;
using test_support::cloud_command;

constexpr std::size_t kChunks = 390;  // 16 MiB of log with the note
constexpr std::size_t kChunkBytes = 32000;
const std::string kIntegration(test_support::kCloudIntegration);

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

std::vector<std::uint8_t> random_bytes(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(seed >> 56);
  }
  return out;
}

int count_commit(void* counter) {
  ++*static_cast<std::uint64_t*>(counter);
  return 0;
}

// Two linked devices, A's log holding the recording.
class Transfer {
 public:
  Transfer() {
    test_support::approve_peer(*a_.store, b_.scope);
    test_support::approve_peer(*b_.store, a_.scope);
    cloud_sync::Secrets record = *cloud_sync::load_integrations(*a_.store);
    record.integrations.emplace(kIntegration, test_support::drive_config(kIntegration));
    check(static_cast<bool>(cloud_sync::save_integrations(*a_.store, record)), "integrations");
    check(static_cast<bool>(test_support::link_devices(a_, b_)), "link");
    record_on_a();
  }

  // The whole transfer; the commits of both databases.
  std::uint64_t run() {
    std::uint64_t commits = 0;
    sqlite3_commit_hook(a_.store->db.handle(), &count_commit, &commits);
    sqlite3_commit_hook(b_.store->db.handle(), &count_commit, &commits);
    // A prepares as many deltas as it may have unacknowledged, B acknowledges
    // a delta once its entries are whole; rounds until nothing is left.
    for (int round = 0;; ++round) {
      check(round < 1000, "never ends");
      for (bool more = true; more;) more = ok(a_, b_.scope, cloud_command("prepare")).find("more")->as_bool();
      const std::vector<std::string> deltas = upload(a_, b_.scope);
      for (const std::string& id : deltas) deliver(b_, a_.scope, id);
      for (bool more = true; more;) more = ok(b_, a_.scope, cloud_command("apply")).find("more")->as_bool();
      const std::vector<std::string> receipts = upload(b_, a_.scope);
      for (const std::string& id : receipts) deliver(a_, b_.scope, id);
      if (deltas.empty() && receipts.empty()) break;
    }
    sqlite3_commit_hook(a_.store->db.handle(), nullptr, nullptr);
    sqlite3_commit_hook(b_.store->db.handle(), nullptr, nullptr);
    return commits;
  }

  std::uint64_t log_rows(bool on_a) {
    NotebookStore& store = *(on_a ? a_ : b_).store;
    return std::get<0>(*sql::query_row<std::uint64_t>(store.db, sql::Sql("SELECT COUNT(*) FROM direct_log"), {}));
  }
  std::uint64_t log_bytes() {
    return std::get<0>(*sql::query_row<std::uint64_t>(a_.store->db, sql::Sql("SELECT SUM(bytes) FROM direct_log"), {}));
  }
  std::uint64_t received_log_bytes() {
    return std::get<0>(*sql::query_row<std::uint64_t>(b_.store->db, sql::Sql("SELECT SUM(bytes) FROM direct_log"), {}));
  }
  test_support::CloudCopies cloud;

 private:
  Value ok(Device& device, const peers::PeerScope& peer, const std::string& text) {
    auto answer = test_support::run_named(device, peer, text);
    check(static_cast<bool>(answer), answer ? "" : answer.error().detail);
    return *answer;
  }
  std::vector<std::string> upload(Device& device, const peers::PeerScope& peer) {
    auto ids = test_support::upload_outgoing(device, peer, cloud);
    check(static_cast<bool>(ids), ids ? "" : ids.error().detail);
    return *ids;
  }
  void deliver(Device& device, const peers::PeerScope& peer, const std::string& id) {
    auto finished = test_support::deliver_object(device, peer, cloud, id);
    check(static_cast<bool>(finished), finished ? "" : finished.error().detail);
  }
  void record_on_a() {
    NotebookStore& store = *a_.store;
    check(static_cast<bool>(sql::execute(store.db, sql::Sql("UPDATE direct_scan SET complete=1"))), "scan");
    const std::string id = *core::new_id();
    note_record::NotebookNote note;
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = note_record::ManifestState::Ready;
    note.title = "Planning call";
    const std::string text = *note_record::encode_note(note);
    auto sealed = vault::seal_payload(*store.vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    check(sealed && sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed}), "note");
    for (std::size_t i = 0; i < kChunks; ++i) {
      auto chunk =
          vault::seal_payload(*store.vault, "audio:" + id + ":" + std::to_string(i), random_bytes(kChunkBytes, i));
      check(chunk && sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"),
                                  {id, static_cast<std::int64_t>(i), *chunk}),
            "audio");
    }
    for (bool more = true; more;) {
      auto step = direct::flush_step(store);
      check(static_cast<bool>(step), "flush");
      more = step->more;
    }
  }

  Device a_{"bench-cloud-a", test_support::kSessionDevice};
  Device b_{"bench-cloud-b", test_support::kDeviceB};
};

// What the last transfer made, for the bare program.
struct Made {
  std::vector<std::size_t> objects;
  std::uint64_t log_bytes = 0;
  std::uint64_t commits = 0;
};

Made& made() {
  static Made instance;
  return instance;
}

void BM_CloudTransfer(benchmark::State& state) {
  Made& m = made();
  std::uint64_t received = 0, deltas = 0, a_rows = 0, b_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto transfer = std::make_unique<Transfer>();
    state.ResumeTiming();
    m.commits = transfer->run();
    state.PauseTiming();
    m.log_bytes = transfer->log_bytes();
    received = transfer->received_log_bytes();
    deltas = 0;
    for (const auto& [id, object] : transfer->cloud) deltas += object.channel == "delta" ? 1 : 0;
    a_rows = transfer->log_rows(true);
    b_rows = transfer->log_rows(false);
    m.objects.clear();
    for (const auto& [id, object] : transfer->cloud) m.objects.push_back(object.bytes.size());
    transfer.reset();
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(m.objects.size());
  state.counters["deltas"] = static_cast<double>(deltas);
  state.counters["a_log_rows"] = static_cast<double>(a_rows);
  state.counters["b_log_rows"] = static_cast<double>(b_rows);
  state.counters["commits"] = static_cast<double>(m.commits);
  state.counters["log_MiB"] = static_cast<double>(m.log_bytes) / (1 << 20);
  state.counters["received_MiB"] = static_cast<double>(received) / (1 << 20);
}

void BM_BareTransfer(benchmark::State& state) {
  const Made& m = made();
  if (m.commits == 0) {
    state.SkipWithError("run BM_CloudTransfer first");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto notebook = std::make_unique<bench::TempNotebook>("cloud-bare");
    NotebookStore& store = *notebook->store;
    check(static_cast<bool>(sql::execute(store.db, sql::Sql("CREATE TABLE bare(n INTEGER PRIMARY KEY, bytes BLOB)"))),
          "table");
    std::vector<std::vector<std::uint8_t>> plain;
    for (std::size_t i = 0; i < m.objects.size(); ++i) plain.push_back(random_bytes(m.objects[i], i));
    const std::vector<std::uint8_t> log = random_bytes(m.log_bytes, 99);
    state.ResumeTiming();
    std::vector<std::uint8_t> stored;
    for (const auto& bytes : plain) {
      auto sealed = vault::seal_payload(*store.vault, "cloud-object", bytes);
      check(static_cast<bool>(sealed), "seal");
      benchmark::DoNotOptimize(core::text::sha256_hex(
          std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size())));
      auto opened = vault::open_payload(*store.vault, "cloud-object", *sealed);
      check(opened && opened->size() == bytes.size(), "open");
      stored.insert(stored.end(), sealed->begin(), sealed->end());
    }
    for (std::uint64_t at = 0; at < log.size(); at += cloud_sync::kPieceBytes) {
      const std::size_t n = std::min<std::uint64_t>(cloud_sync::kPieceBytes, log.size() - at);
      auto sealed = vault::seal_payload(*store.vault, "log-part", {log.data() + at, n});
      check(static_cast<bool>(sealed), "seal part");
      stored.insert(stored.end(), sealed->begin(), sealed->end());
    }
    const std::size_t share = stored.size() / m.commits + 1;
    for (std::uint64_t c = 0; c < m.commits; ++c) {
      const std::size_t from = std::min(stored.size(), c * share), n = std::min(share, stored.size() - from);
      check(static_cast<bool>(sql::execute(
                store.db, sql::Sql("INSERT INTO bare(bytes) VALUES(?1)"),
                {std::vector<std::uint8_t>(stored.begin() + static_cast<std::ptrdiff_t>(from),
                                           stored.begin() + static_cast<std::ptrdiff_t>(from + n))})),
            "commit");
    }
    state.PauseTiming();
    notebook.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CloudTransfer)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareTransfer)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
