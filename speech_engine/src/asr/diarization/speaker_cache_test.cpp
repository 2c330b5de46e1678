// The FIFO, the speaker cache and its compression on a small scripted stream.
#include "asr/diarization/speaker_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vocet_speech::asr {
namespace {

using Floats = std::vector<float>;

// Two speakers, two-value embeddings, one silence row per speaker, a cache of 6.
SortformerConfig small_config() {
  SortformerConfig c;
  c.num_speakers = 2;
  c.d_model = 2;
  c.spkcache_sil_frames_per_spk = 1;
  return c;
}

// Frame f's embedding is (f, -f); speaker 0 speaks in the frames below `active`.
struct Script {
  int32_t active;
  Floats emb(int32_t f) const { return {static_cast<float>(f), static_cast<float>(-f)}; }
  Floats pred(int32_t f) const { return f < active ? Floats{0.9f, 0.05f} : Floats{0.05f, 0.05f}; }

  // Feeds chunk frames [first, first + c) the way a stream does: predictions
  // over cache, FIFO and chunk (the cache frames are 0.. until compressed).
  Floats step(AoscState& s, int32_t first, int32_t c) const {
    Floats embs, preds;
    const int32_t before = first - s.cache_frames() - s.fifo_frames();
    for (int32_t f = before; f < first + c; ++f) {
      const Floats p = pred(f);
      preds.insert(preds.end(), p.begin(), p.end());
    }
    for (int32_t f = first; f < first + c; ++f) {
      const Floats e = emb(f);
      embs.insert(embs.end(), e.begin(), e.end());
    }
    return s.update(embs, c, preds, static_cast<int32_t>(preds.size() / 2), 0, 0);
  }
};

TEST(AoscState, TheFifoOverflowsIntoTheCacheByUpdatePeriods) {
  const Script script{2};
  AoscState s({6, 2, 2, 3, 0, 0}, small_config(), {});
  EXPECT_EQ(script.step(s, 0, 2), (Floats{0.9f, 0.05f, 0.9f, 0.05f}));
  EXPECT_EQ(s.fifo_frames(), 2);
  EXPECT_EQ(s.cache_frames(), 0);
  script.step(s, 2, 2);  // 4 in the FIFO: 3 (the period) move
  EXPECT_EQ(s.cache_frames(), 3);
  EXPECT_EQ(s.fifo_frames(), 1);
  EXPECT_EQ(s.cache_embs(), (Floats{0, 0, 1, -1, 2, -2}));
  EXPECT_EQ(s.fifo_embs(), (Floats{3, -3}));
  EXPECT_TRUE(s.cache_preds().empty());
  // Frame 2 was silent when it left the FIFO.
  EXPECT_EQ(s.silence(), (Floats{2, -2}));
  EXPECT_EQ(s.silence_frames(), 1);

  // No chunk frames: nothing changes.
  EXPECT_TRUE(s.update({0, 0}, 1, Floats(10, 0.5f), 5, 1, 0).empty());
  EXPECT_EQ(s.fifo_frames(), 1);

  AoscState straight({6, 0, 2, 2, 0, 0}, small_config(), {});
  script.step(straight, 0, 2);
  EXPECT_EQ(straight.fifo_frames(), 0);
  EXPECT_EQ(straight.cache_frames(), 2);
}

TEST(AoscState, CompressionKeepsEachSpeakersFramesThenItsSilenceRows) {
  const Script script{2};
  AoscState s({6, 2, 2, 2, 0, 0}, small_config(), {});
  for (int32_t first = 0; first < 8; first += 2) script.step(s, first, 2);
  EXPECT_EQ(s.cache_frames(), 6);
  EXPECT_TRUE(s.cache_preds().empty());
  // Frames 6 and 7 leave the FIFO: 8 cache frames are compressed to 6.
  EXPECT_EQ(script.step(s, 8, 2), (Floats{0.05f, 0.05f, 0.05f, 0.05f}));
  ASSERT_EQ(s.cache_frames(), 6);
  EXPECT_EQ(s.silence(), (Floats{4.5f, -4.5f}));  // frames 2 to 7
  // Speaker 0's two speech frames, its silence row, speaker 1's silence row,
  // then the two choices without a usable score as silence rows.
  EXPECT_EQ(s.cache_embs(), (Floats{0, 0, 1, -1, 4.5f, -4.5f, 4.5f, -4.5f, 4.5f, -4.5f, 4.5f, -4.5f}));
  EXPECT_EQ(s.cache_preds(), (Floats{0.9f, 0.05f, 0.9f, 0.05f, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.fifo_embs(), (Floats{8, -8, 9, -9}));
}

TEST(AoscState, ALearnedSilenceNeverChanges) {
  const Script script{2};
  AoscState s({6, 2, 2, 2, 0, 0}, small_config(), {7, 8});
  for (int32_t first = 0; first < 10; first += 2) script.step(s, first, 2);
  EXPECT_EQ(s.silence(), (Floats{7, 8}));
  EXPECT_EQ(s.silence_frames(), 0);
  EXPECT_EQ(Floats(s.cache_embs().begin() + 4, s.cache_embs().begin() + 6), (Floats{7, 8}));
  try {
    AoscState wrong({6, 2, 2, 2, 0, 0}, small_config(), {1, 2, 3});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AoscState: learned silence embedding has wrong dimension");
  }
}

TEST(AoscState, EqualScoresChooseTheEarlierFrame) {
  // Speaker 0 speaks in frames 0 to 5 with equal scores and four of them
  // fit beside the two silence rows: frames 0 to 3 stay, not 4 and 5.
  SortformerConfig config = small_config();
  config.scores_boost_latest = 0.0f;
  config.strong_boost_rate = 0.5f;
  config.weak_boost_rate = 1.0f;
  const Script script{6};
  AoscState s({6, 2, 2, 2, 0, 0}, config, {});
  for (int32_t first = 0; first < 10; first += 2) script.step(s, first, 2);
  ASSERT_EQ(s.cache_frames(), 6);
  EXPECT_EQ(Floats(s.cache_embs().begin(), s.cache_embs().begin() + 8), (Floats{0, 0, 1, -1, 2, -2, 3, -3}));
}

}  // namespace
}  // namespace vocet_speech::asr
