/*
 * Loads a speaker-embedding model, derives the fbank settings from its metadata, and turns a
 * finished stream of samples into an embedding. The constructor settles everything that depends on
 * the model: framework, normalisation, input scale and frame layout, throwing on what it cannot
 * serve. Afterwards samples collect in a stream, is_ready checks that it is finished and long
 * enough, and compute extracts the features and hands them to the run method of the framework. The
 * run methods normalise that local feature buffer in place, so the stream itself stays unchanged.
 */
#include "kit/speaker_embedding_extractor.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "kit/onnx_session.h"

namespace rudozazirer::kit {

namespace {

// A key the model lacks gives nullopt, while a key with an empty value gives an empty string. The
// text is copied because the runtime's buffer is released when value goes out of scope, which
// happens before the allocator is destroyed.
std::optional<std::string> metadata(const Ort::Session& session, const char* key) {
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::ModelMetadata meta = session.GetModelMetadata();
  Ort::AllocatedStringPtr value = meta.LookupCustomMetadataMapAllocated(key, allocator);
  if (!value) return std::nullopt;
  return std::string(value.get());
}

// Presence is the sole requirement, so an empty value passes here and is left to the caller to
// judge.
std::string required_text(const Ort::Session& session, const char* key) {
  std::optional<std::string> value = metadata(session, key);
  if (!value) throw std::invalid_argument(std::string("model metadata lacks ") + key);
  return *value;
}

// Both bounds are inclusive.
int required_int(const Ort::Session& session, const char* key, int min, int max) {
  const std::string text = required_text(session, key);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "19x" is refused although 19 parses. Empty text, a leading
  // space and a value too large for int are reported by from_chars itself.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw std::invalid_argument(std::string("model metadata ") + key + " is not a usable integer");
  }
  return value;
}

}  // namespace

void SpeakerEmbeddingStream::accept_waveform(int sample_rate, const float* samples, std::size_t count) {
  // The rate is checked before anything is appended, so a refused call leaves the stream as it
  // was.
  if (sample_rate != sample_rate_) throw std::invalid_argument("sample rate differs from the model's");
  samples_.insert(samples_.end(), samples, samples + count);
}

SpeakerEmbeddingExtractor::SpeakerEmbeddingExtractor(const SpeakerEmbeddingConfig& config)
    : env_(runtime_environment(config.debug ? ORT_LOGGING_LEVEL_VERBOSE : ORT_LOGGING_LEVEL_ERROR,
                                "quadrel-voice-embedding")),
      options_(quiet_session_options(config.num_threads)) {
  // An unsupported provider is refused before the model is loaded.
  if (config.provider != "cpu") throw std::invalid_argument("only the cpu provider is available");
  session_ = std::make_unique<Ort::Session>(env_, config.model.c_str(), options_);
  // The names are kept as strings because the run methods pass pointers into them to the session.
  input_names_ = input_names(*session_);
  output_names_ = output_names(*session_);

  const std::string framework = required_text(*session_, "framework");
  dim_ = required_int(*session_, "output_dim", 1, 1 << 16);
  sample_rate_ = required_int(*session_, "sample_rate", 1, 1 << 20);
  // Recordings reach the extractor at 16 kHz; nothing here resamples them.
  if (sample_rate_ != 16000) throw std::invalid_argument("only 16 kHz models are supported");
  // A missing key and an empty value both mean that no normalisation is applied.
  const std::string normalise = metadata(*session_, "feature_normalize_type").value_or("");

  FbankOptions fbank;
  fbank.sample_rate = sample_rate_;
  if (framework == "wespeaker" || framework == "3d-speaker") {
    framework_ = Framework::WeSpeaker;
    if (input_names_.size() != 1 || output_names_.empty()) throw std::invalid_argument("unexpected model inputs");
    // Samples marked as normalised are used as they are. Otherwise they are scaled by 32768, so
    // that 0.5 becomes 16384, the range of 16-bit audio.
    fbank.input_scale = required_int(*session_, "normalize_samples", 0, 1) == 1 ? 1.0f : 32768.0f;
    // The two framework branches accept different normalisations, and a name belonging to the
    // other branch is refused rather than ignored.
    if (normalise == "global-mean") {
      normalisation_ = Normalisation::GlobalMean;
    } else if (!normalise.empty()) {
      throw std::invalid_argument("unsupported feature_normalize_type");
    }
  } else if (framework == "nemo") {
    framework_ = Framework::Nemo;
    // The nemo run feeds features and a length, and reads the output at index 1, so two inputs and
    // at least two outputs must exist.
    if (input_names_.size() != 2 || output_names_.size() < 2) throw std::invalid_argument("unexpected model inputs");
    fbank.num_bins = required_int(*session_, "feat_dim", 1, 1024);
    fbank.frame_length_ms = static_cast<float>(required_int(*session_, "window_size_ms", 1, 1000));
    fbank.frame_shift_ms = static_cast<float>(required_int(*session_, "window_stride_ms", 1, 1000));
    // The fallback applies when the key is missing, not when its value is empty.
    fbank.window_type = metadata(*session_, "window_type").value_or("povey");
    fbank.remove_dc_offset = false;
    fbank.snip_edges = true;
    fbank.librosa_mel = true;
    fbank.low_freq = 0.0f;
    fbank.high_freq = 0.0f;
    fbank.input_scale = 1.0f;
    if (normalise == "per_feature") {
      normalisation_ = Normalisation::PerFeature;
    } else if (!normalise.empty()) {
      throw std::invalid_argument("unsupported feature_normalize_type");
    }
  } else {
    throw std::invalid_argument("unsupported speaker-embedding framework");
  }
  // The extractor is built last, once the branch taken has filled in its options.
  fbank_ = std::make_unique<Fbank>(fbank);
}

