// The on-device notes model: one chunk through zelvan_llm_generate beside a
// bare llama.cpp loop (load, fresh context, 32-token prompt slices, greedy
// decoding) on the same random-weight model file, context, batch sizes and
// thread count. Also the prompt assembly alone and the grammar overhead
// (the default notes grammar and the records grammar against none).
//
// The model (512 wide, 8 layers, 32k vocabulary, Q4_K: decoding a token
// takes milliseconds, far above the engine's own work per token) is written
// once beside the benchmark program and kept for later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "ggml-backend.h"
#include "llama.h"
#include "local_llm/prompt.h"
#include "local_llm/testing/scripted_model.h"
#include "settings/model_constants.h"
#include "testing/gguf_writer.h"
#include "zelvan_notebook.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::json::Array;
using core::json::Object;
using core::json::Value;

constexpr int kWidth = 512;
constexpr int kLayers = 8;
constexpr int kHeads = 8;
constexpr int kFeedForward = 1536;
constexpr int kVocab = 32000;
constexpr std::uint32_t kContext = 2048;
constexpr std::int32_t kBatch = 32;

// A tensor of seeded random weights quantized to Q4_K.
void add_q4k(ggml_runtime::testing::GgufWriter& writer, const std::string& name, std::int64_t columns,
             std::int64_t rows, std::uint32_t seed, int zero_row = -1) {
  std::vector<float> values = ggml_runtime::testing::random_values(
      static_cast<std::size_t>(columns * rows), seed, 1.0f / std::sqrt(static_cast<float>(columns)));
  if (zero_row >= 0) std::fill_n(values.begin() + zero_row * columns, columns, 0.0f);
  std::vector<std::uint8_t> bytes(ggml_row_size(GGML_TYPE_Q4_K, columns) * static_cast<std::size_t>(rows));
  ggml_quantize_chunk(GGML_TYPE_Q4_K, values.data(), bytes.data(), 0, rows, columns, nullptr);
  writer.add_raw_tensor(name, GGML_TYPE_Q4_K, {columns, rows}, bytes);
}

// The tests' byte vocabulary (one token per prompt byte) and filler words up
// to the vocabulary's size. The end of text never wins: its output row is
// zero while the others are random.
void write_model(const fs::path& path) {
  std::vector<std::string> words;
  for (int t = 260; t < kVocab; ++t) words.push_back("<w" + std::to_string(t) + ">");
  ggml_runtime::testing::GgufWriter writer;
  local_llm::testing::set_llama_metadata(writer, {kWidth, kLayers, kFeedForward, kHeads}, words,
                                         local_llm::testing::kNormalToken);
  const std::vector<float> ones(kWidth, 1.0f);
  std::uint32_t seed = 1;
  add_q4k(writer, "token_embd.weight", kWidth, kVocab, seed++);
  writer.add_tensor("output_norm.weight", GGML_TYPE_F32, {kWidth}, ones);
  add_q4k(writer, "output.weight", kWidth, kVocab, seed++, local_llm::testing::ScriptedModel::kEndOfText);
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
  const fs::path partial = path.string() + ".partial";
  writer.write(partial);
  fs::rename(partial, path);
}

const std::string& model_path() {
  static const std::string path = [] {
    const fs::path file = fs::read_symlink("/proc/self/exe").parent_path() / "local_llm_bench_model_512.gguf";
    if (!fs::exists(file)) write_model(file);
    return file.string();
  }();
  return path;
}

// A chunk of about 300 prompt tokens, so that most of the 2048-token context
// is left to the answer; its contract picks the grammar.
Value chunk(const char* contract) {
  Value segment(Object{{"id", "00000000-0000-4000-8000-000000000001"},
                       {"text", "Alice: we ship the release on Friday; Bob owns the notes and the review."}});
  Value out(Object{{"system_prompt", "Write notes for this part of the meeting."},
                   {"segments", Array{segment, segment}}});
  if (contract != nullptr) out.set("output_contract", contract);
  if (contract != nullptr && contract == std::string_view("translation-plain-v1")) out.set("purpose", "translation");
  return out;
}

Value request(Value part, std::int64_t threads) {
  return Value(Object{{"model_path", model_path()},
                      {"model_sha256", std::string(settings::qwen_model_sha256())},
                      {"context_tokens", kContext},
                      {"threads", threads},
                      {"system_prompt", "Write notes."},
                      {"chunks", Array{std::move(part)}}});
}

