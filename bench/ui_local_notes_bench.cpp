// A prepared 8-part notes job on this desktop: LocalModels.generatePrepared
// on the engine's scripted model, the model server started, probed and
// stopped in every run, beside a bare program that starts the same server
// program with the same arguments, polls "/v1/models" and posts the same 8
// chat requests. The bare program polls at the job's probe pause (the
// required cadence) and, to show that pause's share, every 25 ms. On a
// shared machine the paired benchmark, which runs the two in turn, gives
// the fairer ratio.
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
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "bench_loopback_http.h"
#include "channel/src/clock.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_llm/testing/scripted_model.h"
#include "local_models.h"
#include "model_input.h"

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace so that it
// names the C library's variable, which bareRun passes on to give the server this process's
// environment.
extern char** environ;

namespace {

using core::json::Value;
using zelvan::ui::LocalModels;

// Desk::input builds this many chunks, and oneJob and bareRun accept a run only when exactly this
// many were answered.
constexpr int kParts = 8;
// Given to the scripted model as its answer and compared as raw text in countPart, so both sides
// have to keep using this one constant.
const char* const kAnswer = R"({"title":"Release","summary":"We ship on Friday."})";
const char* const kSystem = "Write the notes of this part as one JSON object.";
// bareRun writes this to the server's key file and benchHttp sends it with each request; the two
// have to agree.
const char* const kKey = "bench-key-bench-key-bench-key-bench-key-abc=";
const char* const kAlias = "quadrel-benchbenchbenchbenchbe";

// The parser's result is dereferenced untested, so pass only text known to be valid JSON, such as
// the literals in this benchmark.
Value parsed(const std::string& text) { return *core::json::parse(text); }
std::string written(const Value& value) { return *core::json::write(value); }

// The model, the server's runtime folder and a second runtime folder whose
// server first writes down its arguments.
struct Desk {
  Desk() {
    zelvan::local_llm::testing::ScriptedModel model({kAnswer});
    model.answer({model.word(0)});
    modelPath = folder.filePath("notes.gguf");
    model.write(modelPath.toStdString());
    QFile file(modelPath);
    file.open(QIODevice::ReadOnly);
    // Hashed from the file as written, so that the sha256 in settings() describes the very bytes
    // the job is pointed at.
    sha = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    // Both runtime folders get the same manifest and differ only in what lies at cpu/server: a
    // link to the server program in "run", a recording script in "record".
    for (const QString& name : {QStringLiteral("run"), QStringLiteral("record")}) {
      QDir(folder.path()).mkpath(name + "/cpu");
      QFile manifest(folder.filePath(name + "/manifest.json"));
      manifest.open(QIODevice::WriteOnly);
      manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/server"}]}})");
    }
    QFile::link(QStringLiteral(ZELVAN_LLM_SERVER), folder.filePath("run/cpu/server"));
    QFile script(folder.filePath("record/cpu/server"));
    script.open(QIODevice::WriteOnly);
    // The script writes one argument per line, so "--port 4000" becomes two lines, which
    // jobArguments reads back one by one. The exec then replaces the shell, so the server keeps
    // the process id that was started and receives its signals directly.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsPath().toUtf8() + "'\nexec '" ZELVAN_LLM_SERVER
                 "' \"$@\"\n");
    // Closing flushes the text and drops the write handle; Linux refuses to execute a file that is
    // still open for writing. A newly created file also lacks the execute bit, hence the
    // permissions set next.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString argumentsPath() const { return folder.filePath("arguments"); }

  // runtime is the folder name, "run" or "record". The value of desktop_model has to be a key of
  // desktop_models, here "bench".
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