std::unique_ptr<SpeakerEmbeddingStream> SpeakerEmbeddingExtractor::create_stream() const {
  return std::make_unique<SpeakerEmbeddingStream>(sample_rate_);
}

bool SpeakerEmbeddingExtractor::is_ready(const SpeakerEmbeddingStream& stream) const {
  // Being finished is not enough: a recording too short for one frame stays unready however it is
  // marked.
  return stream.is_finished() && fbank_->frame_count(stream.samples().size()) > 0;
}

std::vector<float> SpeakerEmbeddingExtractor::compute(const SpeakerEmbeddingStream& stream) const {
  // This check also guarantees at least one frame, on which the divisions by the frame count in
  // both run methods rely.
  if (!is_ready(stream)) throw std::logic_error("the stream is not ready");
  const std::vector<float>& samples = stream.samples();
  std::vector<float> features = fbank_->compute(samples.data(), samples.size());
  const std::size_t frames = fbank_->frame_count(samples.size());
  return framework_ == Framework::Nemo ? run_nemo(features, frames) : run_wespeaker(features, frames);
}

std::vector<float> SpeakerEmbeddingExtractor::run_wespeaker(std::vector<float>& features, std::size_t frames) const {
  const std::size_t dim = static_cast<std::size_t>(fbank_->dim());
  if (normalisation_ == Normalisation::GlobalMean) {
    std::vector<double> mean(dim, 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
      // Features lie frame after frame, so bin b of frame t is at t · dim + b.
      for (std::size_t b = 0; b < dim; ++b) mean[b] += features[t * dim + b];
    }
    for (double& m : mean) m /= static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t b = 0; b < dim; ++b) features[t * dim + b] -= static_cast<float>(mean[b]);
    }
  }
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(dim)};
  // The tensor refers to the features' own memory instead of copying it, so the vector must stay
  // alive and unresized until Run returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), shape, 3);
  const char* in_names[] = {input_names_[0].c_str()};
  const char* out_names[] = {output_names_[0].c_str()};
  std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  return float_values(outputs.at(0));
}

std::vector<float> SpeakerEmbeddingExtractor::run_nemo(std::vector<float>& features, std::size_t frames) const {
  const std::size_t dim = static_cast<std::size_t>(fbank_->dim());
  if (normalisation_ == Normalisation::PerFeature) {
    // Normalisation comes before padding, so that the zero frames do not enter the mean or the
    // deviation.
    for (std::size_t b = 0; b < dim; ++b) {
      double sum = 0.0;
      for (std::size_t t = 0; t < frames; ++t) sum += features[t * dim + b];
      const double mean = sum / static_cast<double>(frames);
      double squares = 0.0;
      for (std::size_t t = 0; t < frames; ++t) {
        const double d = features[t * dim + b] - mean;
        squares += d * d;
      }
      // The deviation divides by one less than the frame count. A single frame divides by 1
      // instead of 0 and gets a deviation of 0.
      const double std_dev = std::sqrt(squares / static_cast<double>(frames > 1 ? frames - 1 : 1));
      for (std::size_t t = 0; t < frames; ++t) {
        // The small addend keeps the division finite for a bin that does not vary, whose values
        // become 0.
        features[t * dim + b] = static_cast<float>((features[t * dim + b] - mean) / (std_dev + 1e-5));
      }
    }
  }
  // [1, dim, T] with T padded by zero frames to a multiple of 16.
  const std::size_t padded = (frames + 15) / 16 * 16;
  std::vector<float> input(dim * padded, 0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    // This also transposes from frame after frame to bin after bin. With 16 padded frames, bin 2
    // of frame 3 lands at 2 · 16 + 3 = 35.
    for (std::size_t b = 0; b < dim; ++b) input[b * padded + t] = features[t * dim + b];
  }
  // The length is the count before padding. The tensor below points at this variable, so it must
  // outlive the run.
  std::int64_t length = static_cast<std::int64_t>(frames);
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(dim), static_cast<std::int64_t>(padded)};
  const std::int64_t length_shape[] = {1};
  // The order must match in_names: features first, then the length.
  Ort::Value inputs[] = {Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 3),
                         Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, length_shape, 1)};
  const char* in_names[] = {input_names_[0].c_str(), input_names_[1].c_str()};
  const char* out_names[] = {output_names_[1].c_str()};
  std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 1);
  return float_values(outputs.at(0));
}

}  // namespace rudozazirer::kit
