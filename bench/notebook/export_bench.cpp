// Exporting a one-hour recording (720 transcript segments, two named
// speakers) as Markdown, SRT and JSON, each beside "get" of the same note
// in the same run: "get" is the loading and decoding any export needs, so
// the ratio shows what the walk and the writer add on top. Then the same
// transcript as a PDF beside shaping its lines once with HarfBuzz, and an
// ENEX file of a one-hour recording with its audio beside rendering that
// recording as a WAV file.
#include <benchmark/benchmark.h>

#include <hb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "audio_tracks/render_import.h"
#include "bench_notebook.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "exports/export_command.h"
#include "exports/pdf_fonts.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "speakers/speakers.h"

namespace {

using namespace zelvan;
using core::domain::format_uuid;

constexpr int kSegments = 720;

std::string fresh_id() { return *core::new_id(); }

struct HourLong {
  bench::TempNotebook notebook{"exports"};
  std::string note_id;

  HourLong() {
    NotebookStore& store = *notebook.store;
    auto note = capture_sources::create_note(store, "Weekly sync", 1000, std::nullopt);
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
      segment.start_ms = static_cast<std::uint64_t>(s) * 5000;
      segment.end_ms = segment.start_ms + 4800;
      segment.text = bench::sentence(static_cast<std::uint64_t>(s));
      bundle.segments.push_back(segment);
      labels.turns.push_back(speakers::SpeakerTurn{fresh_id(), segment.start_ms, segment.end_ms,
                                                   (s / 3) % 2 == 0 ? "s0" : "s1", 0.9f});
    }
    note->transcripts.push_back(std::move(bundle));
    if (!recordings::save_note(store, *note, false, false)) std::abort();
    note_id = format_uuid(note->capture.recording_id);
    if (!speakers::save_revision(store, labels, true, false)) std::abort();
  }
};

// With ZELVAN_EXPORT_BENCH_KEEP naming a folder, the first file each
// benchmark renders is copied there as "<name>.<ext>", so that outputs can be
// compared byte for byte between builds.
void keep_output(const std::string& name, const core::json::Value& answer) {
  static std::set<std::string> kept;
  const char* folder = std::getenv("ZELVAN_EXPORT_BENCH_KEEP");
  if (folder == nullptr) return;
  const std::filesystem::path from = answer.find("path")->as_string();
  if (!kept.insert(name + from.extension().string()).second) return;
  std::error_code ignored;
  std::filesystem::copy_file(from, std::filesystem::path(folder) / (name + from.extension().string()),
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

// Finishes, releases and removes the export `answer` names, so that every
// iteration renders into the same scratch area and history: without this the
// event log grows through the run and its checkpoints land in random
// iterations. Called outside the timed part.
void clear_export(benchmark::State& state, NotebookStore& store, const core::json::Value& answer) {
  const auto id = *core::domain::parse_uuid(answer.find("id")->as_string());
  exports::ExportCommand finish{exports::export_action::Finish{id, exports::ExportOutcome::Saved, "", 0}};
  exports::ExportCommand release{exports::export_action::Release{id}};
  exports::ExportCommand cleanup{exports::export_action::Cleanup{1, std::nullopt, exports::kDefaultLimit, std::nullopt}};
  if (!exports::run_command(store, finish) || !exports::run_command(store, release)) {
    return state.SkipWithError("export not released");
  }
  auto cleaned = exports::run_command(store, cleanup);
  if (!cleaned || cleaned->find("removed")->as_integer().magnitude != 1) state.SkipWithError("history not cleared");
}

HourLong& fixture() {
  static HourLong hour;
  return hour;
}

void BM_GetNote(benchmark::State& state) {
  HourLong& hour = fixture();
  for (auto _ : state) {
    auto answer = recordings::get_command(*hour.notebook.store, hour.note_id);
    if (!answer) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(core::json::write(*answer, core::json::MemberOrder::Sorted));
  }
}
BENCHMARK(BM_GetNote)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state, core::ExportFormat format, bool speakers) {
  HourLong& hour = fixture();
  NotebookStore& store = *hour.notebook.store;
  exports::ExportCommand render{exports::export_action::Render{}};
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
      break;
    }
    bytes = answer->find("bytes")->as_integer().magnitude;
    state.PauseTiming();
    keep_output(speakers ? "labelled" : "unlabelled", *answer);
    clear_export(state, store, *answer);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Export, markdown, core::ExportFormat::Markdown, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, srt, core::ExportFormat::Srt, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, json, core::ExportFormat::Json, true)->Unit(benchmark::kMillisecond);
