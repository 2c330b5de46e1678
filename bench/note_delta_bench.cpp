// Note-delta requests on a one-hour transcript (720 segments, about 60 KB),
// beside a bare ICU sentence-plus-word break pass over the same text in
// the same run:
// build_excerpts_request over the recording's chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_notebook.h"
#include "capture_gate/capture_gate.h"
#include "note_delta/requests.h"
#include "notes/segments.h"
#include "text/unicode.h"

namespace {

using namespace zelvan;
using core::json::Member;
using core::json::Object;
using core::json::Value;

constexpr int kSegments = 720;  // 5 s each: an hour
constexpr std::uint64_t kChunkBytes = 12000;

std::string segment_text(int s) { return bench::sentence(static_cast<std::uint64_t>(s), 12) + "."; }

// The transcript as one text, as the bare pass reads it.
std::string transcript_text() {
  std::string text;
  for (int s = 0; s < kSegments; ++s) text += segment_text(s) + " ";
  return text;
}

// The recording's request as prepare_notes gives it: its segments cut into
// chunks of `chunk_bytes`.
Value recording_request(std::uint64_t chunk_bytes) {
  std::vector<Value> items;
  for (int s = 0; s < kSegments; ++s) {
    items.push_back(Value(Object{Member{"id", Value("segment-" + std::to_string(s))},
                                 Member{"text", Value(segment_text(s))}}));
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

void BM_BuildExcerptsRequestOneHour(benchmark::State& state) {
  const Value request = recording_request(kChunkBytes);
  for (auto _ : state) {
    state.PauseTiming();
    Value copy = request;
    state.ResumeTiming();
    if (!note_delta::build_excerpts_request(copy)) state.SkipWithError("build_excerpts_request failed");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BuildExcerptsRequestOneHour)->Unit(benchmark::kMillisecond);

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
