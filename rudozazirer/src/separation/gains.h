// Mixture-consistent gains: one gain per separated source so that the sum
// of the rescaled sources matches the mixture as closely as possible in the
// least-squares sense (the minimum-norm solution of A g ≈ b, A holding the
// two sources as columns), found with a fresh singular value decomposition
// per window.
#pragma once

#include <cstdint>
#include <vector>

namespace rudozazirer::separation {

struct Gains {
  double g0 = 0.0;
  double g1 = 0.0;
  std::int64_t rank = 0;
};

// Rescales both sources in place. Throws std::invalid_argument("shape") when
// a source's length differs from the mixture's or the length is not within
// 1 to 128000, and ("non_finite") for a sample, gain or product that is not
// finite (per index: the mixture, then source 0, then source 1).
Gains mixture_consistent_gains(std::vector<float>& source0, std::vector<float>& source1,
                               const std::vector<float>& mixture);

}  // namespace rudozazirer::separation