// The same without speaker names: the share of loading and matching the labels.
BENCHMARK_CAPTURE(BM_Export, markdown_unlabelled, core::ExportFormat::Markdown, false)->Unit(benchmark::kMillisecond);

// Renders `selection`, answers the file's size and, when asked, its text.
std::uint64_t render_once(benchmark::State& state, NotebookStore& store, const exports::ExportSelection& selection,
                          std::string* text = nullptr) {
  exports::ExportCommand render{exports::export_action::Render{selection}};
  auto answer = exports::run_command(store, render);
  if (!answer) {
    state.SkipWithError(answer.error().detail.c_str());
    return 0;
  }
  state.PauseTiming();
  // Reading the file back is the benchmark's own work, not the export's.
  if (text != nullptr) {
    std::ifstream in(answer->find("path")->as_string(), std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  keep_output("document", *answer);
  clear_export(state, store, *answer);
  state.ResumeTiming();
  return answer->find("bytes")->as_integer().magnitude;
}

void BM_ExportPdf(benchmark::State& state) {
  HourLong& hour = fixture();
  exports::ExportSelection selection;
  selection.document_id = *core::domain::parse_uuid(hour.note_id);
  selection.format = core::ExportFormat::Pdf;
  selection.sections = {exports::ExportSection::Transcript};
  selection.timestamps = true;
  selection.speakers = true;
  std::string pdf;
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes = render_once(state, *hour.notebook.store, selection, pdf.empty() ? &pdf : nullptr);
  std::size_t pages = 0;
  for (std::size_t at = pdf.find("/Type /Page "); at != std::string::npos; at = pdf.find("/Type /Page ", at + 1)) ++pages;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_ExportPdf)->Unit(benchmark::kMillisecond);

// The bare work of the PDF: every line it draws ("Ana: text") shaped once
// on the Latin font.
void BM_ShapeTranscriptLines(benchmark::State& state) {
  HourLong& hour = fixture();
  auto note = recordings::load_note(*hour.notebook.store, hour.note_id);
  if (!note) return state.SkipWithError("note did not load");
  std::vector<std::string> lines;
  for (const auto& segment : note->transcripts.back().segments) lines.push_back("Ana: " + segment.text);
  const auto file = pdf::font_file(0);
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(file.data()), static_cast<unsigned>(file.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_buffer_t* buffer = hb_buffer_create();
  for (auto _ : state) {
    unsigned glyphs = 0;
    for (const std::string& line : lines) {
      hb_buffer_clear_contents(buffer);
      hb_buffer_add_utf8(buffer, line.data(), static_cast<int>(line.size()), 0, static_cast<int>(line.size()));
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(font, buffer, nullptr, 0);
      glyphs += hb_buffer_get_length(buffer);
    }
    benchmark::DoNotOptimize(glyphs);
  }
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}
BENCHMARK(BM_ShapeTranscriptLines)->Unit(benchmark::kMillisecond);

// A one-hour recording (3600 stored one-second parts) filed in its document.
struct HourOfAudio {
  bench::TempNotebook notebook{"exports-audio"};
  std::string recording_id;
  core::domain::Uuid document_id{};

  HourOfAudio() {
    auto id = bench::add_recording(*notebook.store, 3600, "Weekly sync");
    if (!id) std::abort();
    recording_id = *id;
    auto document = documents::document_for_recording(*notebook.store, recording_id);
    if (!document) std::abort();
    document_id = *document;
  }
};

HourOfAudio& audio_fixture() {
  static HourOfAudio hour;
  return hour;
}

void BM_ExportEnexWithAudio(benchmark::State& state) {
  HourOfAudio& hour = audio_fixture();
  exports::ExportSelection selection;
  selection.document_id = hour.document_id;
  selection.format = core::ExportFormat::Enex;
  selection.audio_resources = {exports::ExportAudioResource{*core::domain::parse_uuid(hour.recording_id), {}}};
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes = render_once(state, *hour.notebook.store, selection);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportEnexWithAudio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RenderWavOfTheHour(benchmark::State& state) {
  HourOfAudio& hour = audio_fixture();
  for (auto _ : state) {
    auto path = wav::render_wav(*hour.notebook.store, hour.recording_id);
    if (!path) return state.SkipWithError(path.error().detail.c_str());
    state.PauseTiming();
    std::filesystem::remove(*path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RenderWavOfTheHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
