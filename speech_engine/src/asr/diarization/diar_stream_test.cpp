// Streaming diarization on tiny models of both generations: when chunks
// commit, provisional tails, finishing, the network's rows against the
// reference with the FIFO as state, and the speaker of a span.
#include "asr/diarization/diar_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"

namespace vocet_speech::asr {
namespace {

using testing::Floats;
using testing::random_values;
using testing::scaled_error;
using testing::TinySortformer;

TEST(CompactionCut, OnlyPastTwentyMinutesInsideALongEnoughQuietRun) {
  // 80 ms rows of one loud speaker; 14 quiet rows make 1.104 s.
  auto rows = [](int64_t count, int64_t quiet_from, int64_t quiet_rows) {
    Floats r;
    for (int64_t i = 0; i < count; ++i) {
      const bool quiet = i >= quiet_from && i < quiet_from + quiet_rows;
      r.insert(r.end(), {quiet ? 0.56f : 0.9f, 0.1f});
    }
    return r;
  };
  // 80 ms as a stream holds it: the single-precision product, widened.
  const double d = static_cast<double>(8.0f * 0.01f);
  EXPECT_EQ(compaction_cut(rows(15002, 3000, 14), 2, d), 3013 - 7);
  EXPECT_EQ(compaction_cut(rows(15001, 3000, 14), 2, d), 0);  // not past twenty minutes (15001 rows)
  EXPECT_EQ(compaction_cut(rows(15002, 3000, 13), 2, d), 0);  // too short
  EXPECT_EQ(compaction_cut(rows(15002, 7490, 14), 2, d), 0);  // ends inside the newest 7501 rows
  EXPECT_EQ(compaction_cut(rows(15002, 7487, 14), 2, d), 7500 - 7);
  // A longer run cuts in the middle of its last 14 rows.
  EXPECT_EQ(compaction_cut(rows(15002, 100, 50), 2, d), 149 - 7);
}

class DiarStreamTest : public testing::ModelFileTest {
 protected:
  // Factor 8 and the default front end: 80 ms encoder frames of 10 ms mel frames.
  SortformerModel& model(bool v3) {
    auto& slot = v3 ? v3_ : v2_;
    if (!slot) {
      tiny_[v3 ? 1 : 0] = std::make_unique<TinySortformer>(v3, 8, "", 600);
      slot = std::make_unique<SortformerModel>(&backends_, write(tiny_[v3 ? 1 : 0]->file).string(), BatchingOptions{});
    }
    return *slot;
  }
  const TinySortformer& tiny(bool v3) const { return *tiny_[v3 ? 1 : 0]; }

