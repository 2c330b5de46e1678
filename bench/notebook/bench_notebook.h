// Benchmark support: a notebook of its own under the temporary folder,
// removed afterwards, and ordinary transcript sentences.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "domain/ids.h"
#include "note_record/note_record.h"
#include "processing_devices/resources.h"
#include "schema/open.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace zelvan::bench {

// Gives benchmarks a throwaway notebook and repeatable contents for it. The class opens a store
// under a folder named after the benchmark and the process, and deletes that folder when it goes.
// The free functions make sentences and noise from a seed, so equal seeds give equal data between
// runs. The recording helper seals a note and its audio parts into such a store within one
// transaction.
class TempNotebook {
 public:
  explicit TempNotebook(const std::string& name, const NotebookConfig& config = {})
      : root_(std::filesystem::temp_directory_path() /
              ("zelvan-" + name + "-bench-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left, so the notebook starts empty.
    std::filesystem::remove_all(root_);
    NotebookKey key;
    key.fill(7);
    auto opened = schema::open_notebook(root_.string(), key, config);
    if (!opened) std::abort();
    store = std::move(*opened);
  }
  ~TempNotebook() {
    // Members outlive the destructor body, so the store is released by hand here; otherwise its
    // folder would be deleted while it was still open.
    store.reset();
    std::filesystem::remove_all(root_);
  }
  // A copy would delete the same folder a second time, under the other object's open store.
  TempNotebook(const TempNotebook&) = delete;
  TempNotebook& operator=(const TempNotebook&) = delete;

  std::unique_ptr<NotebookStore> store;

 private:
  std::filesystem::path root_;
};

// A device reading with room to spare: every budget lets the work run.
inline core::processing_devices::InferenceResources roomy_resources() {
  core::processing_devices::InferenceResources resources;
  // The shift by 30 counts in GiB: 4 of 8 GiB are free, sixteen times the 256 MiB threshold.
  resources.total_memory_bytes = 8ULL << 30;
  resources.available_memory_bytes = 4ULL << 30;
  resources.low_memory_threshold_bytes = 256ULL << 20;
  resources.thermal_pressure = core::processing_devices::ThermalPressure::Nominal;
  resources.processor_count = 8;
  return resources;
}

// About `words` words of ordinary speech, different for every seed.
inline std::string sentence(std::uint64_t seed, int words = 14) {
  static const char* const kWords[] = {"we",      "should", "review", "the",     "release", "plan",   "before",
                                       "friday",  "and",    "check",  "numbers", "with",    "design", "team",
                                       "because", "users",  "asked",  "for",     "faster",  "export"};
  std::string out;
  for (int w = 0; w < words; ++w) {
    // Unsigned arithmetic wraps, which this generator relies on.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!out.empty()) out += ' ';
    // Uses the high bits, because the low bits of a generator that wraps at a power of two repeat
    // after short periods.
    out += kWords[(seed >> 33) % std::size(kWords)];
  }
  return out;
}

// Speech-level noise: a cheap generator, so the audio does not compress away.
inline std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; i += 2) {
    // The seed must not be zero: shifts and xors keep zero at zero, and each sample would then be
    // -3000.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // The remainder runs from 0 to 6000, so samples lie between -3000 and 3000.
    const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>(seed % 6001) - 3000);
    out[i] = static_cast<std::uint8_t>(sample);
    // Samples are stored low byte first: -3000 is 0xF448 and becomes 48, F4. An odd size ends with
    // a low byte alone.
    if (i + 1 < size) out[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
  }
  return out;
}

// A ready recording of `seconds` stored one-second parts of noise, as a
// finished capture leaves it; answers its id.
inline EngineResult<std::string> add_recording(NotebookStore& store, std::uint64_t seconds,
                                               const std::string& title = "hour") {
  const std::string id = *core::new_id();
  note_record::NotebookNote note;
  note.capture.recording_id = *core::domain::parse_uuid(id);
  note.capture.state = note_record::ManifestState::Ready;
  note.title = title;
  // One second of 16 kHz mono at two bytes a sample is 32000 bytes. Each part seals this same
  // block, so the noise is generated once.
  const auto second = noise_bytes(32000, 7);
  for (std::uint64_t i = 0; i < seconds; ++i) {
    note_record::SegmentCommit segment;
    segment.segment_id = *core::domain::parse_uuid(*core::new_id());
    segment.track_id = note.capture.recording_id;
    segment.sequence_number = i;
    // Segments follow each other without gaps: number 2 starts at 2,000,000,000 ns, where number 1
    // ends.
    segment.monotonic_start_ns = i * 1'000'000'000;
    segment.duration_ns = 1'000'000'000;
    note.capture.committed_segments.push_back(segment);
  }
  // All rows share one transaction, so an hour does not cost 3600 separate commits. A failing step
  // returns its error through the ZV_TRY macros.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    const std::string text = *note_record::encode_note(note);
    ZV_TRY_ASSIGN(const auto sealed_note,
                  vault::seal_payload(*store.vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, sealed_note}));
    for (std::uint64_t i = 0; i < seconds; ++i) {
      // The binding names the recording and the part number, the same pair the row is stored
      // under, so readers must rebuild it exactly.
      ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, "audio:" + id + ":" + std::to_string(i), second));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {id, i, sealed}));
    }
    return {};
  }));
  return id;
}

}  // namespace zelvan::bench
