/*
 * Solves for the two gains in double precision, from a matrix with one row per sample, then scales
 * both sources by them. Shape, samples and gains are checked in that order before a source is
 * changed.
 */
#include "separation/gains.h"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <cmath>
#include <stdexcept>

namespace rudozazirer::separation {

namespace {

constexpr std::size_t kMaxLength = 128000;
constexpr double kRankThreshold = 1e-4;

[[noreturn]] void non_finite() { throw std::invalid_argument("non_finite"); }

void scale(std::vector<float>& source, double gain) {
  for (float& x : source) {
    // A product too large for float becomes infinite here and is refused.
    const auto product = static_cast<float>(static_cast<double>(x) * gain);
    if (!std::isfinite(product)) non_finite();
    x = product;
  }
}

}  // namespace

Gains mixture_consistent_gains(std::vector<float>& source0, std::vector<float>& source1,
                               const std::vector<float>& mixture) {
  const std::size_t length = mixture.size();
  if (source0.size() != length || source1.size() != length || length < 1 || length > kMaxLength) {
    throw std::invalid_argument("shape");
  }
  const auto rows = static_cast<Eigen::Index>(length);
  Eigen::MatrixXd a(rows, 2);
  Eigen::VectorXd b(rows);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!std::isfinite(mixture[k]) || !std::isfinite(source0[k]) || !std::isfinite(source1[k])) non_finite();
    b(i) = mixture[k];
    a(i, 0) = source0[k];
    a(i, 1) = source1[k];
  }
  // Column-pivoting Householder QR preconditioner (the default) and thin
  // factors; singular values under 1e-4 × the largest count as zero, and
  // solve() answers the minimum-norm least-squares solution over the rest.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(kRankThreshold);
  // For identical sources s and a mixture of 2s the rank is 1, and the answer is gains 1 and 1
  // rather than 2 and 0, whose norm is larger. Two silent sources give rank 0 and gains of 0.
  const Eigen::Vector2d g = svd.solve(b);
  Gains gains{g(0), g(1), svd.rank()};
  if (!std::isfinite(gains.g0) || !std::isfinite(gains.g1)) non_finite();
  scale(source0, gains.g0);
  scale(source1, gains.g1);
  return gains;
}

}  // namespace rudozazirer::separation
