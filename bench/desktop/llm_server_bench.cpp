// The local model server: a 512-token greedy answer streamed to "[DONE]"
// through zelvan_llm_server (one POST on loopback, event-stream chunks of
// whole code points) beside a bare in-process loop over the same model,
// context, batch sizes, prompt and greedy sampler, in the same run. The
// model (4 layers, 256 wide, 32k vocabulary, random Q4_K weights whose end
// of text never wins) is written beside the program and kept.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback_http.h"
#include "ggml-backend.h"
#include "llama.h"
#include "local_llm/testing/scripted_model.h"
#include "testing/gguf_writer.h"

// posix_spawn takes the environment as an explicit argument, so the server inherits this program's
// variables through environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 256;
constexpr int kLayers = 4;
// kWidth must divide evenly by this: 256 / 4 gives 64 values per head.
constexpr int kHeads = 4;
constexpr int kFeedForward = 768;
constexpr int kVocab = 32000;
// The prompt and the whole answer share this window, so it has to exceed kAnswerTokens by at least
// the prompt's length.
constexpr std::uint32_t kContext = 2048;
constexpr int kAnswerTokens = 512;
// Kept as text because it goes into the server's argument list; the bare loop converts it with
// std::stoi, so both sides run on the same thread count.
constexpr const char* kThreads = "1";
constexpr const char* kKey = "bench-key-bench-key-bench-key-bench-key-abc=";
constexpr const char* kAlias = "quadrel-benchbenchbenchbenchbe";

// Fills a matrix with seeded random values, quantizes it to Q4_K and adds it under the given name.
// Q4_K packs 256 weights into a block, so columns must be a multiple of 256, as kWidth and
// kFeedForward are. Values are scaled by 1/sqrt(columns), 1/16 for 256 columns.
void add_q4k(ggml_runtime::testing::GgufWriter& writer, const std::string& name, std::int64_t columns,
             std::int64_t rows, std::uint32_t seed, int zero_row = -1) {
  std::vector<float> values = ggml_runtime::testing::random_values(
      static_cast<std::size_t>(columns * rows), seed, 1.0f / std::sqrt(static_cast<float>(columns)));
  // Rows lie one after another, so row r starts at r * columns. A zeroed row of the output matrix
  // gives its token a logit of 0 whatever the hidden state, and some of the many random rows score
  // above that.
  if (zero_row >= 0) std::fill_n(values.begin() + zero_row * columns, columns, 0.0f);
  std::vector<std::uint8_t> bytes(ggml_row_size(GGML_TYPE_Q4_K, columns) * static_cast<std::size_t>(rows));
  ggml_quantize_chunk(GGML_TYPE_Q4_K, values.data(), bytes.data(), 0, rows, columns, nullptr);
  writer.add_raw_tensor(name, GGML_TYPE_Q4_K, {columns, rows}, bytes);
}

void write_model(const fs::path& path) {
  std::vector<std::string> words;
  for (int t = 260; t < kVocab; ++t) words.push_back("<w" + std::to_string(t) + ">");
  ggml_runtime::testing::GgufWriter writer;
  zelvan::local_llm::testing::set_llama_metadata(writer, {kWidth, kLayers, kFeedForward, kHeads}, words,
                                                 zelvan::local_llm::testing::kNormalToken);
  const std::vector<float> ones(kWidth, 1.0f);
  // Each quantized tensor takes the next seed, so the same code writes the same weights again;
  // adding or reordering calls changes the weights that follow.
  std::uint32_t seed = 7;
  add_q4k(writer, "token_embd.weight", kWidth, kVocab, seed++);
  writer.add_tensor("output_norm.weight", GGML_TYPE_F32, {kWidth}, ones);
  add_q4k(writer, "output.weight", kWidth, kVocab, seed++, zelvan::local_llm::testing::ScriptedModel::kEndOfText);
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string block = "blk." + std::to_string(layer) + ".";
    writer.add_tensor(block + "attn_norm.weight", GGML_TYPE_F32, {kWidth}, ones)
        .add_tensor(block + "ffn_norm.weight", GGML_TYPE_F32, {kWidth}, ones);
    for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      add_q4k(writer, block + name + ".weight", kWidth, kWidth, seed++);
    }
    add_q4k(writer, block + "ffn_gate.weight", kWidth, kFeedForward, seed++);
    add_q4k(writer, block + "ffn_up.weight", kWidth, kFeedForward, seed++);
    add_q4k(writer, block + "ffn_down.weight", kFeedForward, kWidth, seed++);
  }
  // model_path checks for existence alone, so the file gets its final name after it is complete.
  // An interrupted write leaves a .partial file, which the next run overwrites.
  const fs::path partial = path.string() + ".partial";
  writer.write(partial);
  fs::rename(partial, path);
}

