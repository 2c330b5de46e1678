// Presets, automatic fields, overrides and the checks of the geometry.
#include "asr/diarization/geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocet_speech::asr {
namespace {

// Checks against 4 speakers with 3 silence frames each, so the smallest cache allowed is 16.
// Success returns a text too, which lets one table hold both outcomes.
std::string invalid_argument_of(const DiarGeometry& g, int32_t limit = 5000) {
  try {
    g.validate(4, 3, limit);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(DiarGeometry, PresetsAreMatchedWholeAndCaseSensitively) {
  EXPECT_EQ(geometry_from_preset("streaming"), (DiarGeometry{160, 80, 20, 80, 0, 0}));
  EXPECT_EQ(geometry_from_preset("offline"), (DiarGeometry{312, 100, 100, 100, 0, 0}));
  EXPECT_EQ(geometry_from_preset("v3-streaming"), (DiarGeometry{264, 80, 13, 40, 0, 1}));
  EXPECT_EQ(geometry_from_preset("v3-offline"), (DiarGeometry{264, 0, 264, 188, 1, 1}));
  // Wrong case, a trailing space, an empty name and a mere prefix are all refused: nothing is
  // trimmed, folded or completed.
  for (const std::string name : {"Streaming", "streaming ", "", "v3"}) {
    try {
      geometry_from_preset(name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unknown diarizer geometry preset '" + name +
                                           "' (expected streaming | offline | v3-streaming | v3-offline)");
    }
  }
}

TEST(DiarGeometry, AutomaticFieldsAndOverrides) {
  const DiarGeometry none;
  EXPECT_EQ(none.resolve_defaults(false), (DiarGeometry{160, 80, 20, 80, 0, 0}));
  EXPECT_EQ(none.resolve_defaults(true), (DiarGeometry{264, 80, 13, 40, 0, 1}));
  // Overrides also work on an unresolved geometry: chunk_len becomes 30, the other fields stay at
  // -1, and resolving then fills those alone.
  EXPECT_EQ(none.with_overrides(30, -1, -1, -1, -1, -1).resolve_defaults(false),
            (DiarGeometry{160, 80, 30, 80, 0, 0}));
  // -2 is not automatic.
  EXPECT_EQ((DiarGeometry{-1, -2, -1, -1, -1, -1}).resolve_defaults(false).fifo_len, -2);
  const DiarGeometry v3_offline = geometry_from_preset("v3-offline");
  EXPECT_EQ(v3_offline.with_overrides(-1, -1, -1, -1, -1, -1), v3_offline);
  // Zero keeps every field except lc, which is why lc is given as -1 here. The next check passes 0
  // for it and turns the preset's 1 into 0.
  EXPECT_EQ(v3_offline.with_overrides(0, 0, -1, 0, 0, 0), v3_offline);
  EXPECT_EQ(v3_offline.with_overrides(0, 0, 0, 0, 0, 0).lc, 0);
  // Six different values show where each argument lands: 7, 2, 3, 4, 300, 9 end up as chunk,
  // right, left, FIFO, cache and period.
  EXPECT_EQ(v3_offline.with_overrides(7, 2, 3, 4, 300, 9), (DiarGeometry{300, 4, 7, 9, 3, 2}));
}

TEST(DiarGeometry, ChecksInOrderWithTheirTexts) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  struct Case {
    DiarGeometry g;
    std::string text;
  };
  // The row of -2 values breaks several rules at once and must report chunk_len, the first one
  // checked. 1500 + 1000 + 2000 + 300 + 200 is exactly 5000 and passes, while one more frame of
  // right context fails. The last row's total, 2147483807, does not fit in 32 bits and has to be
  // printed without wrapping.
  const std::vector<Case> cases{
      {{160, 80, 20, 80, 0, 0}, "no error"},
      {{-2, -2, -2, -2, -2, -2}, "diar geometry: chunk_len must be >= 1 (got -2)"},
      {{160, 80, 20, 0, 0, 0}, "diar geometry: spkcache_update_period must be >= 1 (got 0)"},
      {{160, -2, 20, 80, 0, 0}, "diar geometry: fifo_len and contexts must be >= 0"},
      {{160, 80, 20, 80, 0, -1}, "diar geometry: fifo_len and contexts must be >= 0"},
      {{15, 80, 20, 80, 0, 0}, "diar geometry: spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = 16 (got 15)"},
      {{16, 80, 20, 80, 0, 0}, "no error"},
      {{1500, 1000, 2000, 80, 300, 200}, "no error"},
      {{1500, 1000, 2000, 80, 300, 201},
       "diar geometry: total sequence length 5001 exceeds the encoder position limit (5000)"},
      {{160, 0, max, 80, 0, 0},
       "diar geometry: total sequence length " + std::to_string(static_cast<int64_t>(max) + 160) +
           " exceeds the encoder position limit (5000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(invalid_argument_of(c.g), c.text);
}

}  // namespace
}  // namespace vocet_speech::asr
