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
#include "audio_tracks/render_import.h"
#include "bench_notebook.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "schema/open.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

constexpr std::uint64_t kHourSeconds = 3600;

// A notebook in its own temporary folder, removed at the end.
struct BenchNotebook {
  fs::path root;
  std::unique_ptr<NotebookStore> store;

  explicit BenchNotebook(const std::string& name) {
    root = fs::temp_directory_path() / ("zelvan-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    NotebookKey key;
    key.fill(9);
    auto opened = schema::open_notebook(root.string(), key, NotebookConfig{});
    if (opened) store = std::move(*opened);
  }
  ~BenchNotebook() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_RenderOneHour(benchmark::State& state) {
  BenchNotebook notebook("render-bench");
  if (!notebook.store) return state.SkipWithError("notebook did not open");
  const auto id = bench::add_recording(*notebook.store, kHourSeconds);
  if (!id) return state.SkipWithError(id.error().detail.c_str());
  const std::uint64_t file_bytes = kHourSeconds * 32000 + 44;
  for (auto _ : state) {
    auto path = wav::render_wav(*notebook.store, *id);
    if (!path) return state.SkipWithError(path.error().detail.c_str());
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["s_per_audio_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderOneHour)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Imports one hour at `rate` Hz with `channels` channels.
void import_one_hour(benchmark::State& state, std::uint32_t rate, std::uint16_t channels) {
  BenchNotebook notebook("import-bench");
  if (!notebook.store) return state.SkipWithError("notebook did not open");
  const std::uint64_t frame_bytes = channels * 2u;
  const std::uint64_t data_bytes = kHourSeconds * rate * frame_bytes;
  const fs::path input = notebook.root / "hour.wav";
  {
    std::ofstream out(input, std::ios::binary);
    const auto header = wav::wav_header(static_cast<std::uint32_t>(data_bytes), rate, channels);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    const auto ten_seconds = bench::noise_bytes(rate * frame_bytes * 10, 11);
    for (std::uint64_t written = 0; written < data_bytes; written += ten_seconds.size()) {
      out.write(reinterpret_cast<const char*>(ten_seconds.data()), static_cast<std::streamsize>(ten_seconds.size()));
    }
  }
  for (auto _ : state) {
    auto note = wav::import_wav(*notebook.store, input.string(), "Imported hour", 1);
    if (!note) return state.SkipWithError(note.error().detail.c_str());
    state.PauseTiming();
    (void)recordings::delete_note(*notebook.store, core::domain::format_uuid(note->capture.recording_id));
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
