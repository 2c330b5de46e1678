// Live translation of eight sentences on this desktop:
// LocalModels.translateLive on the engine's scripted model, the model
// server started, probed and stopped in every run, beside a bare program
// that starts the same server program with the same arguments, polls
// "/v1/models" and posts the same 8 chat requests. The bare program polls
// at the job's probe pause (the required cadence) and, to show that
// pause's share, every 25 ms; the paired benchmark runs the two in turn,
// for the fairer ratio on a shared machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_scripted_server.h"
#include "translation/live_translation.h"

namespace {

using bench_scripted_server::parsed;
using core::json::Value;
using zelvan::ui::LocalModels;

constexpr int kSentences = 8;
const char* const kAnswer = "Publicamos la version el viernes.";
const char* const kLanguage = "es";

std::vector<QString> liveSentences() {
  std::vector<QString> out;
  for (int i = 0; i < kSentences; ++i) {
    out.push_back(QStringLiteral("Sentence %1: Alice says we ship the release on Friday.").arg(i + 1));
  }
  return out;
}

// One batch to its end; false when it failed or a sentence is missing.
bool oneBatch(LocalModels& models, const Value& settings) {
  int translated = 0;
  LocalModels::LiveTranslated onTranslated = [&translated](const QString&, const QString& translation) {
    translated += translation == QLatin1String(kAnswer);
  };
  const bool finished = bench_scripted_server::finishes(models.translateLive(
      settings, liveSentences(), QString::fromLatin1(kLanguage), [] { return true; }, std::move(onTranslated)));
  return finished && translated == kSentences;
}

// The same chat request the batch sends for each part, from the plan the
// batch makes within the admitted budget.
std::vector<std::string> partRequests() {
  std::vector<std::string> out;
  const zelvan::ui::LiveTranslationPlan plan = zelvan::ui::prepareLiveTranslation(
      liveSentences(), QString::fromLatin1(kLanguage), parsed(R"({"context_tokens":4096,"note_chunk_bytes":1792})"));
  const std::string system = plan.request.find("system_prompt")->as_string();
  for (const Value& part : plan.request.find("chunks")->as_array()) {
    out.push_back(bench_scripted_server::chatRequest(system, part, nullptr));
  }
  return out;
}

bench_scripted_server::Bench& translationBench() {
  static bench_scripted_server::Runtime runtime(kAnswer);
  static bench_scripted_server::Bench bench{runtime, oneBatch, partRequests, kSentences};
  return bench;
}

}  // namespace

int main(int argc, char** argv) {
  return bench_scripted_server::runBenchmarks(argc, argv, "BM_LiveTranslation", "BM_TranslationBesideBare",
                                              translationBench);
}
