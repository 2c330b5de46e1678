/*
 * Runs local generations on llama.cpp. generate reads the request, takes the process-wide runtime
 * mutex without waiting, looks up the handle's shared state and hands both to generate_chunks,
 * which loads the model once and runs the chunks in order, each in a context of its own. run_chunk
 * reports through the shared state as it decodes and polls its cancel flag. Failures travel as
 * string codes in a variant and end up as {"error": code}; probe lists GPUs under the same mutex.
 */
#include "local_llm/runtime.h"

#include <dlfcn.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "ggml-backend.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "llama.h"
#include "local_llm/grammars.h"
#include "local_llm/prompt.h"
#include "text/utf8.h"

namespace zelvan::local_llm {
namespace {

constexpr std::int32_t kBatchTokens = 32;
// Room the prompt must leave for the answer.
constexpr std::uint32_t kAnswerReserve = 256;

// Held for a whole generate or probe call: RuntimeSession sets up and frees global runtime state,
// which two calls at once would pull from under each other.
std::mutex& runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---- the runtime -------------------------------------------------------------

void discard_log(ggml_log_level, const char*, void*) {}

// The backend plugins are linked beside this library (and beside the test
// programs that link the engine statically); they are loaded once per
// process, unless another library of the process loaded them already.
void load_backend_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A return from here on also counts as the one call, so nothing is tried again later.
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) return;
    Dl_info info{};
    // Asks the loader which file holds this very function, the library or a test program, whatever
    // the process's own folder is.
    if (dladdr(reinterpret_cast<void*>(&load_backend_plugins), &info) == 0 || info.dli_fname == nullptr) return;
    const std::string dir = std::filesystem::path(info.dli_fname).parent_path().string();
    ggml_backend_load_all_from_path(dir.empty() ? "." : dir.c_str());
  });
}

// The runtime for the length of one call.
class RuntimeSession {
 public:
  RuntimeSession() {
    load_backend_plugins();
    llama_backend_init();
    llama_log_set(discard_log, nullptr);
  }
  ~RuntimeSession() { llama_backend_free(); }
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;
};

// Lists discrete and integrated GPUs; CPU and other devices are left out. Names are copied, with
// null turned into an empty string.
Devices runtime_devices() {
  Devices out;
  out.offload_supported = llama_supports_gpu_offload();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    if (props.type != GGML_BACKEND_DEVICE_TYPE_GPU && props.type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const char* backend = ggml_backend_reg_name(ggml_backend_dev_backend_reg(device));
    out.gpus.push_back(GpuDevice{props.name != nullptr ? props.name : "", backend != nullptr ? backend : ""});
  }
  return out;
}

// A replacement for the device list, set by testing::ScopedDevices; an empty function means the
// runtime's own list.
struct DeviceSeam {
  std::mutex mutex;
  std::function<Devices()> list;
};

DeviceSeam& device_seam() {
  static DeviceSeam seam;
  return seam;
}

Devices list_devices() {
  std::function<Devices()> list;
  {
    DeviceSeam& seam = device_seam();
    std::lock_guard lock(seam.mutex);
    list = seam.list;
  }
  return list ? list() : runtime_devices();
}

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using Model = std::unique_ptr<llama_model, ModelFree>;
using Context = std::unique_ptr<llama_context, ContextFree>;
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

// A batch reused for the prompt steps and for each answer token, always sequence 0. It owns
// llama.cpp's arrays, hence no copying.
class Batch {
 public:
  Batch() : batch_(llama_batch_init(kBatchTokens, 0, 1)) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  bool add(llama_token token, llama_pos position, bool logits) {
    if (batch_.n_tokens >= kBatchTokens) return false;
    const std::int32_t i = batch_.n_tokens++;
    batch_.token[i] = token;
    batch_.pos[i] = position;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    return true;
  }
  const llama_batch& get() const { return batch_; }

 private:
  llama_batch batch_;
};

