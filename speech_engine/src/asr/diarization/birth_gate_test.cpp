// Births by clean and dominant sightings, folding, and the rewrite of recent rows.
#include "asr/diarization/birth_gate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vocet_speech::asr {
namespace {

using Floats = std::vector<float>;

Floats repeat(const Floats& row, int n) {
  Floats out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), row.begin(), row.end());
  return out;
}

TEST(ChannelBirthGate, AChannelIsBornAfterFourCleanSightingsAndRecentRowsAreRewritten) {
  ChannelBirthGate gate(2);
  Floats out;
  gate.process(repeat({0.2f, 0.2f}, 200), out);  // never a sighting
  gate.process(repeat({0.2f, 0.6f}, 3), out);
  EXPECT_FALSE(gate.born(1));
  EXPECT_EQ(Floats(out.end() - 2, out.end()), (Floats{0.2f, 0.6f}));  // unchanged before a birth
  gate.process(repeat({0.2f, 0.6f}, 1), out);
  EXPECT_TRUE(gate.born(1));
  ASSERT_EQ(out.size(), 204u * 2);
  // The last 128 rows are folded into the new channel, the older ones stay.
  for (std::size_t row = 0; row < 204; ++row) {
    const Floats got(out.begin() + static_cast<std::ptrdiff_t>(row * 2), out.begin() + static_cast<std::ptrdiff_t>(row * 2 + 2));
    if (row < 204 - 128) {
      EXPECT_EQ(got, (Floats{0.2f, 0.2f})) << row;
    } else {
      EXPECT_EQ(got, (Floats{0.0f, row < 200 ? 0.2f : 0.6f})) << row;
    }
  }
}

TEST(ChannelBirthGate, DominantSightingsBeneathABornChannelAndTheirFolding) {
  ChannelBirthGate gate(3);
  Floats out;
  gate.process(repeat({0.9f, 0.0f, 0.0f}, 4), out);
  ASSERT_TRUE(gate.born(0));
  // Channel 1 dominates while channel 0 holds 0.25: not clean, but dominant.
  out.clear();
  gate.process(repeat({0.25f, 0.7f, 0.1f}, 7), out);
  EXPECT_FALSE(gate.born(1));
  EXPECT_EQ(Floats(out.begin(), out.begin() + 3), (Floats{0.7f, 0.0f, 0.0f}));
  gate.process(repeat({0.25f, 0.7f, 0.1f}, 1), out);
  EXPECT_TRUE(gate.born(1));
  // Raw rows again, with channel 2 folded into the stronger born channel 1.
  EXPECT_EQ(Floats(out.begin(), out.begin() + 3), (Floats{0.25f, 0.7f, 0.0f}));
  EXPECT_EQ(out.size(), 8u * 3);
}

TEST(ChannelBirthGate, SightingsMoreThan25RowsApartStartCountingAgain) {
  ChannelBirthGate gate(2);
  Floats out;
  gate.process(repeat({0.6f, 0.0f}, 3), out);
  gate.process(repeat({0.29f, 0.0f}, 26), out);  // below 0.3: no sighting
  gate.process(repeat({0.6f, 0.0f}, 3), out);
  EXPECT_FALSE(gate.born(0));
  gate.process(repeat({0.6f, 0.0f}, 1), out);
  EXPECT_TRUE(gate.born(0));
  gate.reset();
  EXPECT_FALSE(gate.born(0));
}

TEST(ChannelBirthGate, BadSizesAreRefused) {
  try {
    ChannelBirthGate gate(0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ChannelBirthGate: n_spk must be positive");
  }
  ChannelBirthGate gate(2);
  Floats out{1.0f, 2.0f};
  try {
    gate.process({0.5f, 0.5f, 0.5f}, out);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ChannelBirthGate: incomplete probability frame");
  }
  EXPECT_EQ(out, (Floats{1.0f, 2.0f}));
}

}  // namespace
}  // namespace vocet_speech::asr
