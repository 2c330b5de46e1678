// Whole-utterance transducer encoding on random weights against its direct
// evaluation: the joint's encoder projection after prompt fusion, the S2S
// projection, batching by frame count with each item's own prompt.
#include "asr/model/offline_transducer_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::linear_ref;
using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::GgufWriter;

// No two sizes are equal, so swapped axes or a mixed-up projection show up as a wrong shape or
// wrong values. The reference steps through the encoder output kD floats at a time, so kD has to
// match the width of the tiny encoder config.
constexpr int32_t kD = 8, kJ = 5, kP = 3, kS = 4;

// Each tensor has its own seed, so no two layers can be exchanged unnoticed. The first fusion
// weight holds (8 + 3) * 16 = 176 floats, because the one-hot prompt widens its input from 8 to
// 11.
struct Weights {
  Floats w0 = random_values((kD + kP) * 2 * kD, 71, 0.5f), b0 = random_values(2 * kD, 72, 0.1f);
  Floats w2 = random_values(2 * kD * kD, 73, 0.5f), b2 = random_values(kD, 74, 0.1f);
  Floats we = random_values(kD * kJ, 75, 0.5f), be = random_values(kJ, 76, 0.1f);
  Floats wp = random_values(kD * kS, 77, 0.5f), bp = random_values(kS, 78, 0.1f);
};

class OfflineTransducerEncoderTest : public testing::ModelFileTest {
 protected:
  // Shapes are given with the input width first, as ggml orders a weight. The loader exists only
  // from here on, so make() must not be called earlier, for instance from a member initializer.
  void SetUp() override {
    GgufWriter file;
    encoder_weights.add_to(file);
    file.add_tensor("prompt_kernel.0.weight", GGML_TYPE_F32, {kD + kP, 2 * kD}, w.w0);
    file.add_tensor("prompt_kernel.0.bias", GGML_TYPE_F32, {2 * kD}, w.b0);
    file.add_tensor("prompt_kernel.2.weight", GGML_TYPE_F32, {2 * kD, kD}, w.w2);
    file.add_tensor("prompt_kernel.2.bias", GGML_TYPE_F32, {kD}, w.b2);
    file.add_tensor("joint.enc.weight", GGML_TYPE_F32, {kD, kJ}, w.we);
    file.add_tensor("joint.enc.bias", GGML_TYPE_F32, {kJ}, w.be);
    file.add_tensor("proj.weight", GGML_TYPE_F32, {kD, kS}, w.wp);
    file.add_tensor("proj.bias", GGML_TYPE_F32, {kS}, w.bp);
    loader = std::make_unique<ggml_runtime::GGUFLoader>(write(file).string());
  }

  // The encoder borrows the fixture's loader, backends, tail and projection through raw pointers,
  // so a test must let it go before the fixture ends.
  std::unique_ptr<OfflineTransducerEncoder> make(const BatchingOptions& batching = {}) {
    OfflineTransducerEncoder::Setup setup;
    setup.backends = &backends;
    setup.loader = loader.get();
    setup.encoder = config;
    // Runs when the encoder is built, not here. The mel count has to equal feat_in, or the
    // features would not fit the encoder input.
    setup.make_frontend = [this] {
      PreprocessorConfig fe;
      fe.features = config.feat_in;
      return std::make_unique<MelSpectrogramExtractor>(fe, &backends, BatchingOptions{});
    };
    setup.tail = &tail;
    setup.s2s = &s2s;
    setup.joint_dim = kJ;
    setup.s2s_width = kS;
    setup.num_prompts = kP;
    setup.batching = batching;
    return std::make_unique<OfflineTransducerEncoder>(std::move(setup));
  }

  // Features [feat_in, T] of one item -> its joint projection and S2S projection.
  void reference(const Floats& features, int64_t t, int32_t prompt, Floats& joint, Floats& proj) const {
    // Evaluates one item by itself, so a batched result that took values from a neighbour would
    // differ from it.
    int64_t frames = 0;
    const Floats y = encoder_weights.full(features, t, 1, {}, frames);
    Floats joined;
    // Each joined row is 8 encoder values followed by the one-hot: prompt 2 appends 0 0 1. Prompts
    // -1 and 7 match no q and append three zeros; such a frame still passes through both fusion
    // layers instead of skipping them.
    for (int64_t k = 0; k < frames; ++k) {
      joined.insert(joined.end(), y.begin() + k * kD, y.begin() + (k + 1) * kD);
      for (int32_t q = 0; q < kP; ++q) joined.push_back(q == prompt ? 1.0f : 0.0f);
    }
    Floats h = linear_ref(w.w0, &w.b0, joined, kD + kP, 2 * kD);
    for (float& v : h) v = std::max(v, 0.0f);
    const Floats fused = linear_ref(w.w2, &w.b2, h, 2 * kD, kD);
    joint = linear_ref(w.we, &w.be, fused, kD, kJ);
    // Reads y and not fused: the S2S projection sits beside the prompt fusion, so the prompt has
    // no influence on it.
    proj = linear_ref(w.wp, &w.bp, y, kD, kS);
  }

