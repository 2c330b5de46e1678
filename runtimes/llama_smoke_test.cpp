// Runs llama.cpp, as installed by scripts/install-runtimes, on a tiny llama
// model that the test writes itself with the gguf API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

namespace {

namespace fs = std::filesystem;

// The width must be divisible by the head count: 32 / 4 gives 8 values per head, which is also the
// rotary dimension written to the file.
constexpr int kEmbd = 32;
constexpr int kHeads = 4;
constexpr int kFeedForward = 64;
constexpr int kLayers = 2;
// Serves as the model's context length, the batch size and the prompt's token buffer, so the
// prompt and the tokens fed back must fit in 64 together.
constexpr int kContext = 64;

// Token types of the SentencePiece vocabulary.
constexpr int32_t kNormal = 1;
constexpr int32_t kControl = 3;
constexpr int32_t kUnknown = 2;
constexpr int32_t kByte = 6;

// Parallel arrays indexed by token id: entry i of each describes the same token, so the three must
// stay equally long.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
};

// <unk>, <s>, </s>, the 256 byte tokens, then a few words.
Vocabulary make_vocabulary() {
  Vocabulary v;
  // Appends to all three arrays at once, so a token's id is its position in the order of calls: 0
  // to 2 for the special tokens, 3 to 258 for the bytes, 259 to 262 for the words, 263 in total.
  auto add = [&](std::string text, float score, int32_t type) {
    v.tokens.push_back(std::move(text));
    v.scores.push_back(score);
    v.types.push_back(type);
  };
  add("<unk>", 0.0f, kUnknown);
  add("<s>", 0.0f, kControl);
  add("</s>", 0.0f, kControl);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // Byte 10 becomes "<0x0A>" with id 13. Six characters and the terminator fit the buffer of 8.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    add(name, 0.0f, kByte);
  }
  int rank = 0;
  // The prefix is SentencePiece's word-start mark in UTF-8. The literals are split because a hex
  // escape swallows every hex digit after it: joined to "book", the last escape would read on into
  // the b.
  for (const char* word : {"\xe2\x96\x81" "hello", "\xe2\x96\x81" "world", "\xe2\x96\x81" "note", "\xe2\x96\x81" "book"}) {
    // Scores run from -1 to -4, so earlier words rank higher.
    add(word, -static_cast<float>(++rank), kNormal);
  }
  return v;
}

// Writes a llama-architecture model with seeded random F32 weights.
void write_tiny_model(const fs::path& path, int n_vocab, const Vocabulary& vocab) {
  ggml_init_params params{};
  // The context holds the tensor data as well as the headers. The weights come to 37,472 floats,
  // about 150 KB, far below the 16 MiB pool.
  params.mem_size = 16u * 1024u * 1024u;
  // With allocation on, each new tensor's data pointer is valid at once, which the add lambda
  // below needs in order to fill it.
  params.no_alloc = false;
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  gguf_context* gguf = gguf_init_empty();

  gguf_set_val_str(gguf, "general.architecture", "llama");
  gguf_set_val_str(gguf, "general.name", "tiny");
  gguf_set_val_u32(gguf, "llama.context_length", kContext);
  gguf_set_val_u32(gguf, "llama.embedding_length", kEmbd);
  gguf_set_val_u32(gguf, "llama.block_count", kLayers);
  gguf_set_val_u32(gguf, "llama.feed_forward_length", kFeedForward);
  gguf_set_val_u32(gguf, "llama.attention.head_count", kHeads);
  // As many key/value heads as query heads, so the key and value matrices stay square like the
  // query matrix.
  gguf_set_val_u32(gguf, "llama.attention.head_count_kv", kHeads);
  gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(gguf, "llama.rope.dimension_count", kEmbd / kHeads);
  gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
  // The pointers refer to the strings inside vocab, which must stay unchanged until the array has
  // been handed to gguf.
  std::vector<const char*> texts;
  for (const std::string& t : vocab.tokens) texts.push_back(t.c_str());
  gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());

  // One generator feeds all random tensors in turn, so changing the order or shape of the add
  // calls below changes the weights that follow.
  std::mt19937 rng(1234);
  std::normal_distribution<float> weight(0.0f, 0.2f);
  // An ne1 of 0 asks for a one-dimensional tensor. The norm weights are set to ones, which leaves
  // the normalised values unscaled, and they draw nothing from the generator.
  auto add = [&](const std::string& name, int64_t ne0, int64_t ne1, bool ones) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    auto* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = ones ? 1.0f : weight(rng);
    gguf_add_tensor(gguf, t);
  };
  add("token_embd.weight", kEmbd, n_vocab, false);
  add("output_norm.weight", kEmbd, 0, true);
  add("output.weight", kEmbd, n_vocab, false);
  for (int l = 0; l < kLayers; ++l) {
    // Gives names such as "blk.0.attn_q.weight", by which llama.cpp looks up each layer's tensors.
    const std::string p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", kEmbd, 0, true);
    add(p + "attn_q.weight", kEmbd, kEmbd, false);
    add(p + "attn_k.weight", kEmbd, kEmbd, false);
    add(p + "attn_v.weight", kEmbd, kEmbd, false);
    add(p + "attn_output.weight", kEmbd, kEmbd, false);
    add(p + "ffn_norm.weight", kEmbd, 0, true);
    add(p + "ffn_gate.weight", kEmbd, kFeedForward, false);
    add(p + "ffn_up.weight", kEmbd, kFeedForward, false);
    add(p + "ffn_down.weight", kFeedForward, kEmbd, false);
  }
  // The false asks for the tensor data too, not just the metadata. That data lives in ctx, so the
  // contexts are freed only after the write.
  const bool written = gguf_write_to_file(gguf, path.c_str(), false);
  gguf_free(gguf);
  ggml_free(ctx);
  // Comes after both frees because a failing ASSERT returns from the function at once.
  ASSERT_TRUE(written);
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

