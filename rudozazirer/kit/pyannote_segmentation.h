// The pyannote segmentation model as the diarization reads it: the
// window and frame sizes from the model's metadata, one analysis window
// [1, 1, W] in, per-frame log-probabilities of the powerset classes
// [1, F, classes] out, each frame's class its arg-max.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "onnxruntime_cxx_api.h"

namespace rudozazirer::kit {

struct OfflineSpeakerSegmentationPyannoteModelConfig {
  std::string model;
  float window_shift_ratio = 0.1f;  // the window shift as a fraction of the window
};

struct OfflineSpeakerSegmentationModelConfig {
  OfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int num_threads = 1;
  bool debug = false;
  std::string provider = "cpu";
};

struct PyannoteMetadata {
  int sample_rate = 0;
  int window_size = 0;            // W: samples per analysis window
  int receptive_field_size = 0;   // samples
  int receptive_field_shift = 0;  // RFS: samples per frame
  int num_speakers = 0;           // local speakers per window
  int powerset_max_classes = 0;   // speakers active at once
  int num_classes = 0;
};

class PyannoteSegmentation {
 public:
  // Throws when the model cannot be loaded or its metadata does not describe
  // a powerset segmentation. The window shift is clamped and logged, never
  // refused.
  explicit PyannoteSegmentation(const OfflineSpeakerSegmentationModelConfig& config);

  const PyannoteMetadata& metadata() const { return metadata_; }
  int window_shift() const { return window_shift_; }

  // The local speakers of each frame of one window of W samples, as bit
  // masks (bit k: local speaker k).
  std::vector<std::uint32_t> frame_speakers(std::vector<float>& window) const;

 private:
  Ort::Env env_;
  Ort::SessionOptions options_;
  std::unique_ptr<Ort::Session> session_;
  std::string input_name_;
  std::string output_name_;
  PyannoteMetadata metadata_;
  std::vector<std::uint32_t> powerset_;  // class -> speaker mask
  int window_shift_ = 0;
};

}  // namespace rudozazirer::kit
