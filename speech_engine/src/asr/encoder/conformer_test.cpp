// The conformer blocks against naive references on random weights.
#include "asr/encoder/conformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Module;
using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::ModuleHarness;
using ggml_runtime::testing::random_values;
using Floats = std::vector<float>;
using testing::ConvWeights;
using testing::linear_ref;
using testing::scaled_error;
using testing::silu;

using ConformerTest = testing::ModelFileTest;

// Applies pad_left to its input.
class Padded : public Module {
 public:
  // Wraps the free function as a module so that the harness can run it. It has no weights, so
  // creating and loading do nothing.
  explicit Padded(std::array<std::pair<int, int>, 4> pads) : pads_(pads) {}
  void create_tensors(Session&) override {}
  TensorBag forward(Session&, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor x = inputs.at(0);
    return {{pad_left(graph.context_for(x.buft).first, x.tensor, pads_), x.buft}};
  }
  void load_weights(Session&) override {}

 private:
  std::array<std::pair<int, int>, 4> pads_;
};

TEST_F(ConformerTest, PadLeftPutsZerosOnBothSidesOfEachAxis) {
  const Floats x = random_values(4 * 3 * 2, 1);
  ModuleHarness h;
  // The pads cover zeros on both sides, in front only, behind only, and none, so rolled and
  // unrolled axes are checked together.
  Padded pad({{{2, 1}, {1, 0}, {0, 2}, {0, 0}}});
  h.init(pad);
  const auto got = h.run(x, {4, 3, 2});
  // The sizes are 4 + 2 + 1, 3 + 1 + 0 and 2 + 0 + 2.
  ASSERT_EQ(got.ne, (std::array<int64_t, 4>{7, 4, 4, 1}));
  Floats want(7 * 4 * 4, 0.0f);
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t i = 0; i < 4; ++i) {
        // Values move by the front pads only: 2 along the row, 1 row down, no channel. For c = 1,
        // r = 0, i = 0, x[12] lands at (4 + 1) · 7 + 2 = 37.
        want[(c * 4 + r + 1) * 7 + i + 2] = x[(c * 3 + r) * 4 + i];
      }
    }
  }
  // Padding copies values without arithmetic, so exact equality is expected.
  EXPECT_EQ(got.values, want);
}

TEST_F(ConformerTest, FeedForwardMatchesItsReference) {
  // The three sizes differ, so a swapped axis cannot pass unnoticed.
  const int64_t d = 6, ff = 10, t = 5;
  const Floats w1 = random_values(d * ff, 2), b1 = random_values(ff, 3);
  const Floats w2 = random_values(ff * d, 4), b2 = random_values(d, 5);
  const Floats x = random_values(d * t * 2, 6);
  for (const bool bias : {true, false}) {
    // Each pass writes its own file, and the pass without bias leaves the bias tensors out, so the
    // block must not ask for them.
    GgufWriter file;
    file.add_tensor("ff.linear1.weight", GGML_TYPE_F32, {d, ff}, w1);
    file.add_tensor("ff.linear2.weight", GGML_TYPE_F32, {ff, d}, w2);
    if (bias) {
      file.add_tensor("ff.linear1.bias", GGML_TYPE_F32, {ff}, b1);
      file.add_tensor("ff.linear2.bias", GGML_TYPE_F32, {d}, b2);
    }
    ModuleHarness h(write(file));
    ConformerFF block("ff", d, ff, bias);
    h.init(block);
    Floats hidden = linear_ref(w1, bias ? &b1 : nullptr, x, d, ff);
    std::transform(hidden.begin(), hidden.end(), hidden.begin(), silu);
    EXPECT_LE(scaled_error(h.run(x, {d, t, 2}).values, linear_ref(w2, bias ? &b2 : nullptr, hidden, ff, d)), 1e-4f)
        << "bias " << bias;
  }
}

