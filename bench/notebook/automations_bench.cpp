// Automations: "step" over a journal of 10 and of 10,000 ready events (each
// call must do bounded work, so the two should cost the same), and
// "publish_folder" of a 10 MB delivery beside writing, flushing and
// renaming the same bytes into the same folder by hand in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "automations/automation_store.h"
#include "automations/deliveries.h"
#include "automations/delivery_actions.h"
#include "automations/rule_actions.h"
#include "bench_notebook.h"
#include "documents/documents.h"
#include "platform/file_io.h"
#include "sql/run.h"
#include "vault/sealed_json.h"

namespace {

using namespace zelvan;
using namespace zelvan::automations;
using core::domain::format_uuid;
namespace fs = std::filesystem;

// Times stepping automation rules through an event journal, and publishing a stored delivery into
// a folder. The step benchmark queues its events once and rewinds the rule's cursor before each
// call. The folder benchmarks share a fixture that writes a delivery and its sealed parts straight
// into the notebook's tables, in the middle of an attempt. The hand-written floor writes the same
// bytes, either from memory or from those sealed parts. Setup failures abort the process, so no
// figure comes from a half-built notebook.
Uuid new_id() { return *documents::new_uuid(); }

// Revision 1 set here is also what the folder fixture writes into its delivery record and row;
// change them together.
AutomationRule rule_of(Trigger trigger, DestinationKind kind, ExportFormat format) {
  AutomationRule rule;
  rule.config.id = new_id();
  rule.config.name = "Bench";
  rule.config.trigger = trigger;
  rule.config.destination_kind = kind;
  rule.config.format = format;
  rule.config.sections = {ExportSection::Transcript};
  rule.revision = 1;
  rule.enabled = true;
  return rule;
}

void BM_Step(benchmark::State& state) {
  bench::TempNotebook notebook("automation-step");
  NotebookStore& store = *notebook.store;
  const Uuid document = new_id();
  std::vector<SealedEvent> events;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    // The event id is made from the trigger and this revision, so each event gets a fresh revision
    // while all share one document.
    const Uuid revision = new_id();
    events.push_back(*seal_event(store, ReadyEvent{event_id_of(Trigger::TranscriptReady, revision),
                                                   Trigger::TranscriptReady, document, std::nullopt, revision, i}));
  }
  if (!queue_event(store, events)) std::abort();
  // A rule of another trigger: each step reads one event and moves on.
  const AutomationRule rule = rule_of(Trigger::SummaryReady, DestinationKind::Webhook, ExportFormat::Json);
  if (!store_rule(store, rule, 0)) std::abort();
  // Read once, after the whole journal is queued, as the fixed point from which the cursor is
  // rewound.
  const std::int64_t last = *newest_event_seq(store);
  const std::string id = format_uuid(rule.config.id);
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the rule back five places before the newest event, so a step has the same few events
    // ahead of it at either journal size. If the newest is 10, the cursor returns to 5. Without
    // this, repeated steps would run out of events. The update happens while the timer is paused.
    if (!sql::execute(store.db, sql::Sql("UPDATE automation_rules SET cursor=?1 WHERE id=?2"), {last - 5, id})) {
      std::abort();
    }
    state.ResumeTiming();
    auto answer = step_rules(store, action::Step{1});
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
// Each Arg reaches the benchmark as state.range(0), the number of events queued.
BENCHMARK(BM_Step)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Shared by the publish and both floors, so their byte rates rest on the same amount of work.
constexpr std::size_t kPayloadBytes = 10'000'000;

std::vector<std::uint8_t> payload_bytes() {
  std::vector<std::uint8_t> bytes(kPayloadBytes);
  // Repeats the alphabet, so byte 26 is 'a' again and each call gives identical content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// A folder delivery in its attempt, its 10 MB payload stored in parts.
struct FolderDelivery {
  // Members are built in this order before the constructor body uses them. Keep only one fixture
  // alive at a time in a process: its notebook and folder paths differ only by process id, and a
  // second one would clear the first one's notebook.
  bench::TempNotebook notebook{"automation-folder"};
  fs::path folder = fs::temp_directory_path() / ("zelvan-automation-folder-" + std::to_string(::getpid()));
  Uuid id = new_id();
  Uuid attempt = new_id();

  FolderDelivery() {
    NotebookStore& store = *notebook.store;
    fs::create_directories(folder);
    const Uuid document = new_id();
    const AutomationRule rule = rule_of(Trigger::TranscriptReady, DestinationKind::Folder, ExportFormat::Markdown);
    if (!store_rule(store, rule, 0)) std::abort();
    const std::vector<std::uint8_t> bytes = payload_bytes();
    Delivery record;
    record.id = id;
    record.rule_id = rule.config.id;
    record.rule_revision = 1;
    record.destination_name = "Bench";
    record.destination_kind = DestinationKind::Folder;
    record.format = ExportFormat::Markdown;
    const Uuid revision = new_id();
    record.event = ReadyEvent{event_id_of(Trigger::TranscriptReady, revision), Trigger::TranscriptReady, document,
                              std::nullopt, revision, 1};
    record.selection = selection_for(rule.config, record.event);
    record.bytes = bytes.size();
    // Rounds up, so a remainder gets a part of its own: 10 bytes in parts of 4 give (10 + 3) / 4 =
    // 3.
    record.parts = (bytes.size() + kPartBytes - 1) / kPartBytes;
    for (std::uint64_t n = 0; n < record.parts; ++n) {
      const std::size_t start = n * kPartBytes;
      // The last part takes what is left: 10 bytes in parts of 4 are cut into 4, 4 and 2.
      const std::size_t length = std::min<std::size_t>(kPartBytes, bytes.size() - start);
      // Each part is sealed under a key made of the delivery id and its number; the floor below
      // must pass the same pair to open it.
      auto sealed = vault::seal_payload(*store.vault, part_key(id, n), {bytes.data() + start, length});
      if (!sealed || !sql::execute(store.db, sql::Sql("INSERT INTO automation_parts VALUES(?1,?2,?3)"),
                                   {format_uuid(id), n, *sealed})) {
        std::abort();
      }
    }
    // Sealed only now, because the record must already hold the byte and part counts that the row
    // repeats.
    auto sealed = vault::seal_json(*store.vault, delivery_key(id), delivery_to_value(record));
    // Writes the row as an attempt already under way: state 'sending', one attempt, and the
    // attempt id that the publish benchmark later presents.
    if (!sealed ||
        !sql::execute(store.db,
                      sql::Sql("INSERT INTO automation_deliveries(id,rule_id,rule_revision,event_id,state,attempts,"
                               "due,attempt_id,updated,bytes,parts,payload) VALUES(?1,?2,1,?3,'sending',1,?4,?5,0,?6,"
                               "?7,?8)"),
                      {format_uuid(id), format_uuid(rule.config.id), record.event.id,
                       std::numeric_limits<std::int64_t>::max(), format_uuid(attempt), record.bytes, record.parts,
                       *sealed})) {
      std::abort();
    }
  }
  // The body runs before the members are destroyed, so the output folder goes first and the
  // notebook then removes its own.
  ~FolderDelivery() { fs::remove_all(folder); }
};

void BM_PublishFolder(benchmark::State& state) {
  FolderDelivery delivery;
  for (auto _ : state) {
    // Presents the ids stored by the fixture. The same delivery is published again in each
    // iteration.
    auto answer = publish_folder(*delivery.notebook.store,
                                 action::PublishFolder{delivery.id, delivery.attempt, delivery.folder.string(), 0});
    // An answer of another kind aborts, so a refused publish cannot pass for a fast one.
    if (!answer || answer->find("kind")->as_string() != "saved") std::abort();
    state.PauseTiming();
    // Empties the folder off the clock, so the next publish does not meet the previous file.
    for (const auto& entry : fs::directory_iterator(delivery.folder)) fs::remove(entry.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
BENCHMARK(BM_PublishFolder)->Unit(benchmark::kMillisecond);

// The same bytes written, flushed and renamed by hand: the floor. With
// `open_parts`, the bytes come from the delivery's sealed parts, opened one
// by one as the publish must (the floor of the publish itself).
void write_fsync_rename(benchmark::State& state, bool open_parts) {
  // A folder name different from the fixture's, since both exist at once here.
  const fs::path folder = fs::temp_directory_path() / ("zelvan-automation-raw-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::vector<std::uint8_t> bytes = payload_bytes();
  FolderDelivery delivery;
  std::vector<sql::Bytes> sealed;
  // With open_parts false the condition fails at once and nothing is loaded. Otherwise the sealed
  // parts are all read before timing begins, which leaves the database reads out of the measured
  // floor.
  for (std::uint64_t n = 0; open_parts && n * kPartBytes < kPayloadBytes; ++n) {
    auto row = sql::query_row<sql::Bytes>(delivery.notebook.store->db,
                                          sql::Sql("SELECT payload FROM automation_parts WHERE id=?1 AND sequence=?2"),
                                          {format_uuid(delivery.id), n});
    if (!row) std::abort();
    sealed.push_back(std::get<0>(*row));
  }
  for (auto _ : state) {
    const fs::path partial = folder / ".partial";
    // O_EXCL makes the open fail if the partial file exists; the rename at the end of each round
    // frees the name.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (open_parts) {
      // Opens and writes one part at a time in sequence order, so the file gets the payload's
      // bytes in their original order.
      for (std::uint64_t n = 0; n < sealed.size(); ++n) {
        auto plain = vault::open_payload(*delivery.notebook.store->vault, part_key(delivery.id, n), sealed[n]);
        if (!plain || !core::platform::write_all(fd, *plain)) std::abort();
      }
    } else if (!core::platform::write_all(fd, bytes)) {
      std::abort();
    }
    // Flushed before the rename, so the final name does not appear ahead of the contents on disk.
    if (!core::platform::sync_file(fd)) std::abort();
    ::close(fd);
    if (::rename(partial.c_str(), (folder / "final.md").c_str()) != 0) std::abort();
    // A rename changes the directory, so the directory is synced as well to make the new name
    // durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    core::platform::sync_file(dir);
    ::close(dir);
    state.PauseTiming();
    // Removed off the clock, so each rename creates the final name instead of replacing an older
    // file.
    fs::remove(folder / "final.md");
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
void BM_WriteFsyncRename(benchmark::State& state) { write_fsync_rename(state, false); }
void BM_OpenPartsWriteFsyncRename(benchmark::State& state) { write_fsync_rename(state, true); }
BENCHMARK(BM_WriteFsyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPartsWriteFsyncRename)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
