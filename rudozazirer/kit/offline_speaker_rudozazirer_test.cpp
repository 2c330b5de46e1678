// The offline diarization on tiny models written byte by byte: a
// segmentation whose classes follow each frame's loudness, and an embedding
// whose direction tells a loud voice from a quiet one.
#include "kit/offline_speaker_rudozazirer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kit/testing/two_voices.h"
#include "testing/fixtures.h"

namespace rudozazirer::kit {
namespace {

using rudozazirer::testing::ScratchDir;
using namespace rudozazirer::kit::testing;

// Records the progress callbacks of one run so that a test can compare their exact order. A run
// gets record as its callback and the address of a Calls object as its user pointer, so that
// object must outlive the run.
struct Calls {
  std::vector<std::pair<int, int>> seen;
  std::size_t stop_at = SIZE_MAX;  // answer 0 at this call
  static std::int32_t record(std::int32_t done, std::int32_t total, void* user) {
    auto* self = static_cast<Calls*>(user);
    self->seen.emplace_back(done, total);
    // The call was just appended, so size() - 1 is its index: stop_at = 0 refuses the very first
    // call. The default SIZE_MAX is never reached, so such a run is not stopped.
    return self->seen.size() - 1 == self->stop_at ? 0 : 1;
  }
};

// Gives each test its own scratch folder, a base config, and helpers that turn a run's answer and
// its callbacks into values that compare in one line.
class OfflineRudozazirerTest : public ::testing::Test {
 protected:
  OfflineRudozazirerTest() : voice_model_(dir_.write("voice.onnx", two_voice_embedding(dir_))) {}

  // The default ratio 0.5 on the 16000-sample window gives a shift of 8000, and the chunk counts
  // in the tests rest on it. With zeros_speak the segmentation hears digital silence as a speaker,
  // which makes zero padding visible in the result.
  OfflineSpeakerRudozazirerConfig config(float ratio = 0.5f, bool zeros_speak = false) {
    OfflineSpeakerRudozazirerConfig c;
    c.segmentation.pyannote.model =
        dir_.write("segmentation.onnx", loudness_segmentation(zeros_speak));
    c.segmentation.pyannote.window_shift_ratio = ratio;
    c.embedding.model = voice_model_;
    c.clustering.compute_confidence = true;
    return c;
  }

  // The capture of stderr spans both construction and processing, so last_log_ holds the messages
  // of both. It is static because run is, and each run replaces it, so a test must read it before
  // its next run.
  static std::vector<OfflineSpeakerRudozazirerSegment> run(const OfflineSpeakerRudozazirerConfig& c,
                                                          const std::vector<float>& samples, Calls& calls) {
    ::testing::internal::CaptureStderr();
    OfflineSpeakerRudozazirer kit(c);
    auto segments = kit.process(samples.data(), static_cast<std::int32_t>(samples.size()), &Calls::record, &calls).segments;
    last_log_ = ::testing::internal::GetCapturedStderr();
    return segments;
  }

  // "speaker:start-end" in tenths of seconds.
  static std::string spans(const std::vector<OfflineSpeakerRudozazirerSegment>& segments) {
    // Rounding to tenths hides the frame grid's small offsets: a boundary at 2.98 s prints as 30.
    // Each span ends in a space, so the expected strings do too.
    std::string out;
    for (const auto& s : segments) {
      out += std::to_string(s.speaker) + ":" + std::to_string(std::lround(s.start * 10)) + "-" +
             std::to_string(std::lround(s.end * 10)) + " ";
    }
    return out;
  }

  // The calls of a run over `chunks` chunks and `entries` entries, each
  // embedded.
  static std::vector<std::pair<int, int>> expected_calls(int chunks, int entries) {
    // One opening call, one per chunk, two per entry and a closing {1, 1}. For 2 chunks and 1
    // entry that is {0,2}, {0,4}, {1,4}, {1,2}, {2,2}, {1,1}. Chunk calls stay below half of their
    // total, and entry calls run from half to the whole.
    std::vector<std::pair<int, int>> calls = {{0, 2}};
    for (int i = 0; i < chunks; ++i) calls.emplace_back(i, 2 * chunks);
    for (int k = 0; k < entries; ++k) {
      // The first call of an entry repeats the count that the entry before it ended on; the second
      // shows the entry as done.
      calls.emplace_back(entries + k, 2 * entries);
      calls.emplace_back(entries + k + 1, 2 * entries);
    }
    calls.emplace_back(1, 1);
    return calls;
  }