fs::path folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Writes the model on first use and reuses the file in later runs. A change to write_model or its
// constants takes effect once the old file is deleted or the name here changes.
const std::string& model_path() {
  static const std::string path = [] {
    const fs::path file = folder() / "llm_server_bench_model_256.gguf";
    if (!fs::exists(file)) write_model(file);
    return file.string();
  }();
  return path;
}

const char* const kSystem = "Write notes for this part of the meeting.";
const char* const kUser = "Alice: we ship the release on Friday; Bob owns the notes and the review.";

// ---- through the server ------------------------------------------------------------

using bench_http::free_port;
using bench_http::round_trip;

std::string http(const std::string& method, const std::string& path, const std::string& body) {
  return bench_http::request(method, path, kKey, body);
}

void BM_ServerAnswer(benchmark::State& state) {
  // The process id keeps two runs at once from sharing a key file. The unnamed stream below closes
  // at the end of its statement, so the key is on disk before the server starts.
  const fs::path key = folder() / ("llm_server_bench_key_" + std::to_string(getpid()));
  std::ofstream(key) << kKey;
  const std::uint16_t port = free_port();
  // Context, batch sizes, threads, GPU layers and the single sequence repeat what BM_BareLoop sets
  // in its parameters; change both together or the comparison no longer holds.
  std::vector<std::string> arguments = {ZELVAN_LLM_SERVER, "--port", std::to_string(port), "--api-key-file",
                                        key.string(), "--alias", kAlias, "--model", model_path(),
                                        "--device", "none", "--gpu-layers", "0", "--ctx-size", std::to_string(kContext),
                                        "--threads", kThreads, "--parallel", "1", "--batch-size", "256",
                                        "--ubatch-size", "128", "--fit", "off", "--flash-attn", "auto"};
  // These pointers refer into the strings of arguments, which must stay unchanged until the spawn.
  // The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  bool ready = false;
  // Up to 400 tries with 25 ms between them, about 10 seconds of waiting plus the requests. It
  // runs before the timed loop, so loading the model is not measured.
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = round_trip(port, http("GET", "/v1/models", "")).rfind("HTTP/1.1 200", 0) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The texts are pasted into the JSON unescaped, so kSystem and kUser must hold no quotes,
  // backslashes or line breaks.
  const std::string body = std::string(R"({"model":")") + kAlias + R"(","stream":true,"temperature":0,"max_tokens":)" +
                           std::to_string(kAnswerTokens) + R"(,"messages":[{"role":"system","content":")" + kSystem +
                           R"("},{"role":"user","content":")" + kUser + R"("}]})";
  const std::string request = http("POST", "/v1/chat/completions", body);
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    // Checked inside the loop so that a failed start still reaches the code below that stops the
    // server and removes the key.
    if (!ready) {
      state.SkipWithError("the server never listed its model");
      break;
    }
    const std::string reply = round_trip(port, request);
    // The whole budget, one chunk per token (the filler words are ASCII),
    // the role chunk and the finish chunk, then the end.
    std::size_t chunks = 0;
    // "data: [DONE]" has no brace after the space and is not counted, so a full answer gives 512 +
    // 2 = 514.
    for (std::size_t at = reply.find("data: {"); at != std::string::npos; at = reply.find("data: {", at + 1)) ++chunks;
    if (reply.find("data: [DONE]") == std::string::npos || reply.find(R"("finish_reason":"length")") == std::string::npos ||
        chunks != kAnswerTokens + 2) {
      state.SkipWithError("the answer is not the whole budget");
      break;
    }
    tokens += kAnswerTokens;
  }
  kill(pid, SIGTERM);
  // Waiting reaps the child, and the key file is removed after the server has ended.
  waitpid(pid, nullptr, 0);
  fs::remove(key);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// ---- the bare loop -------------------------------------------------------------------

