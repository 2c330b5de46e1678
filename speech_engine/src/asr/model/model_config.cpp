/*
 * Reads a model file's metadata into plain config structs. read_model_config opens the file, picks
 * the key prefix and head from the architecture, then runs the encoder and preprocessor readers
 * with that prefix. The CTC and transducer head readers are separate calls, as they need the
 * encoder width from the caller. Absent keys fall back to defaults, while an unknown architecture
 * or head type, or transducer sizes out of range, throw.
 */
#include "asr/model/model_config.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

// The order is part of the interface: read_model_config casts the value into head_kind, so
// reordering the names would change the numbers callers receive.
enum class Head { Ctc, Rnnt, Tdt };

const char* head_name(Head head) {
  switch (head) {
    case Head::Ctc: return "ctc";
    case Head::Rnnt: return "rnnt";
    case Head::Tdt: return "tdt";
  }
  return "ctc";
}

// The loader's getter is unsigned, so the fallback and the result are cast both ways. A stored
// 4294967295 comes back as -1, which is why range checks on these values must also look for
// negatives.
int32_t u32(const ggml_runtime::GGUFLoader& loader, const std::string& key, int32_t fallback) {
  return static_cast<int32_t>(loader.get_u32(key, static_cast<uint32_t>(fallback)));
}

}  // namespace

FastConformerConfig load_encoder_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix) {
  const std::string p = prefix + ".encoder.";
  FastConformerConfig c;
  c.d_model = u32(loader, p + "d_model", 1024);
  c.n_layers = u32(loader, p + "n_layers", 42);
  c.n_heads = u32(loader, p + "n_heads", 8);
  c.d_ff = u32(loader, p + "d_ff", 4096);
  c.conv_kernel_size = u32(loader, p + "conv_kernel_size", 9);
  c.subsampling_factor = u32(loader, p + "subsampling_factor", 8);
  c.subsampling_conv_channels = u32(loader, p + "subsampling_conv_channels", 256);
  c.feat_in = u32(loader, p + "feat_in", 80);
  c.pos_emb_max_len = u32(loader, p + "pos_emb_max_len", 5000);
  c.xscaling = loader.get_bool(p + "xscaling", true);
  c.use_bias = loader.get_bool(p + "use_bias", true);
  // The text settings become flags by exact match: an absent key or any other word gives 0.
  // conv_context also decides the frame rounding in OfflineTransducerEncoder::expected_frames.
  c.conv_norm = loader.get_string(p + "conv_norm", "") == "layer_norm" ? 1 : 0;
  c.conv_context = loader.get_string(p + "conv_context", "") == "causal" ? 1 : 0;
  c.att_context_style = loader.get_string(p + "att_context_style", "regular") == "chunked_limited";
  c.cache_supported = loader.get_bool(p + "cache_supported", false);
  c.train_left_ctx = u32(loader, p + "train_left_ctx", 70);
  c.train_right_ctx = u32(loader, p + "train_right_ctx", 13);
  // Read with the signed getter because -1 means "not set". For a cache-aware encoder, the offline
  // path replaces a negative value with the matching training context.
  c.offline_left_ctx = loader.get_i32(p + "offline_left_ctx", -1);
  c.offline_right_ctx = loader.get_i32(p + "offline_right_ctx", -1);
  // These last four settings do not come from the file; every model starts from the same values.
  c.cache_mode = CacheMode::Disabled;
  c.chunk_frames = 14;
  c.state_slots = 1;
  c.drop_extra_frames = 2;
  return c;
}

// The defaults live in the struct's own initializers: a field is passed as its own fallback and
// then overwritten, so an absent key leaves it as it was.
PreprocessorConfig load_preprocessor_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix) {
  const std::string p = prefix + ".preprocessor.";
  PreprocessorConfig c;
  c.sample_rate = u32(loader, p + "sample_rate", c.sample_rate);
  c.window_size = loader.get_f32(p + "window_size", c.window_size);
  c.window_stride = loader.get_f32(p + "window_stride", c.window_stride);
  c.n_fft = u32(loader, p + "n_fft", c.n_fft);
  c.features = u32(loader, p + "features", c.features);
  c.preemph = loader.get_f32(p + "preemph", c.preemph);
  c.log_zero_guard_value = loader.get_f32(p + "log_zero_guard_value", c.log_zero_guard_value);
  // The boolean default is first turned into text so that one comparison serves both cases. With a
  // default of true, an absent key yields "per_feature" and stays true; a stored value of any
  // other wording switches normalization off.
  c.normalize = loader.get_string(p + "normalize", c.normalize ? "per_feature" : "") == "per_feature";
  c.stft_center_window = loader.get_bool(p + "stft_center_window", c.stft_center_window);
  c.hann_periodic = loader.get_bool(p + "hann_periodic", c.hann_periodic);
  c.mask_invalid_frames = loader.get_bool(p + "mask_invalid_frames", c.mask_invalid_frames);
  return c;
}

CtcHeadConfig load_ctc_head_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix, int32_t in_dim) {
  // With prefix "asr" the class count is read from "asr.ctc.num_classes", with "parakeet-ctc" from
  // "parakeet-ctc.decoder.num_classes".
  const std::string p = prefix + "." + (prefix == "asr" ? "ctc" : "decoder") + ".";
  CtcHeadConfig c;
  c.in_dim = in_dim;
  c.num_classes = u32(loader, p + "num_classes", 1024);
  c.blank_id = u32(loader, p + "blank_id", 1024);
  return c;
}