  // Must stay declared before voice_model_: members are initialised in declaration order, and the
  // constructor writes the embedding model through dir_.
  ScratchDir dir_;
  std::string voice_model_;
  static inline std::string last_log_;
};

TEST_F(OfflineRudozazirerTest, TwoVoicesAreTwoSpeakersWithSilhouetteConfidences) {
  Calls calls;
  const auto segments = run(config(), two_voices(), calls);
  EXPECT_EQ(spans(segments), "0:0-30 1:30-60 ");
  // Six seconds at 16000 Hz are 96000 samples, so (96000 - 16000) / 8000 + 1 = 11 chunks. Chunk 5
  // covers samples 40000 to 56000 and straddles the change of voice at 48000, hence its two
  // entries.
  for (const auto& s : segments) EXPECT_GT(s.confidence, 0.9f) << s.speaker;
  // 11 chunks; entries: chunks 0-4 speaker 0, chunk 5 both, chunks 6-10 speaker 1.
  EXPECT_EQ(calls.seen, expected_calls(11, 12));
}

TEST_F(OfflineRudozazirerTest, OneClusterOrNoConfidenceGivesMinusTwo) {
  struct Case {
    int num_clusters;
    float threshold;
    bool confidence;
    std::string spans;
  } cases[] = {
      {1, 0.5f, true, "0:0-60 "},
      {13, 0.5f, true, "0:0-60 "},   // more clusters than the 12 embeddings
      {-1, 2.5f, true, "0:0-60 "},   // a threshold that merges everything
      {-1, 0.5f, false, "0:0-30 1:30-60 "},
      {0, 0.5f, false, "0:0-30 1:30-60 "},  // 0 cuts by threshold as -1 does
  };
  // A cosine distance is at most 2, so a threshold of 2.5 joins all entries. With a single cluster
  // there is no other cluster to compare with, and the silhouette answers -2 even though
  // confidences are on.
  for (const Case& c : cases) {
    OfflineSpeakerRudozazirerConfig cfg = config();
    cfg.clustering = {c.num_clusters, c.threshold, c.confidence};
    Calls calls;
    const auto segments = run(cfg, two_voices(), calls);
    EXPECT_EQ(spans(segments), c.spans) << c.num_clusters << " " << c.threshold;
    for (const auto& s : segments) EXPECT_EQ(s.confidence, -2.0f) << c.num_clusters;
  }
}

TEST_F(OfflineRudozazirerTest, OneWindowIsAnsweredByItsOwnLocalSpeakers) {
  std::vector<float> s(kWindow);
  tone(s, 0, 8000, kQuiet);
  tone(s, 8000, 16000, kLoud);
  Calls calls;
  const auto segments = run(config(), s, calls);
  EXPECT_EQ(spans(segments), "0:0-5 1:5-10 ");
  for (const auto& segment : segments) EXPECT_EQ(segment.confidence, -2.0f);
  // Audio of one window reports no chunk or entry progress, just the opening and closing calls.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{0, 2}, {1, 1}}));
  // Shorter than a window: padded with zeros.
  s.resize(14400);
  // 14400 samples are 0.9 s, so the loud voice ends at 9 tenths although the window is filled up
  // to 16000 samples.
  Calls shorter;
  EXPECT_EQ(spans(run(config(), s, shorter)), "0:0-5 1:5-9 ");
}

TEST_F(OfflineRudozazirerTest, SilenceAnswersNothingAfterTheCallsOfItsChunks) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<int, int>> calls;
    bool logged;
  } cases[] = {
      {kWindow, {{0, 2}, {1, 1}}, false},
      {100, {{0, 2}, {1, 1}}, false},
      {kWindow + 8000, {{0, 2}, {0, 4}, {1, 4}}, true},                  // W + S: 250 per mille
      {kWindow + 8001, {{0, 2}, {0, 6}, {1, 6}, {2, 6}}, true},          // W + S + 1: 333
      {kWindow + 5 * 8000 + 1, {{0, 2}, {0, 14}, {1, 14}, {2, 14}, {3, 14}, {4, 14}, {5, 14}, {6, 14}}, true},
  };
  // Totals are twice the chunk count: 24000 samples make 2 chunks and a total of 4, one sample
  // more adds a padded chunk and gives 6. Silent runs of several chunks log the message and end
  // without the closing {1, 1}, while audio of at most one window logs nothing and still gets it.
  for (const Case& c : cases) {
    Calls calls;
    EXPECT_TRUE(run(config(), std::vector<float>(c.n, 0.0f), calls).empty()) << c.n;
    EXPECT_EQ(calls.seen, c.calls) << c.n;
    EXPECT_EQ(last_log_.find("No speakers found in the audio samples") != std::string::npos, c.logged) << c.n;
  }
}