TEST_F(ConformerTest, ConvolutionBlockMatchesItsReferenceInEveryForm) {
  for (const bool layer_norm : {false, true}) {
    for (const bool causal : {false, true}) {
      for (const bool bias : {true, false}) {
        // Width 6 and kernel 5 must match the block built below, and the name prefix "c" must
        // match the one used by the weights.
        const ConvWeights w(6, 5, bias, layer_norm, causal);
        GgufWriter file;
        w.add_to(file);
        ModuleHarness h(write(file));
        ConformerConv block("c", 6, 5, bias, layer_norm, causal);
        h.init(block);
        // Seven frames in two streams: longer than the kernel, so there are outputs whose window
        // lies wholly inside the input as well as ones that reach the padding.
        const Floats x = random_values(6 * 7 * 2, 30);
        EXPECT_LE(scaled_error(h.run(x, {6, 7, 2}).values, w.reference(x, 7, 2)), 2e-3f)
            << "layer norm " << layer_norm << " causal " << causal << " bias " << bias;
      }
    }
  }
}

// Runs the causal block over the input in two halves, carrying the state
// from the first into the second; returns both outputs joined, then the state.
class TwoChunks : public Module {
 public:
  // The block is always causal here, because a carried state is joined in front only in that form.
  explicit TwoChunks(bool layer_norm) : conv_("c", 6, 5, true, layer_norm, 1) {}
  void create_tensors(Session& s) override { conv_.create_tensors(s); }
  void load_weights(Session& s) override { conv_.load_weights(s); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor in = inputs.at(0);
    ggml_context* ctx = graph.context_for(in.buft).first;
    ggml_tensor* x = in.tensor;
    // Both parts have this length, so the number of frames must be even for the whole input to be
    // covered.
    const int64_t half = x->ne[1] / 2;
    auto part = [&](int64_t from) {
      // The view starts at a byte offset of whole frames. ggml_cont makes the part a tensor of its
      // own, laid out without gaps.
      return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], x->nb[1], x->nb[2],
                                         static_cast<std::size_t>(from) * x->nb[1]));
    };
    ggml_tensor* state = nullptr;
    // The first part has no past and starts from zeros. With kernel 5 and 4 frames per part, the
    // state it leaves is exactly its own 4 GLU frames, and none of the zeros.
    ggml_tensor* first = conv_.forward_cached(session, {{part(0), in.buft}}, graph, nullptr, &state).at(0).tensor;
    ggml_tensor* last_state = nullptr;
    ggml_tensor* second =
        conv_.forward_cached(session, {{part(half), in.buft}}, graph, state, &last_state).at(0).tensor;
    // Axis 1 is time in [d_model, T, B], so the joined result has the shape of a single run over
    // the full input.
    return {{ggml_concat(ctx, first, second, 1), in.buft}};
  }

 private:
  ConformerConv conv_;
};

TEST_F(ConformerTest, CarriedConvolutionStateContinuesTheSequence) {
  for (const bool layer_norm : {false, true}) {
    const ConvWeights w(6, 5, true, layer_norm, true);
    GgufWriter file;
    w.add_to(file);
    ModuleHarness h(write(file));
    TwoChunks block(layer_norm);
    h.init(block);
    const Floats x = random_values(6 * 8 * 1, 31);
    // The reference sees all 8 frames at once. A wrong or lost state would show in frames 4 to 7,
    // whose windows reach back into the first part.
    EXPECT_LE(scaled_error(h.run(x, {6, 8, 1}).values, w.reference(x, 8, 1)), 2e-3f) << "layer norm " << layer_norm;
  }
}