class LlamaSmoke : public ::testing::Test {
 protected:
  // Runs once for the suite. The log filter goes in first so that it also covers the messages from
  // loading the backends.
  static void SetUpTestSuite() {
    llama_log_set(quiet_log, nullptr);
    // The CPU backend plugins sit beside the test program.
    ggml_backend_load_all();
    llama_backend_init();
    dir_ = new fs::path(fs::temp_directory_path() / ("zelvan-llama-smoke-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    llama_backend_free();
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // Shared by the tests of the suite, which use different file names in it. It is created and
  // deleted with the suite.
  static fs::path* dir_;
};
fs::path* LlamaSmoke::dir_ = nullptr;

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// Greedy generation of `count` tokens after the prompt.
std::vector<llama_token> generate(llama_model* model, const std::string& prompt, int count) {
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = kContext;
  // A batch as large as the context lets the whole prompt go through a single decode call.
  cparams.n_batch = kContext;
  // A single thread keeps the result from depending on how work is divided among threads.
  cparams.n_threads = 1;
  cparams.n_threads_batch = 1;
  std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model, cparams));
  if (!ctx) {
    ADD_FAILURE() << "no context";
    return {};
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> tokens(kContext);
  // The true adds the start token and the false treats special-token text as plain text. A buffer
  // that is too small gives a negative count, which the check below reports along with an empty
  // result.
  const int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), true, false);
  if (n <= 0) {
    ADD_FAILURE() << "tokenize gave " << n;
    return {};
  }
  tokens.resize(static_cast<size_t>(n));

  std::unique_ptr<llama_sampler, SamplerDeleter> sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The chain takes ownership of the greedy sampler, so freeing the chain frees both.
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  std::vector<llama_token> out;
  llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
  // The first pass decodes the whole prompt and later passes only the newest token, since the
  // context remembers the earlier ones. The last sampled token is returned without being decoded.
  for (int i = 0; i < count; ++i) {
    if (llama_decode(ctx.get(), batch) != 0) {
      ADD_FAILURE() << "decode failed at step " << i;
      break;
    }
    // Index -1 means the last output, that is, the prediction after the newest token.
    const float* logits = llama_get_logits_ith(ctx.get(), -1);
    // Checked before sampling, because a greedy pick would return some token even from NaN logits
    // and hide the broken computation.
    for (int v = 0; v < llama_vocab_n_tokens(vocab); ++v) {
      if (!std::isfinite(logits[v])) {
        ADD_FAILURE() << "logit " << v << " is not finite";
        return out;
      }
    }
    llama_token next = llama_sampler_sample(sampler.get(), ctx.get(), -1);
    out.push_back(next);
    // The batch points into out, whose storage may move when it grows. It is therefore rebuilt
    // after each push_back and used before the next one.
    batch = llama_batch_get_one(&out.back(), 1);
  }
  return out;
}

TEST_F(LlamaSmoke, GeneratesTokensFromATinyModelTheSameWayTwice) {
  ASSERT_GE(ggml_backend_dev_count(), 1u);
  ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr) << "no CPU backend plugin was loaded";

  const Vocabulary vocab = make_vocabulary();
  const int n_vocab = static_cast<int>(vocab.tokens.size());
  const fs::path path = *dir_ / "tiny.gguf";
  // A fatal assertion in the helper leaves only the helper, so this wrapper is what stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(write_tiny_model(path, n_vocab, vocab));

  llama_model_params mparams = llama_model_default_params();
  mparams.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelDeleter> model(llama_model_load_from_file(path.c_str(), mparams));
  ASSERT_TRUE(model) << "the tiny model did not load";
  EXPECT_EQ(llama_vocab_n_tokens(llama_model_get_vocab(model.get())), n_vocab);

  const std::vector<llama_token> first = generate(model.get(), "hello world", 6);
  // generate() returns fewer tokens after a failure, so the length is checked before the values.
  ASSERT_EQ(first.size(), 6u);
  for (llama_token t : first) {
    EXPECT_GE(t, 0);
    EXPECT_LT(t, n_vocab);
  }
  // Each call creates its own context, so nothing cached by the first run can influence the
  // second.
  EXPECT_EQ(generate(model.get(), "hello world", 6), first);
}

TEST_F(LlamaSmoke, RefusesAFileThatIsNotAModel) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last case needs an explicit length because of its zero bytes. It holds the magic and
  // version 3, then ends before the counts that a header goes on to give.
  const Case cases[] = {
      {"empty", ""},
      {"text", "not a model at all\n"},
      {"truncated header", std::string("GGUF\x03\x00\x00\x00", 8)},
  };
  for (const Case& c : cases) {
    const fs::path path = *dir_ / "bad.gguf";
    {
      // The inner scope closes the stream, so the bytes are on file before the loader opens it.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << c.bytes;
    }
    llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    EXPECT_EQ(model, nullptr) << c.name;
    if (model != nullptr) llama_model_free(model);
  }
  EXPECT_EQ(llama_model_load_from_file((*dir_ / "missing.gguf").c_str(), llama_model_default_params()), nullptr);
}

}  // namespace
