// One-pass runs on tiny models and the segments of probability rows.
#include "asr/diarization/offline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"

namespace vocet_speech::asr {
namespace {

using testing::Floats;
using testing::random_values;
using testing::TinySortformer;

struct Seg {
  double start, end;
  int32_t speaker;
};

// ASSERT_EQ leaves only this helper on a size mismatch, which keeps the loop from reading past the
// end of want. The calling test goes on.
void expect_segments(const std::vector<DiarSegment>& got, const std::vector<Seg>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << i;
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
  }
}

// Rows of two speakers from per-frame values.
Floats rows_of(const std::vector<float>& a, const std::vector<float>& b) {
  Floats rows;
  for (std::size_t i = 0; i < a.size(); ++i) {
    rows.push_back(a[i]);
    rows.push_back(b[i]);
  }
  return rows;
}

TEST(ProbsToSegments, ThresholdsAreStrictAndTimesStayInsideTheAudio) {
  // Speaker 0 from the first frame to frame 7 (0.561 exactly does not close,
  // 0.56 does); speaker 1 opens at frame 7 (0.641 exactly does not) and
  // stays open to the end.
  const std::vector<float> a{0.9f, 0.9f, 0.561f, 0.9f, 0.9f, 0.9f, 0.9f, 0.56f, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> b{0, 0, 0, 0, 0, 0, 0.641f, 0.7f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
  // The first start would be -0.229 and is clipped to 0. The last segment ends at 16 * 0.08 = 1.28
  // s, with no padding past the audio.
  expect_segments(probs_to_segments(rows_of(a, b), 16, 2, 0.08),
                  {{0.0, 7 * 0.08 + 0.079, 0}, {7 * 0.08 - 0.229, 16 * 0.08, 1}});
}

TEST(ProbsToSegments, ShortGapsMergeAndShortSegmentsDrop) {
  std::vector<float> a(44, 0.0f), b(44, 0.0f);
  // Two bursts 0.2 s apart (after padding the gap is negative): one segment.
  for (int i = 5; i < 12; ++i) a[static_cast<std::size_t>(i)] = 0.9f;
  // The first burst ends at 12 * 0.08 + 0.079 = 1.039 s and this one starts at 14 * 0.08 - 0.229 =
  // 0.891 s, so the two overlap.
  for (int i = 14; i < 20; ++i) a[static_cast<std::size_t>(i)] = 0.9f;
  // A lone 2-frame segment is dropped (0.468 s), a 3-frame one kept (0.548 s).
  b[25] = b[26] = 0.9f;
  // The gap to the short burst before it is 2.651 - 2.239 = 0.412 s, above 0.296, so the two stay
  // apart and the first is judged by its own length.
  for (int i = 36; i < 39; ++i) b[static_cast<std::size_t>(i)] = 0.9f;
  expect_segments(probs_to_segments(rows_of(a, b), 44, 2, 0.08),
                  {{5 * 0.08 - 0.229, 20 * 0.08 + 0.079, 0}, {36 * 0.08 - 0.229, 39 * 0.08 + 0.079, 1}});
  EXPECT_TRUE(probs_to_segments({}, 0, 2, 0.08).empty());
}

// The backends are a fixture member because each model is given a pointer to them. Models are
// locals of the test body and so are destroyed first.
class DiarizeOfflineTest : public testing::ModelFileTest {
 protected:
  std::unique_ptr<SortformerModel> load(TinySortformer& tiny) {
    return std::make_unique<SortformerModel>(&backends_, write(tiny.file).string(), BatchingOptions{});
  }
  ggml_runtime::BackendSet backends_{ggml_runtime::BackendOptions{}};
};

TEST_F(DiarizeOfflineTest, OnePassIsOneChunkOfThePeakScaledCentredFeatures) {
  for (const bool v3 : {false, true}) {
    TinySortformer tiny(v3, 4);
    auto model = load(tiny);
    Floats audio = random_values(16000 / 2 + 37, 3, 0.25f);
    audio[100] = 0.5f;  // the peak
    Floats scaled = audio;
    // The factor is built with the same float steps as in diarize_offline, since the rows below
    // are compared for exact equality.
    for (float& v : scaled) v *= 1.0f / (0.5f + 0.001f);
    Floats mel;
    int32_t m = 0;
    model->frontend().compute(scaled.data(), scaled.size(), mel, m, true, false);
    const SortformerModel::ChunkOutput chunk = model->infer_chunk(mel.data(), m, nullptr, 0, nullptr, 0);
    int32_t frames = 0;
    const Floats rows = diarize_offline(*model, audio.data(), audio.size(), &frames);
    if (v3) {
      // A v3 model here reports one row per mel frame. Rows that upsampling adds beyond m are cut,
      // so only the first m * 3 values of the chunk are expected.
      EXPECT_EQ(frames, m);
      EXPECT_EQ(rows, Floats(chunk.hires_probs.begin(), chunk.hires_probs.begin() + m * 3));
    } else {
      EXPECT_EQ(frames, chunk.prob_frames);
      EXPECT_EQ(rows, chunk.probs);
    }
  }
}

TEST_F(DiarizeOfflineTest, BuffersWithoutAPositivePeakStayFiniteAndLongOnesAreRefused) {
  TinySortformer tiny(false, 4);
  auto model = load(tiny);
  // Starting at -1 shows that the empty run really writes the 0.
  int32_t frames = -1;
  EXPECT_TRUE(diarize_offline(*model, nullptr, 0, &frames).empty());
  EXPECT_EQ(frames, 0);
  // Each level upsets plain peak scaling in its own way: -0.001 cancels the added 0.001 exactly,
  // -0.0005 leaves a tiny divisor, -0.3 turns the sign, and 0 is pure silence.
  for (const float level : {-0.001f, -0.0005f, -0.3f, 0.0f}) {
    const Floats quiet(8000, level);
    const Floats rows = diarize_offline(*model, quiet.data(), quiet.size(), &frames);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames) * 3);
    for (const float p : rows) EXPECT_TRUE(std::isfinite(p)) << level;
  }
  // 64 encoder frames of 4 mel frames are the limit.
  const Floats fits(255 * 160, 0.1f), beyond(257 * 160, 0.1f);
  // 255 hops of 160 samples give 256 mel frames, exactly 64 encoder frames. 257 hops give 258,
  // which rounds up to 65.
  EXPECT_NO_THROW(diarize_offline(*model, fits.data(), fits.size()));
  try {
    diarize_offline(*model, beyond.data(), beyond.size());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The minutes come from integer division: 64 * 8 / 6000 is 0.
    EXPECT_STREQ(e.what(),
                 "diarize_offline: 65 encoder frames exceeds the model position limit (64 = ~0 min); use DiarStream "
                 "for long-form audio");
  }
}

}  // namespace
}  // namespace vocet_speech::asr
