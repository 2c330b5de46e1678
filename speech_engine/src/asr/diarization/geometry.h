// The sizes of streaming diarization, in encoder frames: the speaker cache,
// the FIFO of recent frames, the committed chunk, the cache's update period
// and the left and right context run with each chunk. -1 is automatic.
#pragma once

#include <cstdint>
#include <string>

namespace vocet_speech::asr {

struct DiarGeometry {
  int32_t spkcache_len = -1;
  int32_t fifo_len = -1;
  int32_t chunk_len = -1;
  int32_t spkcache_update_period = -1;
  int32_t lc = -1;
  int32_t rc = -1;

  bool operator==(const DiarGeometry&) const = default;

  // A copy with every -1 field taken from the generation's defaults
  // ("v3-streaming" for v3, "streaming" otherwise).
  DiarGeometry resolve_defaults(bool is_v3) const;
  // Throws std::invalid_argument "diar geometry: ..." for the first check
  // that fails; the arguments are the model's.
  void validate(int32_t n_spk, int32_t sil_frames_per_spk, int32_t position_limit) const;
  // Explicit values over a preset: each applies only when in range (lc from
  // 0, the others above 0); any other value keeps the field.
  DiarGeometry with_overrides(int32_t chunk_len, int32_t rc, int32_t lc, int32_t fifo_len, int32_t spkcache_len,
                              int32_t spkcache_update_period) const;
};

// One of "streaming", "offline", "v3-streaming", "v3-offline", matched whole
// and case-sensitively; throws std::invalid_argument for any other name.
DiarGeometry geometry_from_preset(const std::string& name);

}  // namespace vocet_speech::asr