// Adds text's tokens to out without any start token of its own. Only with special set do marker
// spellings become control tokens; run_chunk sets it for its own markers alone, so the same
// characters inside system or user text stay plain text.
bool append_tokens(const llama_vocab* vocab, std::string_view text, bool special, std::vector<llama_token>& out) {
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto length = static_cast<std::int32_t>(text.size());
  // With no room given, llama_tokenize returns the needed count as a negative number: -12 means 12
  // tokens, which the second call then fills in.
  const std::int32_t needed = -llama_tokenize(vocab, text.data(), length, nullptr, 0, false, special);
  if (needed <= 0) return needed == 0;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(needed));
  const std::int32_t got = llama_tokenize(vocab, text.data(), length, out.data() + at, needed, false, special);
  if (got < 0) return false;
  out.resize(at + static_cast<std::size_t>(got));
  return true;
}

// Adds the token's bytes, which may end in the middle of a character. A result of -200 means the
// 128-byte buffer was too small and 200 bytes are needed.
void append_piece(const llama_vocab* vocab, llama_token token, std::string& out) {
  char buffer[128];
  std::int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
  if (n >= 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::string piece(static_cast<std::size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
  if (n > 0) out.append(piece.data(), static_cast<std::size_t>(n));
}

// ---- acceptance of an answer that used up its budget ---------------------------

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Decides whether an answer cut off by its budget is whole anyway. Plain translations have no end
// to recognise; notes-text-v1 must close with the line END, as in "- a\nEND\n"; everything else
// must parse as JSON.
bool complete_for_contract(const core::json::Value& chunk, std::string_view output) {
  if (chunk_says(chunk, "output_contract", "translation-plain-v1")) return false;
  if (chunk_says(chunk, "output_contract", "notes-text-v1")) {
    const std::string_view text = trim(output);
    const std::size_t line_start = text.find_last_of('\n');
    return trim(line_start == std::string_view::npos ? text : text.substr(line_start + 1)) == "END";
  }
  return core::json::parse(output, core::json::kRecordDepth).has_value();
}

// ---- one chunk -----------------------------------------------------------------

struct ChunkRun {
  const Request& request;
  SharedGeneration& shared;
  llama_model* model;
  const llama_vocab* vocab;
};

bool cancelled(const SharedGeneration& shared) { return shared.cancel.load(); }

// The chunk's accepted text, or an error code.
std::variant<std::string, std::string_view> run_chunk(const ChunkRun& run, const core::json::Value& chunk,
                                                      std::uint32_t index) {
  const std::optional<std::string> user_text = model_input_text(chunk);
  if (!user_text) return std::string_view("invalid_request");
  if (user_text->size() > kMaxPromptBytes) return std::string_view("context_too_small");
  // Measured before the schema is taken out, so a long schema counts.
  if (chosen_system_prompt(chunk, run.request.system_prompt).size() > kMaxPromptBytes) {
    return std::string_view("invalid_request");
  }
  const std::string system = system_text(chunk, run.request.system_prompt);

  std::vector<llama_token> prompt;
  if (!append_tokens(run.vocab, kOpeningMarker, true, prompt) || !append_tokens(run.vocab, system, false, prompt) ||
      !append_tokens(run.vocab, kUserMarker, true, prompt) || !append_tokens(run.vocab, *user_text, false, prompt) ||
      !append_tokens(run.vocab, kAssistantMarker, true, prompt)) {
    return std::string_view("generation_failed");
  }
  const std::uint32_t context_tokens = run.request.context_tokens;
  // With 2048 tokens of context a prompt of 1791 still passes, 1791 + 256 = 2047, and leaves a
  // budget of 256; 1792 fails.
  if (prompt.size() + kAnswerReserve >= context_tokens) return std::string_view("context_too_small");
  const auto prompt_tokens = static_cast<std::int32_t>(prompt.size());
  const std::int32_t budget = static_cast<std::int32_t>(context_tokens) - prompt_tokens - 1;

  llama_context_params params = llama_context_default_params();
  params.n_ctx = context_tokens;
  params.n_batch = kBatchTokens;
  params.n_ubatch = kBatchTokens;
  params.n_threads = static_cast<std::int32_t>(run.request.threads);
  params.n_threads_batch = static_cast<std::int32_t>(run.request.threads);
  // A fresh context for each chunk: nothing of an earlier chunk reaches this one.
  Context context(llama_init_from_model(run.model, params));
  if (!context) return std::string_view("generation_failed");
  Batch batch;

  // Feeds the prompt in steps of 32 and looks for a cancel between them. For 70 tokens the steps
  // end at 32, 64 and 70, and only token 69 asks for logits, the ones the first sample reads.
  for (std::int32_t start = 0; start < prompt_tokens; start += kBatchTokens) {
    if (cancelled(run.shared)) return std::string_view("cancelled");
    batch.clear();
    const std::int32_t end = std::min(start + kBatchTokens, prompt_tokens);
    for (std::int32_t i = start; i < end; ++i) {
      if (!batch.add(prompt[static_cast<std::size_t>(i)], i, i == prompt_tokens - 1)) {
        return std::string_view("generation_failed");
      }
    }
    if (llama_decode(context.get(), batch.get()) != 0) return std::string_view("generation_failed");
  }

  Sampler chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!chain) return std::string_view("generation_failed");
  if (const std::optional<std::string_view> grammar = output_grammar(chunk)) {
    const std::string text(*grammar);
    llama_sampler* sampler = llama_sampler_init_grammar(run.vocab, text.c_str(), "root");
    if (sampler == nullptr) return std::string_view("generation_failed");
    llama_sampler_chain_add(chain.get(), sampler);
  }
  // Comes after the grammar, so that tokens it forbids are ruled out before the likeliest is
  // picked. The chain owns the samplers added to it.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  std::string output;
  bool stopped = false;
  for (std::int32_t i = 0; i < budget; ++i) {
    if (cancelled(run.shared)) return std::string_view("cancelled");
    // Index -1 takes the last logits computed: the prompt's end at first, then the token decoded
    // below.
    const llama_token token = llama_sampler_sample(chain.get(), context.get(), -1);
    if (llama_vocab_is_eog(run.vocab, token)) {
      stopped = true;
      break;
    }
    append_piece(run.vocab, token, output);
    // The whole text so far, not just the new piece.
    publish_update(run.shared.updates, index, output, false);
    run.shared.tokens.fetch_add(1);
    batch.clear();
    // The first answer token takes position prompt_tokens, right behind the prompt; decoding it
    // yields the logits for the next round.
    if (!batch.add(token, prompt_tokens + i, true) || llama_decode(context.get(), batch.get()) != 0) {
      return std::string_view("generation_failed");
    }
  }
  // Catches a cancel set during the last round, before the answer is accepted.
  if (cancelled(run.shared)) return std::string_view("cancelled");
  if (!stopped && !complete_for_contract(chunk, output)) return std::string_view("output_limit");
  // Only an accepted answer is marked complete: the caller keeps complete parts.
  if (!core::text::is_valid_utf8(output)) return std::string_view("generation_failed");
  publish_update(run.shared.updates, index, output, true);
  return output;
}

core::json::Value error_result(std::string_view code) {
  return core::json::Value(core::json::Object{{"error", code}});
}

}  // namespace