TEST_F(ConformerTest, LayerMatchesTheCompositionOfItsBlocks) {
  const int64_t d = 8, ff = 12, t = 5, b = 2;
  for (const bool layer_norm : {false, true}) {
    for (const bool bias : {true, false}) {
      FastConformerConfig config;
      config.d_model = d;
      config.n_heads = 2;
      config.d_ff = ff;
      config.conv_kernel_size = 5;
      config.use_bias = bias;
      config.conv_norm = layer_norm;
      config.conv_context = layer_norm;  // causal with layer norm, symmetric with batch norm
      const testing::LayerWeights weights("l", d, 2, ff, 5, bias, layer_norm, layer_norm, 6, 60);
      GgufWriter file;
      weights.add_to(file, GGML_TYPE_F32);
      // The table has 2 · 6 - 1 = 11 columns, one for each relative offset from -5 to 5, to go
      // with the length 6 given to the encoding below. The 5 frames of the input fit within it.
      file.add_tensor("enc.pos_enc.pe", GGML_TYPE_F32, {d, 11}, weights.attention.pe);
      ModuleHarness h(write(file));
      ggml_runtime::SequenceModule block("block");
      // The encoding must run before the layer, which reads the position table from index 1 of its
      // bag.
      block.append(std::make_unique<ggml_runtime::RelPositionalEncoding>("enc.pos_enc", d, 6));
      block.append(std::make_unique<ConformerLayer>("l", config));
      h.init(block);
      const Floats x = random_values(d * t * b, 99);
      Floats want;
      // The reference handles one stream at a time, so the expected values are built per stream
      // and joined. Any mixing between streams in the batched run would then show as an error.
      for (int64_t s = 0; s < b; ++s) {
        const Floats y = weights.reference(testing::stream(x, s, d * t), t, GGML_TYPE_F32, {});
        want.insert(want.end(), y.begin(), y.end());
      }
      EXPECT_LE(scaled_error(h.run(x, {d, t, b}).values, want), 2e-3f) << "layer norm " << layer_norm << " bias " << bias;
    }
  }
}

TEST_F(ConformerTest, SubsamplingWidthFollowsTheStagesAndTheirPadding) {
  FastConformerConfig config;
  config.feat_in = 80;
  config.subsampling_factor = 8;
  // Three symmetric stages halve the width exactly: 80, 40, 20, 10.
  EXPECT_EQ(SubSampling("p", config).out_width(), 10);
  config.conv_context = 1;
  // Causal padding adds one column at each even width: 80, 41, 21, 11.
  EXPECT_EQ(SubSampling("p", config).out_width(), 11);
  config.subsampling_factor = 4;
  // The configuration is still causal, so two stages stop at 21.
  EXPECT_EQ(SubSampling("p", config).out_width(), 21);
}

TEST_F(ConformerTest, SubsamplingMatchesItsReference) {
  for (const int factor : {4, 8}) {
    for (const int causal : {0, 1}) {
      FastConformerConfig config;
      // Twelve features become 6, 3, 2 with symmetric padding and 7, 4, 3 with causal padding, so
      // the two forms need output projections of different sizes.
      config.feat_in = 12;
      config.d_model = 8;
      config.subsampling_factor = factor;
      config.subsampling_conv_channels = 3;
      config.conv_context = causal;
      // An odd frame count gives the same lengths in both forms: 17, 9, 5, and 3 after a third
      // stage.
      const int64_t t = 17, n = 2;
      SubSampling block("p", config);
      // The block is built first because its width sets the size of the projection weights written
      // to the file.
      const testing::SubsamplingWeights weights(12, 3, 8, factor, causal != 0, block.out_width());
      GgufWriter file;
      weights.add_to(file);
      ModuleHarness h(write(file));
      h.init(block);
      const Floats x = random_values(12 * t * n, 99);
      int64_t frames = 0;
      // The reference also sets frames, so it must run before the shape check that uses it.
      const Floats want = weights.reference(x, t, n, frames);
      const auto got = h.run(x, {12, t, 1, n});
      EXPECT_EQ(got.ne, (std::array<int64_t, 4>{8, frames, n, 1}));
      EXPECT_LE(scaled_error(got.values, want), 1e-4f) << "factor " << factor << " causal " << causal;
    }
  }
}

}  // namespace
}  // namespace vocet_speech::asr