RnntConfig load_rnnt_config(const ggml_runtime::GGUFLoader& loader, int32_t encoder_dim) {
  RnntConfig c;
  c.encoder_dim = encoder_dim;
  c.vocab_size = u32(loader, "asr.rnnt.vocab_size", 1025);
  c.blank_id = u32(loader, "asr.rnnt.blank_id", 1024);
  c.pred_embed_dim = u32(loader, "asr.rnnt.pred_embed_dim", 640);
  c.pred_hidden = u32(loader, "asr.rnnt.pred_hidden", 640);
  c.pred_num_layers = u32(loader, "asr.rnnt.pred_num_layers", 2);
  c.joint_dim = u32(loader, "asr.rnnt.joint_dim", 640);
  c.max_symbols_per_step = u32(loader, "asr.rnnt.max_symbols_per_step", 10);
  c.durations = loader.get_i32_array("asr.tdt.durations");
  // The decoders index vocab_size-long tables with blank_id and the graphs
  // need real widths: refuse what would read or write outside them.
  if (c.vocab_size < 1 || c.blank_id < 0 || c.blank_id >= c.vocab_size) {
    throw std::runtime_error("asr.rnnt.blank_id " + std::to_string(c.blank_id) + " is outside the vocabulary of " +
                             std::to_string(c.vocab_size) + " classes (asr.rnnt.vocab_size)");
  }
  const std::pair<const char*, int32_t> widths[] = {{"asr.rnnt.pred_embed_dim", c.pred_embed_dim},
                                                    {"asr.rnnt.pred_hidden", c.pred_hidden},
                                                    {"asr.rnnt.pred_num_layers", c.pred_num_layers},
                                                    {"asr.rnnt.joint_dim", c.joint_dim}};
  // The key travels with its value so that the error names the exact setting to correct in the
  // file.
  for (const auto& [key, value] : widths) {
    if (value < 1) throw std::runtime_error(std::string(key) + " must be at least 1 (got " + std::to_string(value) + ")");
  }
  // Fewer than one emission per frame would stall the decoders.
  c.max_symbols_per_step = std::max(c.max_symbols_per_step, 1);
  return c;
}

// The returned config owns the loader, so the file stays available for reading tensors later.
// head_kind is written only at the end; when this throws, the caller's variable keeps its old
// value.
AsrModelConfig read_model_config(const std::string& path, int32_t& head_kind) {
  AsrModelConfig config;
  config.loader = std::make_unique<ggml_runtime::GGUFLoader>(path);
  const ggml_runtime::GGUFLoader& loader = *config.loader;
  const std::string arch = loader.get_string("general.architecture", "");
  // Only the "asr" branch can change this; the older layout has no head type key and stays CTC.
  Head head = Head::Ctc;
  if (arch == "asr") {
    config.prefix = "asr";
    const std::string type = loader.get_string("asr.head_type", "ctc");
    if (type == "rnnt") {
      head = Head::Rnnt;
    } else if (type == "tdt") {
      head = Head::Tdt;
    } else if (type != "ctc") {
      throw std::runtime_error("Unknown asr.head_type='" + type + "'");
    }
    config.name = loader.get_string("general.name", "asr");
  } else if (arch.empty() || arch == "parakeet-ctc") {
    // A file that names no architecture at all is treated as this older layout too. Its name is
    // fixed here and "general.name" is not consulted.
    config.prefix = "parakeet-ctc";
    config.name = "parakeet-ctc-1.1b";
  } else if (arch == "vocet") {
    throw std::runtime_error(
        "Legacy RNNT GGUF detected. Re-export via convert_model.py to produce the supported conv-weight layout + "
        "asr.* metadata namespace.");
  } else {
    throw std::runtime_error("Unknown general.architecture='" + arch +
                             "'. Supported: 'asr' (preferred), 'parakeet-ctc'.");
  }
  config.encoder = load_encoder_config(loader, config.prefix);
  config.preprocessor = load_preprocessor_config(loader, config.prefix);
  if (config.encoder.cache_supported) {
    // Cache-aware encoders were trained on the streaming front end.
    const std::string p = config.prefix + ".preprocessor.";
    // Presence of the key is tested, not the value, because load_preprocessor_config has already
    // filled absent keys with defaults. A value the file does store, even one that differs from
    // the streaming front end, therefore wins. This must run after both readers, as it needs
    // cache_supported and corrects the preprocessor.
    if (!loader.has_key(p + "stft_center_window")) config.preprocessor.stft_center_window = true;
    if (!loader.has_key(p + "hann_periodic")) config.preprocessor.hann_periodic = false;
    if (!loader.has_key(p + "mask_invalid_frames")) config.preprocessor.mask_invalid_frames = true;
  }
  config.vocabulary = loader.get_string_array(config.prefix + ".tokenizer.vocab");
  const FastConformerConfig& e = config.encoder;
  ggml_runtime::log_message(
      GGML_LOG_LEVEL_INFO, __FILE__, __LINE__, "load",
      "[asr_model] arch=%s head=%s d_model=%d n_layers=%d n_heads=%d d_ff=%d k=%d feat_in=%d sr=%d vocab=%zu\n",
      arch.c_str(), head_name(head), e.d_model, e.n_layers, e.n_heads, e.d_ff, e.conv_kernel_size, e.feat_in,
      config.preprocessor.sample_rate, config.vocabulary.size());
  head_kind = static_cast<int32_t>(head);
  return config;
}

}  // namespace vocet_speech::asr
