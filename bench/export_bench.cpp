// Exporting a one-hour recording (720 transcript segments, two named
// speakers) as Markdown, SRT and JSON, each beside "get" of the same note
// in the same run: "get" is the loading and decoding any export needs, so
// the ratio shows what the walk and the writer add on top.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_notebook.h"
#include "domain/ids.h"
#include "exports/export_command.h"
#include "json/write.h"
#include "speakers/speakers.h"
#include "store/notes.h"

namespace {

using namespace zelvan;
using core::domain::format_uuid;

// Times rendering a stored transcript to text formats against loading the same note and writing it
// out as JSON. One fixture, built on first use, holds a temporary notebook with a note, its
// transcript and a speaker revision, and each benchmark here works on that notebook. The export
// benchmark builds its request once, renders it on the clock, then releases the answer with the
// clock paused. With this count, segments starting 5 s apart fill 720 × 5 s = 3,600 s.
constexpr int kSegments = 720;

std::string fresh_id() { return *core::new_id(); }

struct HourLong {
  bench::TempNotebook notebook{"exports"};
  std::string note_id;

  // The note comes first because its recording id links the rest: the transcript revision, the
  // speaker revision and `note_id` are all built from it. Any step that fails here aborts, so no
  // benchmark runs on a half-filled notebook.
  HourLong() {
    NotebookStore& store = *notebook.store;
    auto note = store::create_note(store, "Weekly sync", 1000, std::nullopt);
    if (!note) std::abort();
    note->capture.state = note_record::ManifestState::Ready;
    note_record::TranscriptBundle bundle;
    bundle.revision.id = *core::domain::parse_uuid(fresh_id());
    bundle.revision.recording_id = note->capture.recording_id;
    bundle.model_id = "speech-small";
    speakers::SpeakerRevision labels;
    labels.id = fresh_id();
    labels.recording_id = format_uuid(note->capture.recording_id);
    labels.source = "model";
    labels.model_id = "diar";
    labels.speakers = {{"s0", "Ana"}, {"s1", "Ben"}};
    for (int s = 0; s < kSegments; ++s) {
      note_record::TranscriptSegment segment;
      segment.id = *core::domain::parse_uuid(fresh_id());
      segment.transcript_revision_id = bundle.revision.id;
      // Each segment lasts 4.8 s and leaves a gap of 0.2 s: the last one, s = 719, runs from
      // 3,595,000 to 3,599,800 ms.
      segment.start_ms = static_cast<std::uint64_t>(s) * 5000;
      segment.end_ms = segment.start_ms + 4800;
      segment.text = bench::sentence(static_cast<std::uint64_t>(s));
      bundle.segments.push_back(segment);
      // One turn per segment, with exactly its times. The speaker changes every three segments: 0
      // to 2 are "s0", 3 to 5 are "s1", 6 to 8 are "s0" again.
      labels.turns.push_back(speakers::SpeakerTurn{fresh_id(), segment.start_ms, segment.end_ms,
                                                   (s / 3) % 2 == 0 ? "s0" : "s1", 0.9f});
    }
    note->transcripts.push_back(std::move(bundle));
    if (!store::save_note(store, *note, false, false)) std::abort();
    note_id = format_uuid(note->capture.recording_id);
    if (!speakers::save_revision(store, labels, true, false)) std::abort();
  }
};

// The library may call a benchmark function several times while it looks for an iteration count;
// the static keeps those calls from building the notebook again.
HourLong& fixture() {
  static HourLong hour;
  return hour;
}

void BM_GetNote(benchmark::State& state) {
  HourLong& hour = fixture();
  for (auto _ : state) {
    auto answer = store::get_command(*hour.notebook.store, hour.note_id);
    if (!answer) state.SkipWithError("get failed");
    // Writing the reply as JSON is inside the measured time too.
    benchmark::DoNotOptimize(core::json::write(*answer, core::json::MemberOrder::Sorted));
  }
}
BENCHMARK(BM_GetNote)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state, core::ExportFormat format, bool speakers) {
  HourLong& hour = fixture();
  NotebookStore& store = *hour.notebook.store;
  exports::ExportCommand render{exports::export_action::Render{}};
  // A reference into the command itself, so the settings below change what `run_command` receives.
  // It stays valid only while `render.action` keeps holding a Render.
  auto& request = std::get<exports::export_action::Render>(render.action);
  request.selection.document_id = *core::domain::parse_uuid(hour.note_id);
  request.selection.format = format;
  request.selection.sections = {exports::ExportSection::Transcript};
  request.selection.timestamps = true;
  request.selection.speakers = speakers;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto answer = exports::run_command(store, render);
    if (!answer) {
      state.SkipWithError("export failed");
      // SkipWithError does not leave the loop by itself, and there is no answer to read below.
      break;
    }
    bytes = answer->find("bytes")->as_integer().magnitude;
    // The release is kept out of the measured time; it needs the id from the answer just rendered.
    state.PauseTiming();
    exports::ExportCommand release{exports::export_action::Release{
        *core::domain::parse_uuid(answer->find("id")->as_string())}};
    (void)exports::run_command(store, release);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The second argument becomes part of the benchmark's name; the last two are the format and
// whether speaker names are included.
BENCHMARK_CAPTURE(BM_Export, markdown, core::ExportFormat::Markdown, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, srt, core::ExportFormat::Srt, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, json, core::ExportFormat::Json, true)->Unit(benchmark::kMillisecond);
// The same without speaker names: the share of loading and matching the labels.
BENCHMARK_CAPTURE(BM_Export, markdown_unlabelled, core::ExportFormat::Markdown, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
