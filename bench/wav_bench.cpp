// Recordings in and out as WAV files, an hour at a time: rendering a
// one-hour recording (3600 stored one-second parts) into a scratch WAV file,
// and importing a one-hour 44.1 kHz stereo WAV file (converted to 16 kHz
// mono, then appended part by part to a new recording). Both report the
// time per hour of audio and MB/s of the file written or read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_processing/wav_header.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "store/notes.h"
#include "vault/vault.h"
#include "wav/render_import.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

constexpr std::uint64_t kHourSeconds = 3600;

// Speech-level noise: a cheap generator, so the audio does not compress away.
std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint32_t seed) {
  // The generator is a 32-bit xorshift, so one seed gives the same bytes on every run. A seed of 0
  // would stay 0 and turn every sample into -3000, so callers pass another value.
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; i += 2) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // The remainder lies in 0 to 6000, so samples run from -3000 to 3000. They are stored low byte
    // first: -2 (0xFFFE) becomes FE, FF. With an odd size the last sample keeps just its low byte.
    const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>(seed % 6001) - 3000);
    out[i] = static_cast<std::uint8_t>(sample);
    if (i + 1 < size) out[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
  }
  return out;
}

// A notebook in its own temporary folder, removed at the end.
struct BenchNotebook {
  fs::path root;
  // Null when the notebook could not be opened; the benchmarks test it before use and skip with an
  // error.
  std::unique_ptr<NotebookStore> store;

  explicit BenchNotebook(const std::string& name) {
    // The process number in the name keeps two runs at the same time apart. What an earlier run
    // left under the same name is deleted first, so the store starts in an empty place.
    root = fs::temp_directory_path() / ("zelvan-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    NotebookKey key;
    key.fill(9);
    auto opened = store::open_store(root.string(), key, NotebookConfig{});
    if (opened) store = std::move(*opened);
  }
  ~BenchNotebook() {
    // The store goes before its folder, so nothing in the folder is still in use when it is
    // deleted. The error_code overload keeps a failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// A ready recording of one hour in one-second parts.
EngineResult<std::string> add_hour_recording(NotebookStore& store) {
  const std::string id = *core::new_id();
  note_record::NotebookNote note;
  note.capture.recording_id = *core::domain::parse_uuid(id);
  note.capture.state = note_record::ManifestState::Ready;
  note.title = "hour";
  // 32000 bytes are one second of 16 kHz mono sound at two bytes a sample. The same second is
  // sealed 3600 times below, under a name that differs by the part's number.
  const auto second = noise_bytes(32000, 7);
  for (std::uint64_t i = 0; i < kHourSeconds; ++i) {
    note_record::SegmentCommit segment;
    segment.segment_id = *core::domain::parse_uuid(*core::new_id());
    segment.track_id = note.capture.recording_id;
    // The same i numbers the segment here and its audio row below; the two loops must count alike
    // for the note to describe the stored parts.
    segment.sequence_number = i;
    segment.monotonic_start_ns = i * 1'000'000'000;
    segment.duration_ns = 1'000'000'000;
    note.capture.committed_segments.push_back(segment);
  }
  // The note and its 3600 parts share one transaction, which spares a commit for every part. The
  // first failing step ends the lambda with its error, and the caller gets that instead of an id.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    const std::string text = *note_record::encode_note(note);
    ZV_TRY_ASSIGN(const auto sealed_note,
                  vault::seal_payload(*store.vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, sealed_note}));
    for (std::uint64_t i = 0; i < kHourSeconds; ++i) {
      ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, "audio:" + id + ":" + std::to_string(i), second));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {id, i, sealed}));
    }
    return {};
  }));
  return id;
}

void BM_RenderOneHour(benchmark::State& state) {
  BenchNotebook notebook("render-bench");
  if (!notebook.store) return state.SkipWithError("notebook did not open");
  const auto id = add_hour_recording(*notebook.store);
  if (!id) return state.SkipWithError(id.error().detail.c_str());
  // 3600 * 32000 + 44 = 115,200,044 bytes: the samples and a 44-byte WAV header.
  const std::uint64_t file_bytes = kHourSeconds * 32000 + 44;
  for (auto _ : state) {
    auto path = wav::render_wav(*notebook.store, *id);
    if (!path) return state.SkipWithError(path.error().detail.c_str());
    // The rendered file is deleted with the clock stopped, so the time covers the rendering alone
    // and the files do not pile up.
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  // An inverted rate is seconds per iteration: 3 renderings in 6 s are 0.5 per second, shown as 2
  // s per hour of audio.
  state.counters["s_per_audio_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
}
// A fixed iteration count spares the library's trial runs, which would build the one-hour
// recording again each time.
BENCHMARK(BM_RenderOneHour)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Imports one hour at `rate` Hz with `channels` channels.
void import_one_hour(benchmark::State& state, std::uint32_t rate, std::uint16_t channels) {
  BenchNotebook notebook("import-bench");
  if (!notebook.store) return state.SkipWithError("notebook did not open");
  const std::uint64_t frame_bytes = channels * 2u;
  // For 44.1 kHz stereo this is 3600 * 44100 * 4 = 635,040,000. It must stay below 2^32, because
  // the header takes the size as a 32-bit number.
  const std::uint64_t data_bytes = kHourSeconds * rate * frame_bytes;
  const fs::path input = notebook.root / "hour.wav";
  {
    // The stream lives in a scope of its own, so the file is flushed and closed before the import
    // reads it.
    std::ofstream out(input, std::ios::binary);
    const auto header = wav::wav_header(static_cast<std::uint32_t>(data_bytes), rate, channels);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    const auto ten_seconds = noise_bytes(rate * frame_bytes * 10, 11);
    // Ten seconds of noise are written 360 times, which meets data_bytes exactly: 635,040,000 /
    // 1,764,000 = 360 for 44.1 kHz stereo.
    for (std::uint64_t written = 0; written < data_bytes; written += ten_seconds.size()) {
      out.write(reinterpret_cast<const char*>(ten_seconds.data()), static_cast<std::streamsize>(ten_seconds.size()));
    }
  }
  for (auto _ : state) {
    auto note = wav::import_wav(*notebook.store, input.string(), "Imported hour", 1);
    if (!note) return state.SkipWithError(note.error().detail.c_str());
    // The imported note is deleted off the clock, so a later import does not meet a notebook that
    // grew by an hour.
    state.PauseTiming();
    (void)store::delete_note(*notebook.store, core::domain::format_uuid(note->capture.recording_id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (data_bytes + 44)));
  state.counters["s_per_audio_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
}

void BM_ImportOneHour44kStereo(benchmark::State& state) { import_one_hour(state, 44100, 2); }
BENCHMARK(BM_ImportOneHour44kStereo)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same hour already in the engine's format: the appending alone.
void BM_ImportOneHour16kMono(benchmark::State& state) { import_one_hour(state, 16000, 1); }
BENCHMARK(BM_ImportOneHour16kMono)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
