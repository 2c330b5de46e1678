// What the benchmarks of the local models on the model server share: the
// engine's scripted model with one answer, a runtime folder for the real
// server and a second one whose server first writes down its arguments,
// the engine side answered in process, and the bare program that starts
// the same server with the job's arguments, polls "/v1/models" and posts
// the same chat requests. Each benchmark gives its job and its requests;
// the job, the bare program (at the job's probe pause and every 25 ms) and
// the two in turn are measured alike.
#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback_http.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/model_input.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_llm/testing/scripted_model.h"
#include "local_models/local_llama_job.h"
#include "local_models/local_models.h"

extern char** environ;

namespace bench_scripted_server {

using core::json::Value;
using zelvan::ui::LocalModels;

inline const char* const kKey = "bench-key-bench-key-bench-key-bench-key-abc=";
inline const char* const kAlias = "quadrel-benchbenchbenchbenchbe";

inline Value parsed(const std::string& text) { return *core::json::parse(text); }
inline std::string written(const Value& value) { return *core::json::write(value); }

// The model answering `answer`, the server's runtime folder "run" and the
// recording one "record".
struct Runtime {
  explicit Runtime(const std::string& answer) {
    zelvan::local_llm::testing::ScriptedModel model({answer});
    model.answer({model.word(0)});
    modelPath = folder.filePath("model.gguf");
    model.write(modelPath.toStdString());
    QFile file(modelPath);
    file.open(QIODevice::ReadOnly);
    sha = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    for (const QString& name : {QStringLiteral("run"), QStringLiteral("record")}) {
      QDir(folder.path()).mkpath(name + "/cpu");
      QFile manifest(folder.filePath(name + "/manifest.json"));
      manifest.open(QIODevice::WriteOnly);
      manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/server"}]}})");
    }
    QFile::link(QStringLiteral(ZELVAN_LLM_SERVER), folder.filePath("run/cpu/server"));
    QFile script(folder.filePath("record/cpu/server"));
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsPath().toUtf8() + "'\nexec '" ZELVAN_LLM_SERVER
                 "' \"$@\"\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString argumentsPath() const { return folder.filePath("arguments"); }

  Value settings(const QString& runtime) const {
    Value entry = Value::object();
    entry.set("label", "Bench model");
    entry.set("path", modelPath.toStdString());
    entry.set("sha256", sha.toStdString());
    entry.set("bytes", QFileInfo(modelPath).size());
    Value models = Value::object();
    models.set("bench", std::move(entry));
    Value out = Value::object();
    out.set("notes_model", "gguf");
    out.set("desktop_model", "bench");
    out.set("desktop_ai_root", folder.filePath(runtime).toStdString());
    out.set("desktop_models", std::move(models));
    return out;
  }

