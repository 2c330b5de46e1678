// The speaker-embedding extractor: reads a published speaker-embedding
// model (its framework and feature settings from the model's metadata),
// turns a stream of samples into its fbank features and runs the model on
// ONNX Runtime on the processor.
//
// Frameworks: "wespeaker" and "3d-speaker" take [1, T, 80] Kaldi fbank
// features (DC removal, 20 to 7600 Hz, frames centred on their shifts) and
// answer the embedding as their first output; "nemo" takes [1, feat_dim, T]
// features with the model's own frame sizes and window (no DC removal, whole
// frames only, librosa filters from 0 Hz, optionally normalised per feature,
// padded with zero frames to a multiple of 16) and their count as int64 [1],
// and answers the embedding as its second output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/fbank.h"
#include "onnxruntime_cxx_api.h"

namespace rudozazirer::kit {

struct SpeakerEmbeddingConfig {
  std::string model;  // path of the ONNX model file
  int num_threads = 1;
  bool debug = false;
  std::string provider = "cpu";
};

// Samples fed to an extractor, until the input is marked finished.
class SpeakerEmbeddingStream {
 public:
  explicit SpeakerEmbeddingStream(int sample_rate) : sample_rate_(sample_rate) {}
  // Throws std::invalid_argument for another sample rate than the model's.
  void accept_waveform(int sample_rate, const float* samples, std::size_t count);
  void input_finished() { finished_ = true; }
  bool is_finished() const { return finished_; }
  const std::vector<float>& samples() const { return samples_; }

 private:
  int sample_rate_;
  bool finished_ = false;
  std::vector<float> samples_;
};

class SpeakerEmbeddingExtractor {
 public:
  // Throws (Ort::Exception, std::invalid_argument) when the model cannot be
  // loaded or its metadata names no supported framework and settings.
  explicit SpeakerEmbeddingExtractor(const SpeakerEmbeddingConfig& config);

  // The embedding size the model declares ("output_dim").
  int dim() const { return dim_; }
  int sample_rate() const { return sample_rate_; }

  std::unique_ptr<SpeakerEmbeddingStream> create_stream() const;
  // True once the stream is finished and holds at least one feature frame.
  bool is_ready(const SpeakerEmbeddingStream& stream) const;
  // The model's embedding for the stream's samples (as many values as the
  // model answers). Throws when the stream is not ready or the run fails.
  std::vector<float> compute(const SpeakerEmbeddingStream& stream) const;

 private:
  enum class Framework { WeSpeaker, Nemo };
  enum class Normalisation { None, GlobalMean, PerFeature };

  std::vector<float> run_wespeaker(std::vector<float>& features, std::size_t frames) const;
  std::vector<float> run_nemo(std::vector<float>& features, std::size_t frames) const;

  Ort::Env env_;
  Ort::SessionOptions options_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  Framework framework_ = Framework::WeSpeaker;
  Normalisation normalisation_ = Normalisation::None;
  int dim_ = 0;
  int sample_rate_ = 0;
  std::unique_ptr<Fbank> fbank_;
};

}  // namespace rudozazirer::kit
