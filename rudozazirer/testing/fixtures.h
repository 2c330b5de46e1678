// Test fixtures of the speaker library: a scratch folder, WAV files, and
// tiny speaker-embedding and separation models written byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rudozazirer::testing {

// A fresh folder under the temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` in the folder and answers its path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// A pipe at a path in `dir` holding 44 bytes that nobody has read yet: the
// input of a step that must not read it. Opening it never blocks (this
// object holds both ends).
class UnreadInput {
 public:
  explicit UnreadInput(const ScratchDir& dir);
  ~UnreadInput();
  UnreadInput(const UnreadInput&) = delete;
  UnreadInput& operator=(const UnreadInput&) = delete;
  const char* path() const { return path_.c_str(); }
  // True while all 44 bytes are still waiting in the pipe.
  bool untouched() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// A result text's contents; the text is released with `release`, or with
// free() when none is given. A null text is a test failure.
std::string take_text(char* text, void (*release)(char*) = nullptr);

// The whole content of a file; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);

// The canonical 44-byte header of a 16 kHz mono 16-bit PCM file declaring
// `data_size` bytes, followed by `samples`.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t data_size);
inline std::string wav_bytes(const std::vector<std::int16_t>& samples) {
  return wav_bytes(samples, static_cast<std::uint32_t>(samples.size() * 2));
}

// The same samples behind header variants that one or both diarization
// readers refuse: the speech-engine reader compares every field, the
// clustering reader only the low bytes of format, channels and bits.
struct HeaderVariant {
  std::string name;
  std::string bytes;
  bool clustering_reads;
  bool speech_engine_reads;
};
std::vector<HeaderVariant> header_variants(const std::vector<std::int16_t>& samples);

// n weights drawn from a normal distribution of deviation `scale`, the same
// for the same seed: the random weights of benchmark models.
std::vector<float> random_weights(std::size_t n, float scale, std::uint32_t seed);

using Metadata = std::map<std::string, std::string>;

// A speaker-embedding model of the "wespeaker" kind: input "feats"
// [1, T, 80], output "embs" [1, dim] = the mean feature frame times a 0/1
// matrix whose column j picks bin j mod 80. `metadata` replaces or adds to
// framework "wespeaker", output_dim, sample_rate 16000 and
// normalize_samples 0 (an empty value removes the key).
std::string wespeaker_model(int dim = 192, const Metadata& metadata = {});

// A speaker-embedding model of the "nemo" kind: inputs "processed_signal"
// [1, feat_dim, T] and "processed_signal_length" int64 [1]; outputs
// "logits" and "embs" [1, dim]: embs = the mean over all T frames (padding
// included) with column j picking bin j mod feat_dim, except the last value,
// which is the length input. Metadata as above, with framework "nemo",
// feat_dim, window_size_ms 25, window_stride_ms 10 by default.
std::string nemo_model(int dim = 192, int feat_dim = 80, const Metadata& metadata = {});

// A speaker-embedding model of the "wespeaker" kind that tells voices apart
// by loudness: value 0 is the mean log-mel energy m of the input minus
// `threshold`, value 1 is `second`, the rest 0. Normalised, a loud and a
// quiet voice (m above and below the threshold) point in opposite
// directions; with threshold 0 and second 1, value 0 / value 1 reads m.
std::string loudness_voice_model(float threshold, float second = 0.05f);

// A speaker-embedding model of realistic width for timing: per-frame layers
// 80 -> 512 -> 512 -> 512 on random weights, the mean over time, 512 -> 192.
std::string sized_voice_model();

// A pyannote segmentation model whose frames follow loudness: input "x"
// [N, 1, window], output "y" [N, window / frame, centers.size()], the
// log-softmax of -(m - centers[c])^2 x 1000 where m is the frame's mean
// absolute sample: each frame's class is the one whose centre is nearest
// its level. Metadata: sample_rate 16000, window_size, receptive_field_size
// and receptive_field_shift `frame`, num_speakers 3, powerset_max_classes 2,
// num_classes = centers.size(); `metadata` replaces or adds (an empty value
// removes the key).
std::string segmentation_model(int window, int frame, const std::vector<float>& centers,
                               const Metadata& metadata = {});

// Separation models: input "mixture" [1, n], output "sources" [1, n, 2].
enum class Separation {
  CopyToFirst,     // the mixture, silence
  CopyToBoth,      // the mixture twice
  Gate,            // samples above 0.15 in magnitude, the others
  GateFlipped,     // as Gate, in the other order when a sample exceeds 0.9
  GateWithBurst,   // as Gate, with 10 × (x - 0.9) moved from the second source to the first wherever x > 0.9
  NanOnSilence,    // x / x × x (NaN wherever x is 0), silence
};
std::string separation_model(Separation kind, int n = 32000);

}  // namespace rudozazirer::testing