std::int32_t gpu_layers(bool gpu_path) { return gpu_path ? 99 : 0; }

// Takes no lock: the caller holds the runtime mutex, as generate does. The first error code ends
// the run and drops the texts of earlier chunks, though their updates stay published.
ChunkTexts generate_chunks(const Request& request, SharedGeneration& shared) {
  if (!request_within_rules(request)) return std::string_view("invalid_request");
  if (cancelled(shared)) return std::string_view("cancelled");

  // Declared before the model, so it is destroyed after it and the runtime outlives the model.
  RuntimeSession runtime;
  const Devices devices = list_devices();
  const bool gpu_found = devices.offload_supported && !devices.gpus.empty();
  const bool gpu_path = request.use_gpu && gpu_found;
  // Published before the model loads, so snapshots can show it meanwhile. Asking for a GPU where
  // none is found runs on the CPU as CpuNoGpu, not as an error.
  shared.backend = static_cast<std::uint32_t>(!request.use_gpu ? Backend::Cpu
                                              : gpu_found      ? Backend::Gpu
                                                               : Backend::CpuNoGpu);

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = gpu_layers(gpu_path);
  Model model(llama_model_load_from_file(request.model_path.c_str(), params));
  // A GPU load that fails is not retried on the CPU.
  if (!model) return std::string_view(gpu_path ? "gpu_unavailable" : "model_unavailable");
  if (cancelled(shared)) return std::string_view("cancelled");

  const ChunkRun run{request, shared, model.get(), llama_model_get_vocab(model.get())};
  const core::json::Array& chunks = request.chunks.as_array();
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (cancelled(shared)) return std::string_view("cancelled");
    if (k >= std::numeric_limits<std::uint32_t>::max()) return std::string_view("invalid_request");
    // Parts count from 1, because 0 in waiting means none is awaited; updates keep the index from
    // 0.
    const auto part = static_cast<std::uint32_t>(k + 1);
    // Polls stop_waiting rather than cancel: ending a handle sets the first only, so a wait ends
    // while a chunk already decoding may finish.
    if (request.part_gate && wait_for_turn(shared.gate, part, shared.stop_waiting) == TurnResult::Cancelled) {
      return std::string_view("cancelled");
    }
    // wait_for_turn does not look at cancel, which may have been set meanwhile.
    if (cancelled(shared)) return std::string_view("cancelled");
    auto text = run_chunk(run, chunks[k], static_cast<std::uint32_t>(k));
    if (auto* code = std::get_if<std::string_view>(&text)) return *code;
    texts.push_back(std::move(std::get<std::string>(text)));
  }
  return texts;
}

