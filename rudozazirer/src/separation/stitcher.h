// The window stitcher: windows of N samples overlap by half. Each new
// window's two sources are compared with the previous window's over the
// overlap (has the model's output order flipped?), then, in output order,
// crossfaded with the previous window by a periodic Hann window; each
// stitch emits the finished first half-window of both voices.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace rudozazirer::separation {

struct OverlapVerdict {
  bool has_previous = false;
  bool confident = false;
  bool swap = false;
};

class WindowStitcher {
 public:
  // Throws std::invalid_argument("window") when N is 0 or odd.
  explicit WindowStitcher(std::uint64_t window_length);

  // std::invalid_argument("shape") for a source that does not hold N
  // samples, ("non_finite") for a NaN or infinite sample.
  void check_window(const std::vector<float>& source0, const std::vector<float>& source1) const;

  // Sources in the model's order of this window.
  OverlapVerdict compare_overlap(const std::vector<float>& source0, const std::vector<float>& source1) const;

  // Sources in output order. Answers H samples per voice, none for the
  // first window, and keeps the sources as the previous window.
  std::array<std::vector<float>, 2> stitch(const std::vector<float>& source0, const std::vector<float>& source1);

  std::uint64_t window_length() const { return window_length_; }
  std::uint64_t hop() const { return hop_; }
  std::uint64_t uncertain_transitions() const { return uncertain_transitions_; }

 private:
  std::uint64_t window_length_;
  std::uint64_t hop_;
  bool has_previous_ = false;
  std::uint64_t uncertain_transitions_ = 0;  // reported; nothing counts it yet
  std::array<std::vector<float>, 2> previous_;
  std::vector<double> hann_;
};

}  // namespace rudozazirer::separation