  FastConformerConfig config = testing::tiny_encoder_config();
  // Built from config, which therefore has to be declared before it.
  testing::EncoderWeights encoder_weights{config, GGML_TYPE_F32};
  Weights w;
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  std::unique_ptr<ggml_runtime::GGUFLoader> loader;
  ggml_runtime::Linear projection{"joint.enc", kD, kJ, true};
  PromptFusionModule fusion{kD, kP};
  // Keeps a reference to projection and a pointer to fusion, so both are declared first and
  // destroyed after it.
  RnntEncoderTail tail{projection, &fusion};
  S2SProjectionTail s2s{kD, kS};
};

TEST_F(OfflineTransducerEncoderTest, EachItemOfABatchKeepsItsOwnPrompt) {
  const auto enc = make();
  enc->ensure_built();
  const int32_t t = 23;
  const int32_t prompts[] = {0, 2, -1, 7};  // -1 and 7 mean no prompt
  std::vector<OfflineTransducerEncoder::Request> batch;
  for (uint32_t i = 0; i < 4; ++i) {
    // 12 floats for each of 23 frames make 276 values. The seed changes with i, so results
    // returned in the wrong order would not match.
    batch.push_back({random_values(static_cast<std::size_t>(12 * t), 90 + i), prompts[i]});
  }
  // run_batch takes the requests by rvalue and may consume them; batch stays whole for the
  // reference below.
  auto copy = batch;
  const auto results = enc->run_batch(t, std::move(copy));
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Floats joint, proj;
    reference(batch[i].features, t, batch[i].prompt_index, joint, proj);
    EXPECT_EQ(results[i].frames, OfflineTransducerEncoder::expected_frames(t, config));
    EXPECT_LE(testing::scaled_error(results[i].encoder_out, joint), 1e-4f) << "item " << i;
    EXPECT_LE(testing::scaled_error(results[i].s2s_out, proj), 1e-4f) << "item " << i;
  }
  // One float short of 276, so the flat vector no longer describes 23 full frames and the request
  // has to be refused.
  EXPECT_EQ(runtime_error_of([&] { enc->run_batch(t, {{Floats(12 * t - 1), 0}}); }),
            "offline transducer feature shape mismatch");
}

TEST_F(OfflineTransducerEncoderTest, SamplesAreEncodedOnceBuiltAndNothingRunsWithoutFrames) {
  const auto enc = make();
  // Construction alone makes no session; that waits for ensure_built.
  EXPECT_EQ(enc->session(), nullptr);
  // Two threads ask for the build at once. Later checks compare against the session they leave
  // behind, so a second build during encode would show as a new pointer.
  std::thread a([&] { enc->ensure_built(); });
  std::thread b([&] { enc->ensure_built(); });
  a.join();
  b.join();
  ggml_runtime::Session* session = enc->session();
  ASSERT_NE(session, nullptr);
  // Both outputs start with stale values, which shows that an input without frames resets them
  // instead of leaving them alone.
  Floats out = {1.0f};
  int32_t frames = 3;
  enc->encode(nullptr, 0, out, frames, 1);
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(out.empty());
  // A run would have left a cached graph behind, so zero proves that the empty input stopped
  // before the session.
  EXPECT_EQ(session->cached_graphs(), 0u);

  const Floats samples = random_values(2400, 5, 0.3f);
  Floats features;
  int32_t t = 0;
  // The encoder's own front end makes the features, so the reference sees the same values and the
  // same t as the encode call that follows.
  enc->frontend()->compute(samples.data(), samples.size(), features, t, true, true);
  enc->encode(samples.data(), samples.size(), out, frames, 1);
  Floats joint, proj;
  reference(features, t, 1, joint, proj);
  EXPECT_EQ(frames, OfflineTransducerEncoder::expected_frames(t, config));
  EXPECT_LE(testing::scaled_error(out, joint), 1e-4f);
  EXPECT_EQ(enc->session(), session);
}

