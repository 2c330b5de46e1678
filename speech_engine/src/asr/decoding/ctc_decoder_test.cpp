// Greedy CTC decoding: collapse and blanks, the repeat across a chunk
// border, words, confidence, and the choice of the best class.
#include "asr/decoding/ctc_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vocet_speech::asr {
namespace {

const std::string kMark = "\xE2\x96\x81";
constexpr int32_t kBlank = 9;

// Pieces: 0 a, 1 ▁hel, 2 lo, 3 ▁., 4 ▁b; 5 and up have no piece; 9 is the blank.
std::vector<std::string> pieces() { return {"a", kMark + "hel", "lo", kMark + ".", kMark + "b"}; }

struct Frames {
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

Frames frames(std::vector<int32_t> ids, float p = 0.5f) {
  std::vector<float> probs(ids.size(), p);
  return {std::move(ids), std::move(probs)};
}

TEST(GreedyCtcDecoder, RepeatsCollapseAndABlankSeparatesThem) {
  const struct {
    std::vector<int32_t> ids;
    std::vector<int32_t> emitted;
  } cases[] = {
      {{0, 0, kBlank, 0}, {0, 0}},
      {{0, 0, 0}, {0}},
      {{kBlank, kBlank}, {}},
      {{0, 4, 0}, {0, 4, 0}},
      {{7, 7, 0}, {7, 0}},  // a class without a piece is still a token
  };
  for (const auto& c : cases) {
    GreedyCtcDecoder d(kBlank, pieces());
    const Frames f = frames(c.ids);
    EXPECT_EQ(d.decode_frames(f.ids.data(), f.probs.data(), static_cast<int64_t>(f.ids.size()), 0), c.emitted);
  }
}

TEST(GreedyCtcDecoder, ATokenSeenAtMostTwoFramesBeforeIsNotEmittedAgainAtAChunkBorder) {
  const struct {
    int64_t next_first;
    std::vector<int32_t> next;
    std::vector<int32_t> emitted;
  } cases[] = {
      {102, {0}, {}},
      {103, {0}, {0}},
      {102, {4, 0}, {4, 0}},  // only the first emission of a call is checked
      {102, {4}, {4}},
  };
  for (const auto& c : cases) {
    GreedyCtcDecoder d(kBlank, pieces());
    const Frames first = frames({0, kBlank});  // a at frame 100, blank at 101
    ASSERT_EQ(d.decode_frames(first.ids.data(), first.probs.data(), 2, 100), std::vector<int32_t>{0});
    const Frames f = frames(c.next);
    EXPECT_EQ(d.decode_frames(f.ids.data(), f.probs.data(), static_cast<int64_t>(f.ids.size()), c.next_first),
              c.emitted)
        << "next chunk at " << c.next_first;
  }
}

TEST(GreedyCtcDecoder, WordsJoinPiecesAndASentenceEndJoinsTheWordBeforeIt) {
  GreedyCtcDecoder d(kBlank, pieces());
  d.set_word_tracking(true);
  const std::vector<int32_t> ids = {1, 2, kBlank, 3, 4, 6};
  const std::vector<float> probs = {0.9f, 0.6f, 0.99f, 0.8f, 0.7f, 0.2f};
  const auto emitted = d.decode_frames(ids.data(), probs.data(), 6, 40);
  EXPECT_EQ(emitted, (std::vector<int32_t>{1, 2, 3, 4, 6}));
  d.finish_word();
  ASSERT_EQ(d.words().size(), 2u);
  EXPECT_EQ(d.words()[0].text, "hel" "lo.");
  EXPECT_EQ(d.words()[0].start, 40);
  EXPECT_EQ(d.words()[0].end, 44);
  EXPECT_FLOAT_EQ(d.words()[0].confidence, 0.6f);
  // The class without a piece lowers the confidence but adds no word text.
  EXPECT_EQ(d.words()[1].text, "b");
  EXPECT_EQ(d.words()[1].end, 45);
  EXPECT_FLOAT_EQ(d.words()[1].confidence, 0.7f);
  EXPECT_FLOAT_EQ(d.confidence(), (0.9f + 0.6f + 0.8f + 0.7f + 0.2f) / 5.0f);
  EXPECT_EQ(tokens_to_text(emitted, d.pieces()), "hello. b");
  EXPECT_EQ(d.last_token_frame(), 45);
}

TEST(GreedyCtcDecoder, UtteranceAndStreamResets) {
  GreedyCtcDecoder d(kBlank, pieces());
  EXPECT_FLOAT_EQ(d.confidence(), 1.0f);
  EXPECT_EQ(d.last_token_frame(), -1);
  d.set_word_tracking(true);
  const Frames f = frames({4, 4}, 0.25f);
  d.decode_frames(f.ids.data(), f.probs.data(), 2, 0);
  d.begin_segment();
  EXPECT_FLOAT_EQ(d.confidence(), 1.0f);
  EXPECT_EQ(d.last_token_frame(), 1);  // the frame clock survives the utterance
  d.finish_word();
  EXPECT_TRUE(d.words().empty());
  // The previous token is forgotten: the same token right after is emitted.
  EXPECT_EQ(d.decode_frames(f.ids.data(), f.probs.data(), 1, 2), std::vector<int32_t>{4});
  d.reset();
  EXPECT_EQ(d.last_token_frame(), -1);
}

TEST(GreedyCtcDecoder, HostLogProbabilitiesPickTheFirstLargestClass) {
  GreedyCtcDecoder d(2, pieces());
  // Three classes per frame; the second frame ties classes 0 and 1.
  const std::vector<float> log_probs = {std::log(0.2f), std::log(0.7f), std::log(0.1f),
                                        std::log(0.4f), std::log(0.4f), std::log(0.2f)};
  EXPECT_EQ(d.decode(log_probs.data(), 3, 2, 0), (std::vector<int32_t>{1, 0}));
  EXPECT_NEAR(d.confidence(), 0.55f, 1e-6f);
  EXPECT_EQ(d.blank_id(), 2);
}

TEST(GreedyCtcDecoder, DeviceResidentOutputIsRefused) {
  GreedyCtcDecoder d(kBlank, pieces());
  try {
    d.decode_device({}, 4, 1, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "decoder does not accept device-resident encoder output");
  }
}

}  // namespace
}  // namespace vocet_speech::asr