  // Eight parts of a meeting, with the notes' prompt and schema.
  static Value input() {
    Value chunks = Value::array();
    for (int i = 0; i < kParts; ++i) {
      // The limit of 64 tokens is repeated as max_tokens in partRequests; change both together, or
      // the job and the bare program no longer ask for equal work.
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

  // Deletes the model, both runtime folders and the recorded arguments when the Desk is destroyed,
  // which is at program exit because desk() keeps it in a static.
  QTemporaryDir folder;
  QString modelPath;
  QString sha;
};

// Built on the first call. Each benchmark gets here before its timed loop, so writing and hashing
// the model is not measured.
Desk& desk() {
  static Desk made;
  return made;
}

// The engine's side answered in process: every budget admitted, the notes
// contract with the prompt and schema the input already holds.
class AdmittingApi final : public zelvan::ui::NotebookApi {
 public:
  // An operation other than the two handled here gets an empty object. The 4096 context tokens and
  // 1792 chunk bytes appear again in cpuPlan, and 4096 also in runJob, so they have to be changed
  // together.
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

// A fixed reading keeps the machine's real memory load out of the job: 16 GiB in total and 8 GiB
// available, far above the 512 MiB threshold.
QCoro::Task<Value> benchReading() {
  co_return parsed(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                   R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                   R"("thermal_pressure":"nominal","processor_count":2})");
}

// Keeps the other fields of the answer it is handed and overrides four. The backend has to be
// "cpu", the only variant the Desk's manifests list.
QCoro::Task<Value> cpuPlan(Value, std::int64_t, QString, std::int64_t, Value answer) {
  Value plan = answer;
  plan.set("runtime_backend", "cpu");
  plan.set("gpu_layers", 0);
  plan.set("context_tokens", 4096);
  plan.set("note_chunk_bytes", 1792);
  co_return plan;
}

// Partial text is ignored; only a completed part whose text equals kAnswer counts. A wrong or
// missing answer leaves the count below kParts and a repeated one takes it above, and oneJob
// rejects both.
QCoro::Task<> countPart(int* parts, QString raw, bool complete) {
  if (complete && raw == QLatin1String(kAnswer)) ++*parts;
  co_return;
}

// The lambda is a plain function that calls a coroutine. Were it a coroutine itself, it would
// reach its capture through the closure, which may be gone on resumption; countPart instead holds
// the pointer and the text in its own frame. The counter still has to outlive the job.
zelvan::ui::GenerationSession::CheckpointFunction partCounter(int& parts) {
  return [&parts](std::size_t, QString raw, bool complete) { return countPart(&parts, std::move(raw), complete); };
}

// Every exception is caught and stored, so that loop.quit() is reached after a failure too;
// otherwise oneJob would stay in loop.exec(). The reference parameters have to live until then,
// while settings is held by value in the coroutine's frame.
QCoro::Task<> runJob(LocalModels& models, Value settings, int& parts, std::exception_ptr& failure, QEventLoop& loop) {
  try {
    zelvan::ui::GenerationSession::CheckpointFunction checkpoint = partCounter(parts);
    co_await models.generatePrepared(std::move(settings), Desk::input(), 4096, std::move(checkpoint));
  } catch (...) {
    failure = std::current_exception();
  }
  loop.quit();
}

// One job to its end; false when it failed or a part's answer is missing.
bool oneJob(LocalModels& models, const Value& settings) {
  int parts = 0;
  std::exception_ptr failure;
  QEventLoop loop;
  // The returned task is dropped: a QCoro coroutine starts at once and goes on without its handle,
  // and the event loop below drives it to its end.
  runJob(models, settings, parts, failure, loop);
  loop.exec();
  return !failure && parts == kParts;
}

void BM_LocalNotesJob(benchmark::State& state) {
  AdmittingApi api;
  channel::SystemClock clock;
  // Declared after api and clock, so it is destroyed before them. One instance serves all
  // iterations.
  LocalModels models(api, {}, clock, benchReading, cpuPlan);
  const Value settings = desk().settings(QStringLiteral("run"));
  for (auto _ : state) {
    if (!oneJob(models, settings)) {
      state.SkipWithError("the job did not store every part");
      return;
    }
  }
  // The rate divides by wall time because the benchmark is registered with UseRealTime: 10
  // iterations are 80 parts, so 20 s would give 4 parts/s.
  state.counters["parts/s"] = benchmark::Counter(double(state.iterations() * kParts), benchmark::Counter::kIsRate);
}

// ---- the bare program ------------------------------------------------------------

std::string benchHttp(const std::string& method, const std::string& path, const std::string& body) {
  return bench_http::request(method, path, kKey, body, true);
}

// The arguments the job gave its server, recorded by one job in the
// recording runtime folder.
std::vector<std::string> jobArguments() {
  // The recording job runs once per process and its result is shared by the bare benchmarks. A
  // failure is kept as well: the list stays empty, no later call tries again, and callers have to
  // test for it.
  static const std::vector<std::string> recorded = [] {
    AdmittingApi api;
    channel::SystemClock clock;
    LocalModels models(api, {}, clock, benchReading, cpuPlan);
    std::vector<std::string> out;
    if (!oneJob(models, desk().settings(QStringLiteral("record")))) return out;
    std::ifstream file(desk().argumentsPath().toStdString());
    for (std::string line; std::getline(file, line);) out.push_back(line);
    return out;
  }();
  return recorded;
}

// The same chat request the job sends for each part.
std::vector<std::string> partRequests() {
  // Requests are built once, before the timed loop. They are made without a port, so the same
  // strings serve each run although every run picks a new one.
  std::vector<std::string> out;
  const Value input = Desk::input();
  for (const Value& part : input.find("chunks")->as_array()) {
    Value body = parsed(R"({"temperature":0.0,"chat_template_kwargs":{"enable_thinking":false},)"
                        R"("response_format":{"type":"json_schema","schema":{"type":"object"}},"stream":true})");
    body.set("model", kAlias);
    body.set("max_tokens", 64);
    Value system = Value::object();
    system.set("role", "system");
    system.set("content", kSystem);
    Value user = Value::object();
    user.set("role", "user");
    // Uses the application's own conversion of a chunk to model text, so this side follows when
    // that conversion changes.
    user.set("content", zelvan::ui::textModelInput(part).toStdString());
    Value messages = Value::array();
    messages.push(std::move(system));
    messages.push(std::move(user));
    body.set("messages", std::move(messages));
    out.push_back(benchHttp("POST", "/v1/chat/completions", written(body)));
  }
  return out;
}

// The job's server arguments with this run's port, key file and alias.
std::vector<std::string> bareArguments(const std::vector<std::string>& recorded, std::uint16_t port,
                                       const std::string& keyPath) {
  // The recording holds only what follows the program name, so the program is put first. With port
  // 5000, a recording of "--port", "4000", "-x" becomes the server path, "--port", "5000", "-x".
  std::vector<std::string> arguments = {ZELVAN_LLM_SERVER};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    arguments.push_back(recorded[i]);
    // The last argument has no value after it, so nothing may be appended or skipped for it.
    if (i + 1 == recorded.size()) break;
    if (recorded[i] == "--port") {
      arguments.push_back(std::to_string(port));
    } else if (recorded[i] == "--api-key-file") {
      arguments.push_back(keyPath);
    } else if (recorded[i] == "--alias") {
      arguments.push_back(kAlias);
    } else {
      // Leaves out the extra step below, so that the next recorded argument is examined in its own
      // right; only the three replaced options skip their old value.
      continue;
    }
    ++i;
  }
  return arguments;
}

// One bare run: the key file, the server, its listing polled every
// `pause`, the requests, the stop. False when a part went unanswered.
bool bareRun(const std::vector<std::string>& recorded, const std::vector<std::string>& requests,
             std::chrono::milliseconds pause) {
  const std::string keyPath = desk().folder.filePath("bare-key").toStdString();
  // The temporary stream closes at the end of this statement, so the key is on disk before the
  // server starts.
  std::ofstream(keyPath) << kKey;
  const std::uint16_t port = bench_http::free_port();
  std::vector<std::string> arguments = bareArguments(recorded, port, keyPath);
  // These pointers refer into the strings of arguments, which must not change before the spawn;
  // the null pointer ends the list as posix_spawn requires.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  bool ready = false;
  // Gives up after 2000 probes, which at a 25 ms pause is 50 s of sleeping plus the probes' own
  // time. Only the start of the reply is tested, so anything but a 200 status means another try.
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = bench_http::round_trip(port, benchHttp("GET", "/v1/models", "")).rfind("HTTP/1.1 200", 0) == 0;
    if (!ready) std::this_thread::sleep_for(pause);
  }
  int answered = 0;
  for (const std::string& request : requests) {
    // A server that never got ready is sent nothing: each reply is then empty, the count stays 0,
    // and the server is still stopped below.
    const std::string reply = ready ? bench_http::round_trip(port, request) : std::string();
    // Adds 1 when the stream's end marker arrived; the answer's text is not compared here, unlike
    // in countPart.
    answered += reply.find("data: [DONE]") != std::string::npos;
  }
  kill(pid, SIGTERM);
  // Reaps the child and holds the run until the server has exited, so its shutdown is part of the
  // measured time and it does not overlap the next run.
  waitpid(pid, nullptr, 0);
  std::remove(keyPath.c_str());
  return answered == kParts;
}

void BM_BareServerRequests(benchmark::State& state) {
  const std::chrono::milliseconds pause(state.range(0));
  const std::vector<std::string> recorded = jobArguments();
  if (recorded.empty()) {
    state.SkipWithError("the job's server arguments were not recorded");
    return;
  }
  const std::vector<std::string> requests = partRequests();
  for (auto _ : state) {
    if (!bareRun(recorded, requests, pause)) {
      state.SkipWithError("the server did not answer every part");
      return;
    }
  }
  state.counters["parts/s"] = benchmark::Counter(double(state.iterations() * kParts), benchmark::Counter::kIsRate);
}

// The job and the bare run (at the job's probe pause) in turn, so that
// both meet the same load of a shared machine: their mean times and ratio.
void BM_JobBesideBare(benchmark::State& state) {
  AdmittingApi api;
  channel::SystemClock clock;
  LocalModels models(api, {}, clock, benchReading, cpuPlan);
  const Value settings = desk().settings(QStringLiteral("run"));
  const std::vector<std::string> recorded = jobArguments();
  const std::vector<std::string> requests = partRequests();
  double jobMs = 0;
  double bareMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool job = oneJob(models, settings);
    const auto middle = std::chrono::steady_clock::now();
    // An empty recording skips the bare run and counts as a failure in the check below.
    const bool bare = !recorded.empty() && bareRun(recorded, requests, std::chrono::duration_cast<std::chrono::milliseconds>(zelvan::ui::LocalLlamaJob::kProbePause));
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
  // The ratio of the summed times, not the mean of the single ratios: 3000 ms against 2000 ms
  // gives 1.5, and longer runs weigh more.
  state.counters["ratio"] = jobMs / bareMs;
}

}  // namespace

BENCHMARK(BM_LocalNotesJob)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
// The arguments are the poll pauses in milliseconds. Wall time is used because the work is done in
// the server process, which this thread's CPU time does not show.
BENCHMARK(BM_BareServerRequests)->Arg(250)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_JobBesideBare)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv) {
  // Has to exist before a benchmark runs, since oneJob's event loop needs the application object.
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
