#include "generator.h"

#include <algorithm>
#include <limits>

#include "ggml-backend.h"
#include "llama.h"

namespace zelvan::llm_server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the continuation byte at `index` of a sequence is allowed after
// `lead` (the narrower second-byte ranges keep out overlong forms,
// surrogates and code points beyond U+10FFFF).
bool continues(unsigned char lead, std::size_t index, unsigned char byte) {
  if (index == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return byte >= 0x80 && byte <= 0xBF;
}

ggml_type cacheType(CacheType type) { return type == CacheType::q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16; }

llama_flash_attn_type flashAttention(FlashAttention mode) {
  switch (mode) {
    case FlashAttention::on:
      return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    case FlashAttention::off:
      return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    case FlashAttention::automatic:
      break;
  }
  return LLAMA_FLASH_ATTN_TYPE_AUTO;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(64, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  if (n < 0) {
    out.assign(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  }
  out.resize(static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
  return out;
}

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

}  // namespace

std::string Utf8Joiner::add(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const auto lead = static_cast<unsigned char>(pending_[i]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t have = 1;
    while (have < length && i + have < pending_.size() &&
           continues(lead, have, static_cast<unsigned char>(pending_[i + have]))) {
      ++have;
    }
    if (have == length) {
      out.append(pending_, i, length);
      i += length;
    } else if (i + have == pending_.size()) {
      break;  // the sequence goes on in a later piece
    } else {
      out += kReplacement;
      i += have;
    }
  }
  pending_.erase(0, i);
  return out;
}

std::string Utf8Joiner::finish() {
  std::string out = pending_.empty() ? std::string() : std::string(kReplacement);
  pending_.clear();
  return out;
}

std::variant<std::unique_ptr<Generator>, std::string> Generator::load(const ServerOptions& options) {
  llama_model_params modelParams = llama_model_default_params();
  std::vector<ggml_backend_dev_t> devices;
  if (options.device != "none") {
    ggml_backend_dev_t device = ggml_backend_dev_by_name(options.device.c_str());
    if (device == nullptr) return "no device named " + options.device;
    devices.push_back(device);
  }
  devices.push_back(nullptr);
  modelParams.devices = devices.data();
  modelParams.n_gpu_layers = options.device == "none" ? 0 : options.gpuLayers;
  std::unique_ptr<Generator> generator(new Generator());
  generator->model_ = llama_model_load_from_file(options.model.c_str(), modelParams);
  if (generator->model_ == nullptr) return "the model did not load";
  generator->vocab_ = llama_model_get_vocab(generator->model_);

  llama_context_params contextParams = llama_context_default_params();
  contextParams.n_ctx = options.contextTokens;
  contextParams.n_batch = options.batchTokens;
  contextParams.n_ubatch = options.microBatchTokens;
  contextParams.n_seq_max = 1;
  contextParams.n_threads = options.threads;
  contextParams.n_threads_batch = options.threads;
  contextParams.flash_attn_type = flashAttention(options.flashAttention);
  contextParams.type_k = cacheType(options.cacheK);
  contextParams.type_v = cacheType(options.cacheV);
  contextParams.no_perf = true;
  generator->context_ = llama_init_from_model(generator->model_, contextParams);
  if (generator->context_ == nullptr) return "the model's context could not be made";
  generator->contextTokens_ = llama_n_ctx(generator->context_);
  generator->batchTokens_ = std::max<std::uint32_t>(1, llama_n_batch(generator->context_));
  generator->worker_ = std::thread([raw = generator.get()] { raw->work(); });
  return generator;
}

Generator::~Generator() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (Job& job : jobs_) job.stop->store(true);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (context_ != nullptr) llama_free(context_);
  if (model_ != nullptr) llama_model_free(model_);
}

std::vector<std::int32_t> Generator::prompt(const std::vector<ChatMessage>& messages) const {
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  for (const ChatMessage& message : messages) chat.push_back({message.role.c_str(), message.content.c_str()});
  const char* own = llama_model_chat_template(model_, nullptr);
  std::size_t size = 256;
  for (const ChatMessage& message : messages) size += 2 * (message.role.size() + message.content.size());
  std::string text;
  std::int32_t length = -1;
  for (const char* chosen : {own, "chatml"}) {
    if (chosen == nullptr) continue;
    text.assign(size, '\0');
    length = llama_chat_apply_template(chosen, chat.data(), chat.size(), true, text.data(),
                                       static_cast<std::int32_t>(text.size()));
    if (length > static_cast<std::int32_t>(text.size())) {
      text.assign(static_cast<std::size_t>(length), '\0');
      length = llama_chat_apply_template(chosen, chat.data(), chat.size(), true, text.data(), length);
    }
    if (length >= 0) break;
  }
  if (length < 0) throw std::runtime_error("the chat template could not be applied");
  text.resize(static_cast<std::size_t>(length));
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("the prompt is too long");
  }
  const auto textLength = static_cast<std::int32_t>(text.size());
  const std::int32_t needed = -llama_tokenize(vocab_, text.data(), textLength, nullptr, 0, true, true);
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(std::max(needed, 0)));
  const std::int32_t got = llama_tokenize(vocab_, text.data(), textLength, tokens.data(),
                                          static_cast<std::int32_t>(tokens.size()), true, true);
  if (got < 0) throw std::runtime_error("the prompt could not be tokenized");
  tokens.resize(static_cast<std::size_t>(got));
  return tokens;
}

