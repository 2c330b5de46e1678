// The channel admission gate of streaming diarization ("v2" models): a
// speaker channel shows only once it has been clearly dominant a few times;
// until then its activity is folded into the strongest admitted channel.
// When a channel is admitted, recent rows are rewritten from their raw
// values so that the new speaker shows from where it began.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace vocet_speech::asr {

class ChannelBirthGate {
 public:
  // Throws std::invalid_argument for n_spk below 1.
  explicit ChannelBirthGate(int32_t n_spk);

  // Appends the chunk's rows (n_spk values each) to out, folded; a birth
  // rewrites up to the last 128 rows of out from the raw history. Throws
  // std::invalid_argument, appending nothing, for an incomplete row.
  void process(const std::vector<float>& rows, std::vector<float>& out);
  void reset();

  bool born(int32_t channel) const { return born_[static_cast<std::size_t>(channel)] != 0; }

 private:
  static constexpr std::size_t kHistoryRows = 128;

  // Counts the row towards a birth; true when a channel is born.
  bool observe(const float* row);
  void fold(float* row) const;

  int32_t n_spk_;
  int64_t frame_ = 0;
  std::vector<uint8_t> born_;
  std::vector<int32_t> clean_hits_;
  std::vector<int32_t> dominant_hits_;
  std::vector<int64_t> last_seen_;
  std::deque<std::vector<float>> history_;
};

}  // namespace vocet_speech::asr