std::string generate(std::uint64_t handle, const char* request_text) {
  const core::json::Value result = [&]() -> core::json::Value {
    try {
      if (request_text == nullptr || !core::text::is_valid_utf8(request_text)) return error_result("invalid_request");
      auto request = read_request(request_text);
      if (!request) return error_result("invalid_request");
      // Comes after the form check, so a malformed request is told apart even while another call
      // runs. A second call gets busy at once instead of queueing.
      std::unique_lock runtime(runtime_mutex(), std::try_to_lock);
      if (!runtime.owns_lock()) return error_result("busy");
      // Keeps the state alive for the whole run even if the handle is ended meanwhile.
      const std::shared_ptr<SharedGeneration> shared = find_generation(handle);
      if (!shared) return error_result("cancelled");
      ChunkTexts texts = generate_chunks(*request, *shared);
      if (auto* code = std::get_if<std::string_view>(&texts)) return error_result(*code);
      core::json::Array drafts;
      for (std::string& text : std::get<std::vector<std::string>>(texts)) drafts.emplace_back(std::move(text));
      return core::json::Value(core::json::Object{{"drafts", std::move(drafts)}});
    } catch (...) {
      return error_result("generation_failed");
    }
  }();
  return core::json::write(result).value_or(std::string());
}

std::string probe() {
  const core::json::Value result = [&]() -> core::json::Value {
    std::unique_lock runtime(runtime_mutex(), std::try_to_lock);
    if (!runtime.owns_lock()) return core::json::Value(core::json::Object{{"gpu_available", false}, {"error", "busy"}});
    try {
      RuntimeSession session;
      const Devices devices = list_devices();
      core::json::Array list;
      for (const GpuDevice& device : devices.gpus) {
        list.emplace_back(core::json::Object{{"name", device.name}, {"backend", device.backend}});
      }
      // Reads list before the line below moves it: braces evaluate their entries in order.
      return core::json::Value(core::json::Object{{"gpu_available", devices.offload_supported && !list.empty()},
                                                  {"devices", std::move(list)}});
    } catch (...) {
      return core::json::Value(core::json::Object{{"gpu_available", false}, {"error", "backend_initialization"}});
    }
  }();
  return core::json::write(result).value_or(std::string());
}

namespace testing {

ScopedDevices::ScopedDevices(std::function<Devices()> list) {
  DeviceSeam& seam = device_seam();
  std::lock_guard lock(seam.mutex);
  seam.list = std::move(list);
}

// Back to the runtime's own list, not to one an outer scope had set.
ScopedDevices::~ScopedDevices() {
  DeviceSeam& seam = device_seam();
  std::lock_guard lock(seam.mutex);
  seam.list = nullptr;
}

}  // namespace testing

}  // namespace zelvan::local_llm