TEST_F(OfflineRudozazirerTest, ACallbackAnsweringZeroEndsTheRunAtOnce) {
  const std::vector<float> s = two_voices();
  // A full run makes 37 calls, 1 + 11 + 2 * 12 + 1. The indexes pick the opening call, a chunk
  // call, the first and second call of the first entry, and the closing call, so even a refusal at
  // the very end discards the result.
  for (std::size_t stop : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{13}, std::size_t{36}}) {
    Calls calls;
    calls.stop_at = stop;
    EXPECT_TRUE(run(config(), s, calls).empty()) << stop;
    EXPECT_EQ(calls.seen.size(), stop + 1) << "no call after the one answered 0";
  }
}

TEST_F(OfflineRudozazirerTest, OneEmbeddingGivesZeroAndTooShortAudioIsDroppedWithoutItsSecondCall) {
  // Speech only in the first 0.4 s of W + S samples: one entry, confidence 0.
  std::vector<float> s(kWindow + 8000, 0.0f);
  tone(s, 0, 6400, kQuiet);
  Calls calls;
  auto segments = run(config(), s, calls);
  EXPECT_EQ(spans(segments), "0:0-4 ");
  ASSERT_EQ(segments.size(), 1u);
  // A lone embedding scores 0, not the -2 that marks a segment without a confidence.
  EXPECT_EQ(segments[0].confidence, 0.0f);
  EXPECT_EQ(calls.seen, expected_calls(2, 1));

  // With digital silence heard as local speaker 2, the padding of the last
  // chunk makes an entry whose ranges lie past the samples: too short.
  std::vector<float> quiet(kWindow + 8001);
  // The 24001 samples need a third chunk, which starts at 16000 and is zeros from 24001 to 32000.
  tone(quiet, 0, quiet.size(), kQuiet);
  Calls padded;
  segments = run(config(0.5f, true), quiet, padded);
  EXPECT_EQ(spans(segments), "0:0-15 ");
  EXPECT_NE(last_log_.find("This segment is too short, which should not happen since we have already filtered "
                           "short segments"),
            std::string::npos);
  // Three chunks; entries: speaker 0 of each chunk, then speaker 2 of the last.
  const std::vector<std::pair<int, int>> expected = {{0, 2}, {0, 6}, {1, 6}, {2, 6}, {4, 8}, {5, 8},
                                                     {5, 8}, {6, 8}, {6, 8}, {7, 8}, {7, 8}, {1, 1}};
  // The first three entries take two calls each, from 4/8 to 7/8. The fourth is dropped after its
  // first call, so 7/8 appears twice and 8/8 never.
  EXPECT_EQ(padded.seen, expected);
}

TEST_F(OfflineRudozazirerTest, ModelsThatCannotBeUsedAreRefused) {
  const rudozazirer::testing::Metadata bad[] = {
      {{"window_size", ""}},
      {{"num_speakers", "0"}},
      {{"num_classes", "8"}},  // not the powerset of 3 speakers, 2 at once
      {{"powerset_max_classes", "4"}},
      {{"sample_rate", "8000"}},  // not the embedding's rate
      {{"receptive_field_shift", "x"}},
  };
  // The scores list seven classes, which fits 3 speakers with at most 2 at once: 1 + 3 + 3. A rate
  // of 8000 passes the range check of PyannoteSegmentation, so that refusal comes from the class
  // around it.
  for (const auto& metadata : bad) {
    OfflineSpeakerRudozazirerConfig c = config();
    c.segmentation.pyannote.model = dir_.write(
        "bad.onnx", rudozazirer::testing::segmentation_model(kWindow, kFrame, {0, level(kQuiet), level(kLoud), 5, 5, 5, 5}, metadata));
    EXPECT_ANY_THROW(OfflineSpeakerRudozazirer{c}) << metadata.begin()->first;
  }
  OfflineSpeakerRudozazirerConfig c = config();
  c.segmentation.pyannote.model = "";
  EXPECT_ANY_THROW(OfflineSpeakerRudozazirer{c});
  c = config();
  c.embedding.model = dir_.write("bad.onnx", "not a model");
  EXPECT_ANY_THROW(OfflineSpeakerRudozazirer{c});
}

TEST_F(OfflineRudozazirerTest, TheWindowShiftIsClampedNeverRefused) {
  ::testing::internal::CaptureStderr();
  // Ratio 0 gives 0 samples and is raised to 1; ratio 3 gives 48000 and is cut to the window of
  // 16000. Both messages are logged with debug left off.
  const OfflineSpeakerRudozazirer zero(config(0.0f));
  const OfflineSpeakerRudozazirer wide(config(3.0f));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(zero.segmentation().window_shift(), 1);
  EXPECT_EQ(wide.segmentation().window_shift(), kWindow);
  EXPECT_NE(log.find("Clamping it to 1 sample."), std::string::npos);
  EXPECT_NE(log.find("Clamping it to 16000 samples."), std::string::npos);
}

}  // namespace
}  // namespace rudozazirer::kit
