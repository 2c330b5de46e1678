// The voice activity network against its direct evaluation on random
// weights, its state slots, and the per-stream detector's windows,
// hysteresis and decision frames.
#include "asr/vad/silero_vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr/encoder/testing/reference.h"
#include "asr/vad/testing/tiny_silero_vad.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::invalid_argument_of;
using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::GgufWriter;
using testing::linear_ref;
using testing::random_values;
using testing::round_trip;
using testing::sigmoid;
using testing::TinyVad;

// A length mismatch is recorded as a failure without stopping the test, so the loop covers the
// common prefix only and never reads past the shorter vector; two empty vectors give 0.
float max_diff(const Floats& a, const Floats& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

class SileroVadTest : public testing::ModelFileTest {
 protected:
  // The edit runs after the network is written, so a test can set a key on top of it. The returned
  // model points at backends_ and must be gone before that member is destroyed.
  std::shared_ptr<SileroVadModel> load(const TinyVad& tiny, BatchingOptions options = {},
                                       const std::function<void(GgufWriter&)>& edit = {}) {
    GgufWriter f;
    tiny.add_to(f);
    if (edit) edit(f);
    return std::make_shared<SileroVadModel>(&backends_, write(f).string(), options);
  }

  ggml_runtime::BackendSet backends_{ggml_runtime::BackendOptions{}};
};

TEST_F(SileroVadTest, ProbabilitiesMatchTheReferenceAcrossRequests) {
  const TinyVad tiny;
  auto model = load(tiny);
  const Floats audio = random_values(512 * 5, 77);
  const Floats want = tiny.probabilities(audio);
  VadStateLease lease = model->acquire_state();
  Floats first, second;
  // Three windows, then two, through the same lease: the second call matches the reference only if
  // the recurrent state left by the third window was kept in the slot.
  model->infer(lease, audio.data(), 3, first);
  model->infer(lease, audio.data() + 3 * 512, 2, second);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_LE(max_diff(first, want), 1e-2f);
  // Probabilities that move: the test would pass on a constant network otherwise.
  EXPECT_GT(std::fabs(want[0] - want[4]), 1e-3f);
}

TEST_F(SileroVadTest, StreamsOfOneBatchEqualSeparateStreams) {
  const TinyVad tiny;
  BatchingOptions batching;
  batching.enabled = 1;
  batching.max_batch = 8;
  batching.max_wait_us = 2000000;
  auto model = load(tiny, batching);
  // Different seeds, so that results swapped or states mixed between the two streams would show as
  // a difference from the reference.
  const Floats a = random_values(512 * 3, 5), b = random_values(512 * 3, 6);
  Floats got_a, got_b;
  auto run = [&](const Floats* audio, Floats* out) {
    VadStateLease lease = model->acquire_state();
    batch_size_hint = 2;
    model->infer(lease, audio->data(), 3, *out);
  };
  std::thread ta(run, &a, &got_a), tb(run, &b, &got_b);
  ta.join();
  tb.join();
  EXPECT_LE(max_diff(got_a, tiny.probabilities(a)), 1e-2f);
  EXPECT_LE(max_diff(got_b, tiny.probabilities(b)), 1e-2f);
}

TEST_F(SileroVadTest, RequestsOfThreeAndFiveWindowsNeverShareABatch) {
  const TinyVad tiny;
  BatchingOptions batching;
  batching.enabled = 1;
  batching.max_batch = 8;
  batching.max_wait_us = 50000;  // each waits in vain for a second request of its kind
  auto model = load(tiny, batching);
  const Floats three = random_values(512 * 3, 12), five = random_values(512 * 5, 13);
  Floats got_three, got_five;
  // An exception that leaves a thread's function ends the program, so each thread stores the
  // message in its own string, to be compared after the joins.
  std::string error_three = "no error", error_five = "no error";
  auto run = [&](const Floats* audio, int32_t windows, Floats* out, std::string* error) {
    VadStateLease lease = model->acquire_state();
    batch_size_hint = 2;
    try {
      model->infer(lease, audio->data(), windows, *out);
    } catch (const std::exception& e) {
      *error = e.what();
    }
  };
  std::thread a(run, &three, 3, &got_three, &error_three), b(run, &five, 5, &got_five, &error_five);
  a.join();
  b.join();
  // One batch of both would fail both with "VAD batch contains incompatible window counts".
  EXPECT_EQ(error_three, "no error");
  EXPECT_EQ(error_five, "no error");
  EXPECT_LE(max_diff(got_three, tiny.probabilities(three)), 1e-2f);
  EXPECT_LE(max_diff(got_five, tiny.probabilities(five)), 1e-2f);
}

TEST_F(SileroVadTest, SlotsAreHandedOutLowestFirstAndAReusedSlotStartsFresh) {
  const TinyVad tiny;
  auto model = load(tiny);
  ASSERT_EQ(model->capacity(), 16);
  const Floats audio = random_values(512 * 2, 9);
  std::vector<std::unique_ptr<SileroVad>> detectors;
  for (int i = 0; i < 16; ++i) {
    detectors.push_back(std::make_unique<SileroVad>(model));
    EXPECT_EQ(detectors.back()->lease().slot(), i);
    EXPECT_FALSE(detectors.back()->lease().needs_reset());
  }
  // All 16 leases are still held, so a seventeenth detector cannot get one and its constructor
  // throws.
  EXPECT_EQ(runtime_error_of([&] { SileroVad extra(model); }), "SileroVadModel: recurrent-state arena is full");
  // Runs two windows on slot 5 before it is freed, so the next owner would continue from a used
  // state if the slot were not reset.
  detectors[5]->accept_waveform(audio.data(), audio.size());
  detectors[5].reset();
  SileroVad again(model);
  EXPECT_EQ(again.lease().slot(), 5);
  // A reused slot comes back marked for reset, and the mark is gone after the first inference.
  EXPECT_TRUE(again.lease().needs_reset());
  again.accept_waveform(audio.data(), audio.size());
  EXPECT_FALSE(again.lease().needs_reset());
  EXPECT_LE(max_diff(again.probabilities(), tiny.probabilities(audio)), 1e-2f);
  // reset zeroes the state on the same slot.
  again.reset();
  again.accept_waveform(audio.data(), audio.size());
  EXPECT_EQ(again.lease().slot(), 5);
  EXPECT_LE(max_diff(again.probabilities(), tiny.probabilities(audio)), 1e-2f);
}

TEST_F(SileroVadTest, BadCallsAndFilesAreRefused) {
  const TinyVad tiny;
  auto model = load(tiny);
  // Same weights on the same backends, so only the ownership of the lease can make infer refuse
  // it.
  auto other = load(tiny);
  VadStateLease foreign = other->acquire_state();
  VadStateLease none;
  const Floats audio(512, 0.0f);
  Floats out;
  EXPECT_EQ(invalid_argument_of([&] { model->infer(foreign, audio.data(), 1, out); }),
            "SileroVadModel::infer: foreign or invalid state");
  EXPECT_EQ(invalid_argument_of([&] { model->infer(none, audio.data(), 1, out); }),
            "SileroVadModel::infer: foreign or invalid state");
  // A lease that passes the state check, so that the next two calls fail on the window count of 0
  // and on the null audio.
  VadStateLease mine = model->acquire_state();
  EXPECT_EQ(invalid_argument_of([&] { model->infer(mine, audio.data(), 0, out); }),
            "SileroVadModel::infer: empty window batch");
  EXPECT_EQ(invalid_argument_of([&] { model->infer(mine, nullptr, 1, out); }), "SileroVadModel::infer: empty window batch");
  EXPECT_EQ(invalid_argument_of([&] { model->reset_state(foreign); }),
            "SileroVadModel::reset_state: foreign or invalid state");
  EXPECT_EQ(invalid_argument_of([] { SileroVad detector(nullptr); }), "SileroVad: shared model is null");

  GgufWriter asr;
  tiny.add_to(asr, "asr");
  const std::string path = write(asr).string();
  EXPECT_EQ(runtime_error_of([&] { SileroVadModel(&backends_, path, {}); }),
            "SileroVad: '" + path + "' has general.architecture='asr', expected 'vad'. Convert via convert_model.py.");
  struct Case {
    const char* key;
    uint32_t value;
    std::string text;
  };
  // Each entry overrides one key while the others keep the network's defaults. The 640 is the
  // window of 512 with 64 reflected samples on both sides; a context of 512 would need sample 512
  // of a window that ends at 511.
  for (const Case& c : std::vector<Case>{
           {"vad.n_encoder_layers", 5, "SileroVad: vad.n_encoder_layers = 5, at most 4 layers are defined"},
           {"vad.n_encoder_layers", 0, "SileroVad: vad.n_encoder_layers = 0, must be at least 1"},
           {"vad.window_size", 0, "SileroVad: vad.window_size = 0, must be at least 1"},
           {"vad.context_size", 512, "SileroVad: vad.context_size = 512 must be below vad.window_size = 512"},
           {"vad.stft.filter_length", 1024,
            "SileroVad: vad.stft.filter_length = 1024 is longer than a padded window of 640 samples"},
           {"vad.lstm.hidden_size", 64, "SileroVad: vad.lstm.hidden_size = 64 must equal the 128 output channels of the last encoder layer"},
       }) {
    EXPECT_EQ(runtime_error_of([&] { load(tiny, {}, [&](GgufWriter& f) { f.set_u32(c.key, c.value); }); }), c.text);
  }
}

// A network whose every probability is sigmoid(0) = 0.5 exactly.
class DetectorTest : public SileroVadTest {
 protected:
  // Zero final weights and a zero bias give 0.5 whatever the audio is, so the tests below steer
  // the decisions through the thresholds alone.
  void SetUp() override { model_ = load(TinyVad(0.0f, 0.0f)); }
  std::shared_ptr<SileroVadModel> model_;
};

TEST_F(DetectorTest, WindowsTileTheDecisionFrames) {
  SileroVad vad(model_);
  vad.set_thresholds(0.4f, 0.3f, 160);
  const Floats audio(1000, 0.1f);
  vad.accept_waveform(audio.data(), audio.size());
  ASSERT_EQ(vad.probabilities().size(), 1u);
  EXPECT_FLOAT_EQ(vad.probabilities()[0], 0.5f);
  int64_t cursor = 0, last = -1;
  // The one full window covers frames 0 to 2, as 512 / 160 is 3 whole frames. The limit of 100
  // lies beyond them, so the cursor stops at 3 instead.
  vad.last_speech_before(100, cursor, last);
  EXPECT_EQ(cursor, 3);
  EXPECT_EQ(last, 2);
  // The 488 samples left over from 1000 become a second window, and probabilities() then holds
  // that window alone. The next scan goes on from cursor 3 and takes in frames 3 to 5.
  vad.flush();
  EXPECT_EQ(vad.probabilities().size(), 1u);
  vad.last_speech_before(100, cursor, last);
  EXPECT_EQ(cursor, 6);
  EXPECT_EQ(last, 5);
  vad.flush();
  EXPECT_TRUE(vad.probabilities().empty());

  SileroVad big(model_);
  const Floats block(5120, 0.1f);
  big.accept_waveform(block.data(), block.size());
  EXPECT_EQ(big.probabilities().size(), 10u);
  int64_t end = 0, speech = -1;
  big.last_speech_before(1000, end, speech);
  // 5120 / 160 = 32: the part of a frame left over by one window counts towards the next. Three
  // frames for each of the ten windows would give 30.
  EXPECT_EQ(end, 32);
}

TEST_F(DetectorTest, HysteresisIsStrictOnBothThresholds) {
  SileroVad vad(model_);
  const Floats window(512, 0.1f);
  struct Step {
    float threshold, neg_threshold;
    bool speech;
  };
  // Every window's probability is exactly 0.5.
  const std::vector<Step> steps{{0.5f, 0.3f, false}, {0.45f, 0.3f, true}, {0.6f, 0.5f, true},
                                {0.6f, 0.45f, true}, {0.6f, 0.55f, false}, {0.5f, 0.3f, false}};
  int64_t frame = 0;
  // One detector takes all steps, so each starts from the state left by the one before. Speech
  // starts only when 0.5 > threshold and ends only when 0.5 < neg_threshold: a threshold of 0.5
  // does not start it, 0.45 does, a neg_threshold of 0.5 or 0.45 keeps it, and 0.55 ends it.
  for (const Step& s : steps) {
    vad.set_thresholds(s.threshold, s.neg_threshold, 160);
    vad.accept_waveform(window.data(), window.size());
    EXPECT_EQ(vad.is_speech(frame), s.speech) << s.threshold << "/" << s.neg_threshold;
    EXPECT_EQ(vad.is_speech(frame + 1000), s.speech);
    frame += 3;
  }
}

TEST_F(DetectorTest, DiscardedFramesAreSilentAndResetStartsOver) {
  SileroVad vad(model_);
  vad.set_thresholds(0.4f, 0.3f, 160);
  const Floats audio(512 * 4, 0.1f);
  vad.accept_waveform(audio.data(), audio.size());  // frames 0 to 11
  vad.discard_before(5);
  EXPECT_FALSE(vad.is_speech(4));
  EXPECT_TRUE(vad.is_speech(5));
  vad.discard_before(3);
  EXPECT_TRUE(vad.is_speech(5));
  int64_t cursor = 0, last = -1;
  // The scan starts at frame 0, passes the discarded frames as silence and excludes the limit
  // itself, so it ends with the cursor at 8 and 7 as the last speech frame.
  vad.last_speech_before(8, cursor, last);
  EXPECT_EQ(cursor, 8);
  EXPECT_EQ(last, 7);
  // The cursor already stands at the limit, so nothing is scanned and last keeps the value passed
  // in.
  last = -1;
  vad.last_speech_before(8, cursor, last);
  EXPECT_EQ(last, -1);
  vad.discard_before(100);
  EXPECT_FALSE(vad.is_speech(11));
  EXPECT_TRUE(vad.is_speech(12));  // beyond the decided frames: the current state
  // Frames 8 to 11 were discarded too, so the cursor moves to the end of the decided frames at 12
  // and finds no speech on the way.
  vad.last_speech_before(100, cursor, last);
  EXPECT_EQ(cursor, 12);
  EXPECT_EQ(last, -1);

  vad.reset();
  EXPECT_FALSE(vad.is_speech(0));
  // 600 samples complete one window, which decides frames 0 to 2; the other 88 decide nothing yet.
  vad.accept_waveform(audio.data(), 600);
  int64_t from = 0, seen = -1;
  vad.last_speech_before(100, from, seen);
  EXPECT_EQ(from, 3);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace vocet_speech::asr