void discard_log(ggml_log_level, const char*, void*) {}

// The same work in process: the model loaded and the context made once (as
// the server does before it listens), then per answer the chat prompt, a
// cleared context, the prompt decoded in 256-token slices and 512 greedy
// tokens turned into text.
void BM_BareLoop(benchmark::State& state) {
  ggml_backend_load_all_from_path(folder().c_str());
  llama_backend_init();
  llama_log_set(discard_log, nullptr);
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path().c_str(), model_params);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = kContext;
  params.n_batch = 256;
  params.n_ubatch = 128;
  params.n_seq_max = 1;
  params.n_threads = std::stoi(kThreads);
  params.n_threads_batch = std::stoi(kThreads);
  params.no_perf = true;
  llama_context* context = llama_init_from_model(model, params);
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    const llama_chat_message chat[] = {{"system", kSystem}, {"user", kUser}};
    std::string text(1024, '\0');
    // The template call returns the text's length, and the resize cuts the 1024-byte buffer down
    // to it; both messages together are well under that size.
    text.resize(static_cast<std::size_t>(
        llama_chat_apply_template("chatml", chat, 2, true, text.data(), static_cast<std::int32_t>(text.size()))));
    const auto length = static_cast<std::int32_t>(text.size());
    // With no output buffer llama_tokenize returns the needed count negated. Both calls must pass
    // the same flags, or the count would not fit the second.
    std::vector<llama_token> prompt(static_cast<std::size_t>(-llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true)));
    llama_tokenize(vocab, text.data(), length, prompt.data(), static_cast<std::int32_t>(prompt.size()), true, true);
    // Without this, positions would continue from the previous answer and five answers of 512
    // tokens would overrun the 2048-token context.
    llama_memory_clear(llama_get_memory(context), true);
    // A decode call accepts at most n_batch tokens: a prompt of 300 would go in as 256 and then
    // 44.
    for (std::size_t at = 0; at < prompt.size(); at += 256) {
      const auto count = static_cast<std::int32_t>(std::min<std::size_t>(256, prompt.size() - at));
      llama_decode(context, llama_batch_get_one(prompt.data() + at, count));
    }
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
    std::string output;
    for (int i = 0; i < kAnswerTokens; ++i) {
      // Index -1 reads the logits of the last token decoded: the prompt's end at first, then the
      // token chosen in the previous step.
      llama_token token = llama_sampler_sample(sampler, context, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      char piece[128];
      const std::int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
      if (n > 0) output.append(piece, static_cast<std::size_t>(n));
      ++tokens;
      // The last token needs no decode because nothing is sampled after it, so 512 tokens take 511
      // single-token decodes.
      if (i + 1 < kAnswerTokens) llama_decode(context, llama_batch_get_one(&token, 1));
    }
    benchmark::DoNotOptimize(output);
    // Freeing the chain also frees the greedy sampler added to it.
    llama_sampler_free(sampler);
  }
  // The context uses the model, so it goes first.
  llama_free(context);
  llama_model_free(model);
  llama_backend_free();
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// Real time is needed for a fair comparison, since the server computes in another process whose
// CPU time is not counted here; it is also the time the tokens/s rate divides by.
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ServerAnswer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
