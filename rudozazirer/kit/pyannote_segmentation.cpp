/*
 * Loads a pyannote segmentation model and turns one window of audio into a speaker mask per frame.
 * The constructor opens the session, reads the metadata and builds the table from class to mask;
 * frame_speakers then runs the model and looks up each frame's best class in that table. The
 * lookup has no bounds check of its own: it relies on the constructor matching the table to
 * num_classes and on each run matching the output's last dimension to the same number.
 */
#include "kit/pyannote_segmentation.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <stdexcept>

#include "kit/onnx_session.h"
#include "kit/rudozazirer_rules.h"

namespace rudozazirer::kit {

namespace {

// Reads one integer from the model's custom metadata and throws when the key is absent or the
// value lies outside [min, max], both ends included.
int metadata_int(const Ort::Session& session, const char* key, int min, int max) {
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::ModelMetadata meta = session.GetModelMetadata();
  Ort::AllocatedStringPtr value = meta.LookupCustomMetadataMapAllocated(key, allocator);
  if (!value) throw std::invalid_argument(std::string("segmentation model metadata lacks ") + key);
  const std::string_view text = value.get();
  int number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed, so "16000.0" or "16000 " is refused instead of being read as
  // 16000.
  if (ec != std::errc() || end != text.data() + text.size() || number < min || number > max) {
    throw std::invalid_argument(std::string("segmentation model metadata ") + key + " is not a usable integer");
  }
  return number;
}

// The classes in the model's order: the empty set, then every set of one
// speaker, of two, ... up to `max_active`, each size in lexicographic order.
std::vector<std::uint32_t> powerset_classes(int speakers, int max_active) {
  // A set's members from the lowest, for the lexicographic comparison.
  const auto members = [speakers](std::uint32_t mask) {
    std::vector<int> list;
    for (int k = 0; k < speakers; ++k) {
      if (mask & (1u << k)) list.push_back(k);
    }
    return list;
  };
  // For 3 speakers with 2 at once the masks are 0, then 1, 2, 4, then 3, 5, 6: seven classes.
  std::vector<std::uint32_t> classes;
  for (int size = 0; size <= max_active; ++size) {
    const std::size_t first = classes.size();
    for (std::uint32_t mask = 0; mask < (1u << speakers); ++mask) {
      if (std::popcount(mask) == size) classes.push_back(mask);
    }
    // Numeric order is not enough from four speakers on: {1,2} is mask 6 and {0,3} is mask 9, yet
    // {0,3} comes first lexicographically. Only the masks of the current size are sorted, so
    // smaller sets stay in front.
    std::sort(classes.begin() + static_cast<std::ptrdiff_t>(first), classes.end(),
              [&](std::uint32_t a, std::uint32_t b) { return members(a) < members(b); });
  }
  return classes;
}

}  // namespace

PyannoteSegmentation::PyannoteSegmentation(const OfflineSpeakerSegmentationModelConfig& config)
    : env_(runtime_environment(config.debug ? ORT_LOGGING_LEVEL_VERBOSE : ORT_LOGGING_LEVEL_ERROR,
                                "quadrel-segmentation")),
      options_(quiet_session_options(config.num_threads)) {
  // Settings that cannot work are refused before the model file is opened.
  if (config.provider != "cpu") throw std::invalid_argument("only the cpu provider is available");
  if (config.pyannote.model.empty()) throw std::invalid_argument("no segmentation model");
  session_ = std::make_unique<Ort::Session>(env_, config.pyannote.model.c_str(), options_);
  const std::vector<std::string> inputs = input_names(*session_), outputs = output_names(*session_);
  if (inputs.size() != 1 || outputs.empty()) throw std::invalid_argument("unexpected segmentation model inputs");
  input_name_ = inputs[0];
  output_name_ = outputs[0];

  PyannoteMetadata& m = metadata_;
  m.sample_rate = metadata_int(*session_, "sample_rate", 1, 1 << 20);
  m.window_size = metadata_int(*session_, "window_size", 1, 1 << 26);
  m.receptive_field_size = metadata_int(*session_, "receptive_field_size", 1, 1 << 26);
  m.receptive_field_shift = metadata_int(*session_, "receptive_field_shift", 1, 1 << 26);
  // The limit of 16 keeps the shifts in powerset_classes within 32 bits and its loop at no more
  // than 65536 masks per set size.
  m.num_speakers = metadata_int(*session_, "num_speakers", 1, 16);
  // The upper bound is the speaker count just read, so num_speakers has to be read first.
  m.powerset_max_classes = metadata_int(*session_, "powerset_max_classes", 1, m.num_speakers);
  m.num_classes = metadata_int(*session_, "num_classes", 1, 1 << 16);
  powerset_ = powerset_classes(m.num_speakers, m.powerset_max_classes);
  // Without this match a class index from the model could fall outside powerset_ or name the wrong
  // speakers.
  if (static_cast<int>(powerset_.size()) != m.num_classes) {
    throw std::invalid_argument("num_classes does not match the speakers' powerset");
  }
  window_shift_ = window_shift_samples(config.pyannote.window_shift_ratio, m.window_size, config.debug);
}

std::vector<std::uint32_t> PyannoteSegmentation::frame_speakers(std::vector<float>& window) const {
  if (window.size() != static_cast<std::size_t>(metadata_.window_size)) throw std::logic_error("not one window");
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {1, 1, static_cast<std::int64_t>(window.size())};
  // The tensor borrows the window's memory instead of copying it, so the vector must not be
  // resized or freed before Run returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), shape, 3);
  const char* in_names[] = {input_name_.c_str()};
  const char* out_names[] = {output_name_.c_str()};
  std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  const Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> dims = info.GetShape();
  // The shape is checked on each run, because the number of frames is known only from the output
  // and the row arithmetic below depends on the class count.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dims.size() != 3 || dims[0] != 1 ||
      dims[1] < 1 || dims[2] != metadata_.num_classes) {
    throw std::invalid_argument("the segmentation model answers no [1, F, classes] float tensor");
  }
  const float* scores = outputs[0].GetTensorData<float>();
  const auto frames = static_cast<std::size_t>(dims[1]), classes = static_cast<std::size_t>(dims[2]);
  std::vector<std::uint32_t> speakers(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = scores + f * classes;
    std::size_t best = 0;
    for (std::size_t c = 1; c < classes; ++c) {
      // The strict comparison lets the lower class win a tie, so a row of equal scores means class
      // 0, the empty set: nobody speaks.
      if (row[c] > row[best]) best = c;
    }
    speakers[f] = powerset_[best];
  }
  return speakers;
}

}  // namespace rudozazirer::kit