bool Generator::grammarValid(const std::string& grammar) const {
  std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_init_grammar(vocab_, grammar.c_str(), "root"));
  return sampler != nullptr;
}

void Generator::start(Generation generation, std::shared_ptr<std::atomic<bool>> stop, GenerationSink sink) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(generation), std::move(stop), std::move(sink)});
  }
  wake_.notify_one();
}

void Generator::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    GenerationEnd end;
    try {
      end = run(job);
    } catch (const std::exception& failure) {
      end.failure = failure.what();
    }
    job.sink.done(std::move(end));
  }
}

GenerationEnd Generator::run(Job& job) {
  const Generation& generation = job.generation;
  GenerationEnd end;
  llama_memory_clear(llama_get_memory(context_), true);
  std::vector<llama_token> prompt(generation.prompt.begin(), generation.prompt.end());
  const auto promptTokens = static_cast<std::int64_t>(prompt.size());
  for (std::int64_t at = 0; at < promptTokens; at += batchTokens_) {
    if (job.stop->load()) return end;
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(batchTokens_, promptTokens - at));
    if (llama_decode(context_, llama_batch_get_one(prompt.data() + at, count)) != 0) {
      throw std::runtime_error("the prompt could not be decoded");
    }
  }

  std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!generation.grammar.empty()) {
    llama_sampler* grammar = llama_sampler_init_grammar(vocab_, generation.grammar.c_str(), "root");
    if (grammar == nullptr) throw std::runtime_error("the grammar does not parse");
    llama_sampler_chain_add(chain.get(), grammar);
  }
  if (generation.temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(generation.temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(generation.seed));
  }

  const std::int64_t room = static_cast<std::int64_t>(contextTokens_) - promptTokens;
  const std::int64_t budget = std::min(room, generation.maxTokens.value_or(room));
  Utf8Joiner joiner;
  end.finish = Finish::length;
  for (std::int64_t i = 0; i < budget; ++i) {
    if (job.stop->load()) return end;
    llama_token token = llama_sampler_sample(chain.get(), context_, -1);
    if (llama_vocab_is_eog(vocab_, token)) {
      end.finish = Finish::stop;
      break;
    }
    ++end.completionTokens;
    std::string text = joiner.add(piece(vocab_, token));
    if (!text.empty()) job.sink.piece(std::move(text));
    if (i + 1 < budget && llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) {
      throw std::runtime_error("the answer could not be decoded");
    }
  }
  std::string rest = joiner.finish();
  if (!rest.empty()) job.sink.piece(std::move(rest));
  return end;
}

}  // namespace zelvan::llm_server
