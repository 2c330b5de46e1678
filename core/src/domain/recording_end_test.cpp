/*
 * Runs recording_end_ns over hand-made manifests; because the function is a template, two small
 * structs carrying the members it reads are enough.
 */
#include "domain/recording_end.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

struct Entry {
  std::uint64_t monotonic_start_ns = 0;
  std::uint64_t duration_ns = 0;
};
struct Manifest {
  std::vector<Entry> committed_segments;
  std::vector<Entry> gaps;
};

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// In the second case the segment ends at 5 + 2 = 7 s, past the gap's 1 + 1 = 2 s.
TEST(RecordingEnd, LargestEndOfSegmentsAndGaps) {
  const struct {
    Manifest manifest;
    std::uint64_t end;
  } cases[] = {
      {{}, 0},
      {{{{5 * kSecond, 2 * kSecond}}, {{1 * kSecond, 1 * kSecond}}}, 7 * kSecond},
      {{{{5 * kSecond, 2 * kSecond}, {0, kSecond}}, {{6 * kSecond, 3 * kSecond}}}, 9 * kSecond},  // a gap last
      {{{{kMax - 1, 5}}, {}}, kMax},  // saturates instead of wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(recording_end_ns(c.manifest), c.end);
}

}  // namespace
}  // namespace core