// One generation through the exports; tokens/s over the answer's tokens.
void run_engine(benchmark::State& state, const char* contract) {
  const std::string text = *core::json::write(request(chunk(contract), state.range(0)));
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    const std::uint64_t handle = zelvan_llm_begin();
    char* answer = zelvan_llm_generate(handle, text.c_str());
    tokens += zelvan_llm_progress(handle);
    if (std::string_view(answer).find("\"error\"") != std::string_view::npos &&
        std::string_view(answer).find("output_limit") == std::string_view::npos) {
      state.SkipWithError(answer);
    }
    zelvan_free(answer);
    zelvan_llm_end(handle);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_GenerateNoGrammar(benchmark::State& state) { run_engine(state, "translation-plain-v1"); }
void BM_GenerateNotesGrammar(benchmark::State& state) { run_engine(state, nullptr); }
void BM_GenerateRecordsGrammar(benchmark::State& state) { run_engine(state, "notes-text-v1"); }

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool special) {
  const auto n = static_cast<std::int32_t>(text.size());
  std::vector<llama_token> out(static_cast<std::size_t>(-llama_tokenize(vocab, text.data(), n, nullptr, 0, false, special)));
  llama_tokenize(vocab, text.data(), n, out.data(), static_cast<std::int32_t>(out.size()), false, special);
  return out;
}

void discard_log(ggml_log_level, const char*, void*) {}

// The same chunk by hand: load the model, tokenize the same prompt, decode it
// in 32-token slices in a fresh context, then greedy tokens up to the budget.
void BM_BareLoop(benchmark::State& state) {
  const Value part = chunk("translation-plain-v1");
  const std::string system = local_llm::system_text(part, "Write notes.");
  const std::string user = *local_llm::model_input_text(part);
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    ggml_backend_load_all_from_path(fs::read_symlink("/proc/self/exe").parent_path().c_str());
  }
  llama_backend_init();
  llama_log_set(discard_log, nullptr);
  std::uint64_t tokens = 0;
  std::uint64_t prompt_total = 0;
  double prompt_seconds = 0;
  for (auto _ : state) {
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(model_path().c_str(), model_params);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> prompt;
    for (auto [text, special] : {std::pair{std::string(local_llm::kOpeningMarker), true}, std::pair{system, false},
                                 std::pair{std::string(local_llm::kUserMarker), true}, std::pair{user, false},
                                 std::pair{std::string(local_llm::kAssistantMarker), true}}) {
      const auto piece = tokenize(vocab, text, special);
      prompt.insert(prompt.end(), piece.begin(), piece.end());
    }
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kContext;
    params.n_batch = kBatch;
    params.n_ubatch = kBatch;
    params.n_threads = static_cast<std::int32_t>(state.range(0));
    params.n_threads_batch = static_cast<std::int32_t>(state.range(0));
    llama_context* context = llama_init_from_model(model, params);
    llama_batch batch = llama_batch_init(kBatch, 0, 1);
    const auto n_prompt = static_cast<std::int32_t>(prompt.size());
    const auto started = std::chrono::steady_clock::now();
    for (std::int32_t start = 0; start < n_prompt; start += kBatch) {
      batch.n_tokens = 0;
      for (std::int32_t i = start; i < std::min(start + kBatch, n_prompt); ++i) {
        const std::int32_t k = batch.n_tokens++;
        batch.token[k] = prompt[static_cast<std::size_t>(i)];
        batch.pos[k] = i;
        batch.n_seq_id[k] = 1;
        batch.seq_id[k][0] = 0;
        batch.logits[k] = i == n_prompt - 1;
      }
      llama_decode(context, batch);
    }
    prompt_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    prompt_total += prompt.size();
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
    std::string output;
    const std::int32_t budget = static_cast<std::int32_t>(kContext) - n_prompt - 1;
    for (std::int32_t i = 0; i < budget; ++i) {
      const llama_token token = llama_sampler_sample(sampler, context, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      char piece[128];
      const std::int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
      if (n > 0) output.append(piece, static_cast<std::size_t>(n));
      ++tokens;
      batch.n_tokens = 1;
      batch.token[0] = token;
      batch.pos[0] = n_prompt + i;
      batch.n_seq_id[0] = 1;
      batch.seq_id[0][0] = 0;
      batch.logits[0] = 1;
      llama_decode(context, batch);
    }
    benchmark::DoNotOptimize(output);
    llama_sampler_free(sampler);
    llama_batch_free(batch);
    llama_free(context);
    llama_model_free(model);
  }
  llama_backend_free();
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["prompt tokens/s"] = static_cast<double>(prompt_total) / prompt_seconds;
}

// Prompt assembly of a chunk of 16 KiB of transcript: the user text and the
// rewritten system text.
void BM_PromptAssembly(benchmark::State& state) {
  Array segments;
  for (int i = 0; i < 160; ++i) {
    segments.emplace_back(Object{{"id", "00000000-0000-4000-8000-000000000001"}, {"text", std::string(100, 'w')}});
  }
  const Value part(Object{{"system_prompt", "Write notes for this part of the meeting."}, {"segments", segments}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(local_llm::model_input_text(part));
    benchmark::DoNotOptimize(local_llm::system_text(part, "Write notes."));
  }
}

BENCHMARK(BM_PromptAssembly);
// The argument is the thread count of both sides. One thread: on a machine
// whose cores are all busy, ggml's spinning barriers make more threads
// measure the scheduler instead (add ->Arg(4) on a quiet machine).
BENCHMARK(BM_BareLoop)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1);
BENCHMARK(BM_GenerateNoGrammar)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1);
BENCHMARK(BM_GenerateNotesGrammar)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1);
BENCHMARK(BM_GenerateRecordsGrammar)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
