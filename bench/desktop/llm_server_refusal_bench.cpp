// The local model server refusing a chat of N empty messages, from 1,000 to
// 64,000, with a context of 4096 tokens: one POST on loopback per chat,
// timed from the request to the server's close after its 400 "does not fit
// the context". The chat template gives every message tokens of its own,
// so that such a chat never fits, however empty its messages; the time per
// message should stay the same from the smallest chat to the largest.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback_http.h"
#include "local_llm/testing/scripted_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "bench-key-bench-key-bench-key-bench-key-abc=";
constexpr const char* kAlias = "quadrel-benchbenchbenchbenchbe";
constexpr int kContext = 4096;

fs::path folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The server on the scripted model (no chat template of its own: chatml),
// started once for every run.
class Server {
 public:
  Server() {
    model_ = folder() / ("llm_server_refusal_model_" + std::to_string(getpid()) + ".gguf");
    key_ = folder() / ("llm_server_refusal_key_" + std::to_string(getpid()));
    zelvan::local_llm::testing::ScriptedModel().write(model_);
    std::ofstream(key_) << kKey;
    port_ = bench_http::free_port();
    std::vector<std::string> arguments = {ZELVAN_LLM_SERVER, "--port", std::to_string(port_), "--api-key-file",
                                          key_.string(), "--alias", kAlias, "--model", model_.string(),
                                          "--ctx-size", std::to_string(kContext), "--threads", "1"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 400 && pid_ > 0 && !ready_; ++i) {
      ready_ = bench_http::round_trip(port_, bench_http::request("GET", "/v1/models", kKey, "")).rfind("HTTP/1.1 200", 0) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove(model_);
    fs::remove(key_);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  fs::path model_;
  fs::path key_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

Server& server() {
  static Server instance;
  return instance;
}

void BM_RefuseEmptyMessages(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string body = std::string(R"({"model":")") + kAlias + R"(","stream":false,"messages":[)";
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? R"({"role":"user","content":""})" : R"(,{"role":"user","content":""})";
  body += "]}";
  const std::string request = bench_http::request("POST", "/v1/chat/completions", kKey, body);
  for (auto _ : state) {
    if (!server().ready()) {
      state.SkipWithError("the server never listed its model");
      break;
    }
    const std::string reply = bench_http::round_trip(server().port(), request);
    if (reply.rfind("HTTP/1.1 400", 0) != 0 || reply.find("does not fit the context") == std::string::npos) {
      state.SkipWithError("the chat was not refused as too long");
      break;
    }
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RefuseEmptyMessages)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