  QTemporaryDir folder;
  QString modelPath;
  QString sha;
};

// The engine's side answered in process: every budget admitted, the notes
// contract with the prompt and schema the input already holds.
class AdmittingApi final : public zelvan::ui::NotebookApi {
 public:
  QCoro::Task<Value> call(Value request) override {
    const std::string op = request.find("op")->as_string();
    if (op == "inference_budget") {
      co_return parsed(R"({"context_tokens":4096,"note_chunk_bytes":1792,"threads":2,"reserve_bytes":0,)"
                       R"("estimated_job_bytes":0,"audio_window_samples":0})");
    }
    if (op == "notes_contract") co_return parsed(R"({"prompt":"","schema":{"type":"object"}})");
    co_return Value::object();
  }
};

inline QCoro::Task<Value> benchReading() {
  co_return parsed(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                   R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                   R"("thermal_pressure":"nominal","processor_count":2})");
}

inline QCoro::Task<Value> cpuPlan(Value, std::int64_t, QString, std::int64_t, Value answer) {
  Value plan = answer;
  plan.set("runtime_backend", "cpu");
  plan.set("gpu_layers", 0);
  plan.set("context_tokens", 4096);
  plan.set("note_chunk_bytes", 1792);
  co_return plan;
}

inline std::string benchHttp(const std::string& method, const std::string& path, const std::string& body) {
  return bench_http::request(method, path, kKey, body, true);
}

// The chat request the job sends for one part: the server's options, then
// the system prompt and the part's text.
inline std::string chatRequest(const std::string& system, const Value& part, const Value* schema) {
  Value body = parsed(R"({"temperature":0.0,"chat_template_kwargs":{"enable_thinking":false}})");
  if (schema != nullptr) {
    Value format = Value::object();
    format.set("type", "json_schema");
    format.set("schema", *schema);
    body.set("response_format", std::move(format));
  }
  body.set("stream", true);
  body.set("model", kAlias);
  body.set("max_tokens", *part.find("max_output_tokens")->to_i64());
  Value systemMessage = Value::object();
  systemMessage.set("role", "system");
  systemMessage.set("content", system);
  Value user = Value::object();
  user.set("role", "user");
  user.set("content", zelvan::ui::textModelInput(part).toStdString());
  Value messages = Value::array();
  messages.push(std::move(systemMessage));
  messages.push(std::move(user));
  body.set("messages", std::move(messages));
  return benchHttp("POST", "/v1/chat/completions", written(body));
}

inline QCoro::Task<> settleJob(QCoro::Task<> job, std::exception_ptr* failure, QEventLoop* loop) {
  try {
    co_await std::move(job);
  } catch (...) {
    *failure = std::current_exception();
  }
  loop->quit();
}

// Runs the job to its end in an event loop; false when it failed.
inline bool finishes(QCoro::Task<> job) {
  std::exception_ptr failure;
  QEventLoop loop;
  settleJob(std::move(job), &failure, &loop);
  loop.exec();
  return !failure;
}

// A benchmark's job and requests. `job` runs one job to its end and tells
// whether every part was answered.
struct Bench {
  Runtime& runtime;
  std::function<bool(LocalModels&, const Value& settings)> job;
  std::function<std::vector<std::string>()> requests;
  int parts = 0;
};

// The arguments the job gave its server, recorded by one job in the
// recording runtime folder.
inline std::vector<std::string> jobArguments(const Bench& bench) {
  AdmittingApi api;
  channel::SystemClock clock;
  LocalModels models(api, {}, clock, benchReading, cpuPlan);
  std::vector<std::string> out;
  if (!bench.job(models, bench.runtime.settings(QStringLiteral("record")))) return out;
  std::ifstream file(bench.runtime.argumentsPath().toStdString());
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

// The job's server arguments with this run's port, key file and alias.
inline std::vector<std::string> bareArguments(const std::vector<std::string>& recorded, std::uint16_t port,
                                              const std::string& keyPath) {
  std::vector<std::string> arguments = {ZELVAN_LLM_SERVER};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    arguments.push_back(recorded[i]);
    if (i + 1 == recorded.size()) break;
    if (recorded[i] == "--port") {
      arguments.push_back(std::to_string(port));
    } else if (recorded[i] == "--api-key-file") {
      arguments.push_back(keyPath);
    } else if (recorded[i] == "--alias") {
      arguments.push_back(kAlias);
    } else {
      continue;
    }
    ++i;
  }
  return arguments;
}

// One bare run: the key file, the server, its listing polled every
// `pause`, the requests, the stop. False when a part went unanswered.
inline bool bareRun(const Bench& bench, const std::vector<std::string>& recorded,
                    const std::vector<std::string>& requests, std::chrono::milliseconds pause) {
  const std::string keyPath = bench.runtime.folder.filePath("bare-key").toStdString();
  std::ofstream(keyPath) << kKey;
  const std::uint16_t port = bench_http::free_port();
  std::vector<std::string> arguments = bareArguments(recorded, port, keyPath);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = bench_http::round_trip(port, benchHttp("GET", "/v1/models", "")).rfind("HTTP/1.1 200", 0) == 0;
    if (!ready) std::this_thread::sleep_for(pause);
  }
  int answered = 0;
  for (const std::string& request : requests) {
    const std::string reply = ready ? bench_http::round_trip(port, request) : std::string();
    answered += reply.find("data: [DONE]") != std::string::npos;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::remove(keyPath.c_str());
  return answered == bench.parts;
}

inline void runJobs(benchmark::State& state, const Bench& bench) {
  AdmittingApi api;
  channel::SystemClock clock;
  LocalModels models(api, {}, clock, benchReading, cpuPlan);
  const Value settings = bench.runtime.settings(QStringLiteral("run"));
  for (auto _ : state) {
    if (!bench.job(models, settings)) {
      state.SkipWithError("the job did not answer every part");
      return;
    }
  }
  state.counters["parts/s"] =
      benchmark::Counter(double(state.iterations() * bench.parts), benchmark::Counter::kIsRate);
}

inline void runBare(benchmark::State& state, const Bench& bench) {
  const std::chrono::milliseconds pause(state.range(0));
  const std::vector<std::string> recorded = jobArguments(bench);
  if (recorded.empty()) {
    state.SkipWithError("the job's server arguments were not recorded");
    return;
  }
  const std::vector<std::string> requests = bench.requests();
  for (auto _ : state) {
    if (!bareRun(bench, recorded, requests, pause)) {
      state.SkipWithError("the server did not answer every part");
      return;
    }
  }
  state.counters["parts/s"] =
      benchmark::Counter(double(state.iterations() * bench.parts), benchmark::Counter::kIsRate);
}

// The job and the bare run (at the job's probe pause) in turn, so that
// both meet the same load of a shared machine: their mean times and ratio.
inline void runPaired(benchmark::State& state, const Bench& bench) {
  AdmittingApi api;
  channel::SystemClock clock;
  LocalModels models(api, {}, clock, benchReading, cpuPlan);
  const Value settings = bench.runtime.settings(QStringLiteral("run"));
  const std::vector<std::string> recorded = jobArguments(bench);
  const std::vector<std::string> requests = bench.requests();
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(zelvan::ui::LocalLlamaJob::kProbePause);
  double jobMs = 0;
  double bareMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool job = bench.job(models, settings);
    const auto middle = std::chrono::steady_clock::now();
    const bool bare = !recorded.empty() && bareRun(bench, recorded, requests, pause);
    const auto end = std::chrono::steady_clock::now();
    if (!job || !bare) {
      state.SkipWithError("a run did not answer every part");
      return;
    }
    jobMs += std::chrono::duration<double, std::milli>(middle - start).count();
    bareMs += std::chrono::duration<double, std::milli>(end - middle).count();
  }
  const double runs = double(state.iterations());
  state.counters["job_ms"] = jobMs / runs;
  state.counters["bare_ms"] = bareMs / runs;
  state.counters["ratio"] = jobMs / bareMs;
}

// Registers the job (`job`), the bare program at both pauses
// ("BM_BareServerRequests") and the two in turn (`paired`), runs them and
// returns the program's status.
inline int runBenchmarks(int argc, char** argv, const char* job, const char* paired, Bench& (*bench)()) {
  QCoreApplication application(argc, argv);
  benchmark::RegisterBenchmark(job, [bench](benchmark::State& state) { runJobs(state, bench()); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_BareServerRequests", [bench](benchmark::State& state) { runBare(state, bench()); })
      ->Arg(250)
      ->Arg(25)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10)
      ->UseRealTime();
  benchmark::RegisterBenchmark(paired, [bench](benchmark::State& state) { runPaired(state, bench()); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_scripted_server
