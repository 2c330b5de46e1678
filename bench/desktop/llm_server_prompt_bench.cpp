// The local model server's prompt tokenizing: a chat of one megabyte of
// Japanese without a space (one run of byte tokens in the tests' byte
// vocabulary) through Generator::prompt, beside one bare llama_tokenize
// call on the same chat template's text with a space after every
// character, where the runtime's tokenizer is linear. The ratio is what a
// run without white space costs the server over ordinary text of its size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "generator.h"
#include "llama.h"
#include "local_llm/testing/scripted_model.h"

namespace {

namespace fs = std::filesystem;
using zelvan::llm_server::Generator;

constexpr std::size_t kPromptBytes = 1024 * 1024;

void quiet(ggml_log_level, const char*, void*) {}

struct Loaded {
  fs::path folder;
  std::unique_ptr<Generator> generator;
  llama_model* model = nullptr;
  Loaded() {
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    folder = fs::temp_directory_path() / ("llm-server-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    zelvan::local_llm::testing::ScriptedModel().write(folder / "model.gguf");
    zelvan::llm_server::ServerOptions options;
    options.model = (folder / "model.gguf").string();
    options.contextTokens = 256;
    options.threads = 1;
    auto made = Generator::load(options);
    generator = std::move(std::get<std::unique_ptr<Generator>>(made));
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model = llama_model_load_from_file(options.model.c_str(), params);
  }
  ~Loaded() {
    generator.reset();
    llama_model_free(model);
    fs::remove_all(folder);
  }
};

Loaded& loaded() {
  static Loaded instance;
  return instance;
}

std::string japanese(bool spaced) {
  std::string text;
  while (text.size() < kPromptBytes) text += spaced ? "\xE6\x97\xA5 " : "\xE6\x97\xA5";
  return text;
}

void BM_ServerPromptOfOneRun(benchmark::State& state) {
  const std::string text = japanese(false);
  for (auto _ : state) benchmark::DoNotOptimize(loaded().generator->prompt({{"user", text}}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ServerPromptOfOneRun)->Unit(benchmark::kMillisecond);

void BM_BareTokenizeOfSpacedText(benchmark::State& state) {
  const std::string text = "<|im_start|>user\n" + japanese(true) + "<|im_end|>\n<|im_start|>assistant\n";
  const llama_vocab* vocab = llama_model_get_vocab(loaded().model);
  std::vector<llama_token> tokens(text.size() + 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                            static_cast<std::int32_t>(tokens.size()), true, true));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareTokenizeOfSpacedText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