TEST_F(OfflineTransducerEncoderTest, ThePromptRidesOutsideTheBatchKey) {
  BatchingOptions batching;
  batching.enabled = 1;
  batching.max_batch = 4;
  // The wait of 300000 microseconds gives the second thread time to join the first one's batch.
  batching.max_wait_us = 300000;
  const auto enc = make(batching);
  const Floats samples = random_values(2400, 6, 0.3f);
  Floats single;
  int32_t frames = 0;
  batch_size_hint = 1;
  enc->encode(samples.data(), samples.size(), single, frames, 0);
  // The lone call leaves the graph for a batch of one, the baseline for the count after the two
  // threads.
  ASSERT_EQ(enc->session()->cached_graphs(), 1u);
  Floats out[2];
  int32_t n[2] = {};
  const auto one = [&](int k) {
    // Each thread sets the hint itself before it submits, announcing two callers.
    batch_size_hint = 2;
    enc->encode(samples.data(), samples.size(), out[k], n[k], k == 0 ? 0 : 2);
  };
  std::thread a(one, 0);
  std::thread b(one, 1);
  a.join();
  b.join();
  batch_size_hint = 0;
  EXPECT_EQ(enc->session()->cached_graphs(), 2u) << "two prompts of one length ran as one batch";
  // Prompt 0 must give the same output alone and beside another prompt, while prompt 2 on the same
  // samples must differ clearly. A batch that applied one prompt to both items would fail one of
  // the two checks.
  EXPECT_LE(ggml_runtime::testing::max_abs_diff(out[0], single), 1e-5f);
  EXPECT_GT(ggml_runtime::testing::max_abs_diff(out[1], single), 1e-3f);
}

TEST(OfflineTransducerFrames, HalvingFollowsTheConvolutionContext) {
  // Factor 8 halves three times: 101 gives 51, 26, 13 without causal context and 51, 26, 14 with
  // it, since 26 / 2 + 1 is 14. One frame stays one, and zero frames stay zero without causal
  // context.
  const struct {
    int32_t t, factor, causal, want;
  } cases[] = {
      {101, 8, 0, 13}, {101, 8, 1, 14}, {101, 4, 0, 26}, {100, 4, 1, 26}, {1, 8, 0, 1}, {0, 8, 0, 0},
  };
  for (const auto& c : cases) {
    FastConformerConfig config;
    config.subsampling_factor = c.factor;
    config.conv_context = c.causal;
    EXPECT_EQ(OfflineTransducerEncoder::expected_frames(c.t, config), c.want) << c.t << " " << c.factor;
  }
}

class S2SWidthTest : public testing::ModelFileTest {};

TEST_F(S2SWidthTest, TheProjectionIsCheckedAgainstTheEncoder) {
  const Floats w = random_values(8 * 6, 1);
  // The result column holds either the width as text or the expected error. Shape {8, 3, 2} has
  // the 48 elements of {8, 6} but one axis too many, and {6, 8} has the axes exchanged; one wrong
  // metadata key is enough to fail.
  const struct {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
    std::vector<std::pair<std::string, uint32_t>> keys;
    std::string result;
  } cases[] = {
      {{}, {}, "0"},
      {{{"proj.weight", {8, 6}}, {"proj.bias", {6}}}, {}, "6"},
      {{{"proj.weight", {8, 6}}, {"proj.bias", {6}}}, {{"s2s.perception.proj.in_dim", 8}, {"s2s.perception.proj.out_dim", 6}}, "6"},
      {{{"proj.bias", {6}}}, {}, "S2S perception requires both proj.weight and proj.bias"},
      {{{"proj.weight", {8, 6}}}, {}, "S2S perception requires both proj.weight and proj.bias"},
      {{{"proj.weight", {8, 3, 2}}, {"proj.bias", {6}}}, {}, "S2S proj.weight has incompatible encoder geometry"},
      {{{"proj.weight", {6, 8}}, {"proj.bias", {8}}}, {}, "S2S proj.weight has incompatible encoder geometry"},
      {{{"proj.weight", {8, 6}}, {"proj.bias", {6}}}, {{"s2s.perception.proj.in_dim", 7}}, "S2S projection metadata does not match proj.weight"},
      {{{"proj.weight", {8, 6}}, {"proj.bias", {6}}}, {{"s2s.perception.proj.out_dim", 5}}, "S2S projection metadata does not match proj.weight"},
  };
  for (const auto& c : cases) {
    GgufWriter file;
    file.set_u32("asr.encoder.d_model", 8);
    for (const auto& [name, shape] : c.tensors) {
      int64_t count = 1;
      for (const int64_t e : shape) count *= e;
      // The largest shapes hold 48 elements, exactly the size of w, so the span stays inside it. A
      // larger case needs a larger w.
      file.add_tensor(name, GGML_TYPE_F32, shape, {w.data(), static_cast<std::size_t>(count)});
    }
    for (const auto& [key, value] : c.keys) file.set_u32(key, value);
    const ggml_runtime::GGUFLoader loader(write(file).string());
    std::string got;
    const std::string error = runtime_error_of([&] { got = std::to_string(read_s2s_width(loader, 8)); });
    // runtime_error_of answers "no error" when nothing was thrown, and only then does got hold a
    // width.
    EXPECT_EQ(error == "no error" ? got : error, c.result);
  }
}

}  // namespace
}  // namespace vocet_speech::asr
