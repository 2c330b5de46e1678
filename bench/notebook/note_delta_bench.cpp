// Note-delta requests on a one-hour transcript (720 segments, about 60 KB),
// beside a bare ICU sentence-plus-word break pass over the same text in
// the same run:
// build_excerpts_request over the recording's chunks (with and without a
// task line among them), and
// attach_excerpt_evidence of a 40-item answer over the hour as one request.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_notebook.h"
#include "capture_gate/capture_gate.h"
#include "generation/note_content.h"
#include "generation/note_delta/answers.h"
#include "generation/note_delta/evidence.h"
#include "generation/note_delta/requests.h"
#include "generation/segments.h"
#include "text/unicode.h"

namespace {

using namespace zelvan;
using core::json::Member;
using core::json::Object;
using core::json::Value;

constexpr int kSegments = 720;  // 5 s each: an hour
constexpr std::uint64_t kChunkBytes = 12000;

// One spoken sentence, capitalised as a transcript writes it (a full stop
// before a lower-case word ends no sentence).
std::string segment_text(int s) {
  std::string text = bench::sentence(static_cast<std::uint64_t>(s), 12) + ".";
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The transcript as one text, as the bare pass reads it.
std::string transcript_text() {
  std::string text;
  for (int s = 0; s < kSegments; ++s) text += segment_text(s) + " ";
  return text;
}

// The recording's request as prepare_notes gives it: its segments cut into
// chunks of `chunk_bytes`; with `labelled`, one segment in the middle is a
// task line, so the explicit task fields are read from the whole hour.
Value recording_request(std::uint64_t chunk_bytes, bool labelled = false) {
  std::vector<Value> items;
  for (int s = 0; s < kSegments; ++s) {
    const std::string text = labelled && s == kSegments / 2 ? "Task: send the notes." : segment_text(s);
    items.push_back(Value(Object{Member{"id", Value("segment-" + std::to_string(s))}, Member{"text", Value(text)}}));
  }
  auto gate = CaptureGate::begin(false);
  if (!gate) std::abort();
  auto chunks = notes::segment_inputs(std::move(items), chunk_bytes, *gate);
  if (!chunks) std::abort();
  Value request = Value::object();
  request.set("chunks", Value(core::json::Array(std::move(*chunks))));
  request.set("recording_id", "recording");
  return request;
}

void build_excerpts(benchmark::State& state, bool labelled) {
  const Value request = recording_request(kChunkBytes, labelled);
  for (auto _ : state) {
    state.PauseTiming();
    Value copy = request;
    state.ResumeTiming();
    if (!note_delta::build_excerpts_request(copy)) state.SkipWithError("build_excerpts_request failed");
    benchmark::DoNotOptimize(copy);
  }
}
void BM_BuildExcerptsRequestOneHour(benchmark::State& state) { build_excerpts(state, false); }
BENCHMARK(BM_BuildExcerptsRequestOneHour)->Unit(benchmark::kMillisecond);
void BM_BuildExcerptsRequestOneHourWithATaskLine(benchmark::State& state) { build_excerpts(state, true); }
BENCHMARK(BM_BuildExcerptsRequestOneHourWithATaskLine)->Unit(benchmark::kMillisecond);

// A 40-item answer over the hour: ten decisions by excerpt position, ten
// quoted, ten questions by position and ten actions naming an excerpt, an
// owner and a date the source never states.
std::string forty_item_answer(const std::vector<std::string>& excerpts) {
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  const std::size_t step = excerpts.size() / 40;
  std::string decisions;
  std::string questions;
  std::string actions;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string separator = i == 0 ? "" : ",";
    decisions += separator + std::to_string(i * step) + "," + quoted(excerpts[(10 + i) * step]);
    questions += separator + std::to_string((20 + i) * step);
    actions += separator + "[" + std::to_string((30 + i) * step) + ",\"Dana\",\"2031-02-03\"]";
  }
  return R"({"title":"Weekly sync","summary":["The hour covered the plan."],"decisions":[)" + decisions +
         R"(],"questions":[)" + questions + R"(],"actions":[)" + actions + "]}";
}

void BM_AttachExcerptEvidenceFortyItems(benchmark::State& state) {
  // The hour in one chunk, as its excerpt request.
  Value plan = recording_request(std::uint64_t{1} << 20);
  if (!note_delta::build_excerpts_request(plan)) std::abort();
  const Value& request = plan.find("chunks")->as_array().at(0);
  auto excerpts = note_delta::excerpt_texts(request);
  if (!excerpts || excerpts->size() < 40) std::abort();
  const std::string answer = forty_item_answer(*excerpts);
  auto items = note_delta::output_to_items(answer, request);
  if (!items) std::abort();
  const note_record::DraftNotes read = notes::read_note_content(*items, {}, "Notes");
  if (read.decisions.size() + read.questions.size() + read.actions.size() != 40) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    note_record::DraftNotes notes = read;
    state.ResumeTiming();
    if (!note_delta::attach_excerpt_evidence(answer, request, notes)) state.SkipWithError("evidence failed");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_AttachExcerptEvidenceFortyItems)->Unit(benchmark::kMillisecond);

void BM_BareSentenceAndWordBreaks(benchmark::State& state) {
  const std::string text = transcript_text();
  for (auto _ : state) {
    auto sentences = core::text::sentence_pieces(text);
    auto words = core::text::unicode_words(text);
    benchmark::DoNotOptimize(sentences);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareSentenceAndWordBreaks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
