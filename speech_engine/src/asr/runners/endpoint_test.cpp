/*
 * Checks the silence clock with hand-picked times and the feature mask with scripted speech
 * regions. The clock tests probe just below and exactly at the limit, since a silence equal to the
 * limit already ends the utterance. The mask tests build a MaskFixture, run the mask over features
 * of a known value and see which frames changed; one frame is 10 ms there.
 */
#include "asr/runners/endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "asr/runners/testing/fakes.h"

namespace vocet_speech::asr {
namespace {

using testing::FakeVoiceActivity;

TEST(EndpointDetector, EndsOnceAfterTheSilenceFollowingTheLastToken) {
  EndpointDetector detector(true, false, 800.0f);
  EXPECT_FALSE(detector.update(500.0, 0.0)) << "nothing seen yet";
  EXPECT_FALSE(detector.update(1000.0, 1000.0));
  EXPECT_FALSE(detector.update(1799.0, 1000.0));
  EXPECT_TRUE(detector.update(1800.0, 1000.0));
  EXPECT_FALSE(detector.update(5000.0, 1000.0)) << "a second end needs a newer token";
  EXPECT_FALSE(detector.update(5000.0, 4500.0));
  EXPECT_TRUE(detector.update(5300.0, 4500.0));
}

TEST(EndpointDetector, OverrideReplacesTheSilenceOnlyWhenPositive) {
  struct Case {
    float override_ms;
    double ends_at;
  };
  // Zero and negative overrides both fall back to the configured 800 ms. Activity at 1000 ms
  // therefore ends at 1800, while the override of 300 ends at 1300.
  for (const Case c : {Case{300.0f, 1300.0}, Case{0.0f, 1800.0}, Case{-1.0f, 1800.0}}) {
    EndpointDetector detector(true, false, 800.0f);
    detector.set_override_ms(c.override_ms);
    EXPECT_FALSE(detector.update(c.ends_at - 1.0, 1000.0)) << c.override_ms;
    EXPECT_TRUE(detector.update(c.ends_at, 1000.0)) << c.override_ms;
  }
}

TEST(EndpointDetector, ForcedEndWorksWhenDisabledAndResetForgets) {
  EndpointDetector detector(false, false, 800.0f);
  EXPECT_FALSE(detector.update(9000.0, 1000.0));
  detector.force();
  EXPECT_TRUE(detector.update(9000.0, 1000.0));
  EXPECT_FALSE(detector.update(9000.0, 1000.0));

  EndpointDetector enabled(true, false, 800.0f);
  EXPECT_FALSE(enabled.update(1000.0, 1000.0));
  enabled.force();
  enabled.reset();
  EXPECT_FALSE(enabled.update(1000.0, 0.0)) << "reset clears the forced flag";
  // Activity at 500 ms is older than the 1000 ms seen before the reset. It arms the detector only
  // because reset also sets the last activity back to 0.
  EXPECT_FALSE(enabled.update(1299.0, 500.0)) << "after reset any later activity arms again";
  EXPECT_TRUE(enabled.update(1300.0, 500.0));
}

// The lambda captures this and reads speech, so a fixture must stay where it was built. The
// detector needs its frame length before the mask is made, because the mask's constructor turns
// milliseconds into frames with it. The mask keeps a reference to the detector and is declared
// after it, so it is destroyed first.
struct MaskFixture {
  std::vector<bool> speech;
  std::shared_ptr<FakeVoiceActivity::Log> log = std::make_shared<FakeVoiceActivity::Log>();
  std::unique_ptr<FakeVoiceActivity> detector;
  std::unique_ptr<VadFeatureMask> mask;

  explicit MaskFixture(std::vector<bool> frames) : speech(std::move(frames)) {
    detector = std::make_unique<FakeVoiceActivity>(
        [this](int64_t f) { return f >= 0 && f < static_cast<int64_t>(speech.size()) && speech[f]; }, log);
    detector->set_thresholds(0.5f, 0.3f, 160);
    detector->accept_waveform(nullptr, speech.size() * 160);
    mask = std::make_unique<VadFeatureMask>(*detector, 2, RecognizerConfig{});
  }
  // Which frames of [0, n) the mask fills.
  std::vector<bool> masked() const {
    // Features start at 1.0, so any other value marks a filled frame. Comparing the two bins
    // checks that a frame is filled whole or not at all.
    std::vector<float> features(speech.size() * 2, 1.0f);
    mask->update(features.data(), static_cast<int64_t>(speech.size()), 0);
    std::vector<bool> out;
    for (std::size_t i = 0; i < speech.size(); ++i) {
      EXPECT_EQ(features[2 * i], features[2 * i + 1]);
      out.push_back(features[2 * i] != 1.0f);
    }
    return out;
  }
};

// Spans are half-open: {100, 150} marks frames 100 to 149 as speech.
std::vector<bool> regions(std::initializer_list<std::pair<int, int>> spans, int n) {
  std::vector<bool> v(static_cast<std::size_t>(n), false);
  for (const auto& s : spans) {
    for (int i = s.first; i < s.second; ++i) v[static_cast<std::size_t>(i)] = true;
  }
  return v;
}

TEST(VadFeatureMask, FrameCountsFromMilliseconds) {
  MaskFixture f(std::vector<bool>(10, false));
  EXPECT_EQ(f.mask->pad_before(), 20);
  EXPECT_EQ(f.mask->pad_after(), 20);
  EXPECT_EQ(f.mask->gap(), 50);
  // The widest of the three counts plus one: max(20, 20, 50) + 1.
  EXPECT_EQ(f.mask->search(), 51);
}

TEST(VadFeatureMask, ShortGapsStayAndLongSilenceIsFilledBeyondThePads) {
  // 400 ms between two regions: unmasked.
  MaskFixture short_gap(regions({{100, 150}, {190, 240}}, 300));
  const auto a = short_gap.masked();
  for (int i = 150; i < 190; ++i) EXPECT_FALSE(a[i]) << i;

  // 2 s of silence: 20 frames after the first region and 20 before the second stay.
  MaskFixture long_gap(regions({{100, 150}, {350, 400}}, 500));
  const auto b = long_gap.masked();
  // Kept: the 20 frames before each region, the regions, the 20 frames after each.
  for (int i = 0; i < 500; ++i) {
    // Frame 169 is 20 frames after the last speech frame 149 and stays; frame 170 is 21 away and
    // is filled. Before the second region, frame 330 is the first within 20 frames of 350.
    const bool kept = (i >= 80 && i < 170) || (i >= 330 && i < 420);
    EXPECT_EQ(b[i], !kept) << i;
  }
}

TEST(VadFeatureMask, FramesAfterTheLastDecisionFollowTheCurrentState) {
  MaskFixture f(regions({{0, 10}}, 10));
  std::vector<float> features(2 * 30, 1.0f);
  f.mask->update(features.data(), 30, 10);  // frames 10..39, none decided yet: still speech
  for (float v : features) EXPECT_EQ(v, 1.0f);
}

}  // namespace
}  // namespace vocet_speech::asr