  ggml_runtime::BackendSet backends_{ggml_runtime::BackendOptions{}};
  std::unique_ptr<TinySortformer> tiny_[2];
  std::unique_ptr<SortformerModel> v2_, v3_;
};

TEST_F(DiarStreamTest, AChunkCommitsOnceItsLastMelFrameIsComplete) {
  const Floats audio = random_values(52000, 1, 0.3f);
  DiarStream short_of(model(false), {});
  EXPECT_EQ(short_of.geometry(), (DiarGeometry{160, 80, 20, 80, 0, 0}));
  EXPECT_NEAR(short_of.seconds_per_frame(), 0.0799999982, 1e-10);
  short_of.push(audio.data(), 25695);
  EXPECT_EQ(short_of.frame_count(), 0);
  short_of.push(audio.data() + 25695, 1);
  EXPECT_EQ(short_of.frame_count(), 20);

  DiarStream v3(model(true), {});
  EXPECT_NEAR(v3.seconds_per_frame(), 0.01, 1e-9);
  v3.push(audio.data(), 18015);
  EXPECT_EQ(v3.frame_count(), 0);
  v3.push(audio.data() + 18015, 1);
  EXPECT_EQ(v3.frame_count(), 104);

  // Blocks of any size give the rows of one push.
  DiarStream whole(model(false), {}), blocks(model(false), {});
  whole.push(audio.data(), audio.size());
  for (std::size_t at = 0; at < audio.size(); at += 4096) {
    blocks.push(audio.data() + at, std::min<std::size_t>(4096, audio.size() - at));
  }
  EXPECT_EQ(whole.frame_count(), 40);
  EXPECT_EQ(blocks.probs(), whole.probs());
}

TEST_F(DiarStreamTest, V3RowsFollowTheReferenceWithTheFifoAsState) {
  SortformerModel& m = model(true);
  const Floats audio = random_values(34656, 2, 0.3f);
  DiarStream stream(m, {});
  stream.push(audio.data(), audio.size());
  ASSERT_EQ(stream.frame_count(), 208);
  Floats mel;
  ASSERT_EQ(m.frontend().compute_window(audio, 0, 0, mel), 216);
  const int64_t f = 12;
  Floats e1, e2;
  const Floats first = tiny(true).probabilities(Floats(mel.begin(), mel.begin() + 112 * f), 112, {}, e1);
  const Floats state(e1.begin(), e1.begin() + 13 * 8);
  const Floats second = tiny(true).probabilities(Floats(mel.begin() + 104 * f, mel.begin() + 216 * f), 112, state, e2);
  Floats want(first.begin(), first.begin() + 104 * 3);
  want.insert(want.end(), second.begin() + 104 * 3, second.begin() + 208 * 3);
  EXPECT_LE(scaled_error(stream.probs(), want), 1e-2f);
}

TEST_F(DiarStreamTest, AProvisionalTailIsReplacedByTheNextChunk) {
  const Floats audio = random_values(30000, 3, 0.3f);
  DiarStream plain(model(false), {}), early(model(false), {});
  plain.push(audio.data(), audio.size());
  early.push(audio.data(), 20000);
  early.ensure_frames(0);
  EXPECT_EQ(early.frame_count(), 0);
  early.ensure_frames(5);
  EXPECT_EQ(early.frame_count(), 15);  // 124 mel frames: 15 whole encoder frames
  early.ensure_frames(10);             // enough frames already
  EXPECT_EQ(early.frame_count(), 15);
  early.push(audio.data() + 20000, 10000);
  EXPECT_EQ(early.frame_count(), 20);
  EXPECT_EQ(early.probs(), plain.probs());
}

TEST_F(DiarStreamTest, FinishCommitsTheRestOnceAndStopsTheStream) {
  const Floats audio = random_values(20000, 4, 0.3f);
  DiarStream stream(model(false), {});
  stream.push(audio.data(), audio.size());
  EXPECT_EQ(stream.frame_count(), 0);
  stream.finish();
  EXPECT_EQ(stream.frame_count(), 16);  // 126 mel frames with the decaying tail
  const Floats rows = stream.probs();
  stream.push(audio.data(), audio.size());
  stream.ensure_frames(100);
  stream.finish();
  EXPECT_EQ(stream.probs(), rows);

  DiarStream empty(model(false), {});
  empty.finish();
  EXPECT_EQ(empty.frame_count(), 0);
  EXPECT_EQ(empty.speaker_at(0.0, 1.0), -1);
  EXPECT_TRUE(empty.segments().empty());
}

TEST_F(DiarStreamTest, TheSpeakerOfASpanAndBadGeometries) {
  const Floats audio = random_values(25696, 5, 0.3f);
  DiarStream stream(model(false), {});
  stream.push(audio.data(), audio.size());
  ASSERT_EQ(stream.frame_count(), 20);
  auto dominant = [&](int64_t from, int64_t to) {
    std::vector<double> sums(3, 0.0);
    for (int64_t r = from; r < to; ++r)
      for (int k = 0; k < 3; ++k) sums[static_cast<std::size_t>(k)] += stream.probs()[static_cast<std::size_t>(r * 3 + k)];
    return static_cast<int32_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
  };
  // Two frames of 80 ms at most (0.16 s), clamped into the rows held.
  EXPECT_EQ(stream.speaker_at(0.4, 2.0), dominant(5, 7));
  EXPECT_EQ(stream.speaker_at(-1.0, 0.05), dominant(0, 1));
  EXPECT_EQ(stream.speaker_at(9.0, 10.0), dominant(19, 20));

  for (const DiarGeometry& g : {DiarGeometry{11, -1, -1, -1, -1, -1}, DiarGeometry{-1, -1, 0, -1, -1, -1}}) {
    EXPECT_THROW(DiarStream(model(false), g), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vocet_speech::asr
