/*
 * Supplies the named sets of diarization sizes and turns a partly filled geometry into one that
 * can be checked against a model. Overriding and resolving both return changed copies and check
 * nothing themselves. Validation therefore belongs after resolving, because it refuses a field
 * still at -1.
 */
#include "asr/diarization/geometry.h"

#include <stdexcept>

namespace vocet_speech::asr {

namespace {

// Values follow the field order of DiarGeometry: cache, FIFO, chunk, update period, left context,
// right context.
constexpr DiarGeometry kStreaming{160, 80, 20, 80, 0, 0};
constexpr DiarGeometry kOffline{312, 100, 100, 100, 0, 0};
constexpr DiarGeometry kV3Streaming{264, 80, 13, 40, 0, 1};
constexpr DiarGeometry kV3Offline{264, 0, 264, 188, 1, 1};

[[noreturn]] void invalid(const std::string& detail) { throw std::invalid_argument("diar geometry: " + detail); }

// Only -1 is replaced. Another negative such as -2 passes through, so that validate can refuse it.
int32_t automatic(int32_t value, int32_t fallback) { return value == -1 ? fallback : value; }

}  // namespace

DiarGeometry geometry_from_preset(const std::string& name) {
  if (name == "streaming") return kStreaming;
  if (name == "offline") return kOffline;
  if (name == "v3-streaming") return kV3Streaming;
  if (name == "v3-offline") return kV3Offline;
  throw std::invalid_argument("unknown diarizer geometry preset '" + name +
                              "' (expected streaming | offline | v3-streaming | v3-offline)");
}

DiarGeometry DiarGeometry::resolve_defaults(bool is_v3) const {
  const DiarGeometry& d = is_v3 ? kV3Streaming : kStreaming;
  return {automatic(spkcache_len, d.spkcache_len), automatic(fifo_len, d.fifo_len),
          automatic(chunk_len, d.chunk_len),       automatic(spkcache_update_period, d.spkcache_update_period),
          automatic(lc, d.lc),                     automatic(rc, d.rc)};
}

void DiarGeometry::validate(int32_t n_spk, int32_t sil_frames_per_spk, int32_t position_limit) const {
  if (chunk_len < 1) invalid("chunk_len must be >= 1 (got " + std::to_string(chunk_len) + ")");
  if (spkcache_update_period < 1) {
    invalid("spkcache_update_period must be >= 1 (got " + std::to_string(spkcache_update_period) + ")");
  }
  if (fifo_len < 0 || lc < 0 || rc < 0) invalid("fifo_len and contexts must be >= 0");
  // Computed in 64 bits so that large model values cannot overflow. With 4 speakers and 3 silence
  // frames each, the cache needs (1 + 3) * 4 = 16 frames.
  const int64_t required = (1 + static_cast<int64_t>(sil_frames_per_spk)) * n_spk;
  if (spkcache_len < required) {
    invalid("spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = " + std::to_string(required) + " (got " +
            std::to_string(spkcache_len) + ")");
  }
  // The first cast makes the whole sum 64-bit, so a huge chunk_len is reported rather than
  // wrapped. The update period takes no sequence positions and is left out.
  const int64_t total = static_cast<int64_t>(chunk_len) + fifo_len + lc + rc + spkcache_len;
  if (total > position_limit) {
    invalid("total sequence length " + std::to_string(total) + " exceeds the encoder position limit (" +
            std::to_string(position_limit) + ")");
  }
}

DiarGeometry DiarGeometry::with_overrides(int32_t chunk, int32_t right, int32_t left, int32_t fifo, int32_t cache,
                                          int32_t period) const {
  // The arguments come in a different order from the fields, and all are int32_t, so the compiler
  // accepts swapped ones. A 0 sets lc but leaves rc and fifo_len as they were.
  DiarGeometry g = *this;
  if (chunk > 0) g.chunk_len = chunk;
  if (right > 0) g.rc = right;
  if (left >= 0) g.lc = left;
  if (fifo > 0) g.fifo_len = fifo;
  if (cache > 0) g.spkcache_len = cache;
  if (period > 0) g.spkcache_update_period = period;
  return g;
}

}  // namespace vocet_speech::asr
