// A prepared 8-part notes job on this desktop: LocalModels.generatePrepared
// on the engine's scripted model, the model server started, probed and
// stopped in every run, beside a bare program that starts the same server
// program with the same arguments, polls "/v1/models" and posts the same 8
// chat requests. The bare program polls at the job's probe pause (the
// required cadence) and, to show that pause's share, every 25 ms. On a
// shared machine the paired benchmark, which runs the two in turn, gives
// the fairer ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_scripted_server.h"

namespace {

using bench_scripted_server::parsed;
using core::json::Value;
using zelvan::ui::LocalModels;

constexpr int kParts = 8;
const char* const kAnswer = R"({"title":"Release","summary":"We ship on Friday."})";
const char* const kSystem = "Write the notes of this part as one JSON object.";

// Eight parts of a meeting, with the notes' prompt and schema.
Value notesInput() {
  Value chunks = Value::array();
  for (int i = 0; i < kParts; ++i) {
    Value part = parsed(R"({"max_output_tokens":64,"segments":[{"text":""}]})");
    (*part.find("segments"))
        .as_array()[0]
        .set("text", "Part " + std::to_string(i + 1) +
                         ": Alice says we ship the release on Friday; Bob owns the notes and the review.");
    chunks.push(std::move(part));
  }
  Value out = Value::object();
  out.set("output_format", "notes-json-v1");
  out.set("system_prompt", kSystem);
  out.set("output_schema", parsed(R"({"type":"object"})"));
  out.set("chunks", std::move(chunks));
  return out;
}

QCoro::Task<> countPart(int* parts, QString raw, bool complete) {
  if (complete && raw == QLatin1String(kAnswer)) ++*parts;
  co_return;
}

zelvan::ui::GenerationSession::CheckpointFunction partCounter(int& parts) {
  return [&parts](std::size_t, QString raw, bool complete) { return countPart(&parts, std::move(raw), complete); };
}

// One job to its end; false when it failed or a part's answer is missing.
bool oneJob(LocalModels& models, const Value& settings) {
  int parts = 0;
  const bool finished = bench_scripted_server::finishes(
      models.generatePrepared(settings, notesInput(), 4096, partCounter(parts)));
  return finished && parts == kParts;
}

// The same chat request the job sends for each part.
std::vector<std::string> partRequests() {
  std::vector<std::string> out;
  const Value input = notesInput();
  for (const Value& part : input.find("chunks")->as_array()) {
    out.push_back(bench_scripted_server::chatRequest(kSystem, part, input.find("output_schema")));
  }
  return out;
}

bench_scripted_server::Bench& notesBench() {
  static bench_scripted_server::Runtime runtime(kAnswer);
  static bench_scripted_server::Bench bench{runtime, oneJob, partRequests, kParts};
  return bench;
}

}  // namespace

int main(int argc, char** argv) {
  return bench_scripted_server::runBenchmarks(argc, argv, "BM_LocalNotesJob", "BM_JobBesideBare", notesBench);
}
