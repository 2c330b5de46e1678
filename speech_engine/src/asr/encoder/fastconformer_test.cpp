// The whole encoder against its direct reference: full context with and
// without limited context, and the streaming step chunk by chunk.
#include "asr/encoder/fastconformer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::ModuleHarness;
using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using Floats = std::vector<float>;
using testing::EncoderWeights;
using testing::scaled_error;

// Compares the encoder with a reference that computes from the same random weights. The weights
// pass through a real model file, so naming and loading are exercised together with the graph.
class FastConformerTest : public testing::ModelFileTest {
 protected:
  // The full-context encoder of `config` on random weights, ready to run.
  struct Built {
    // Kept after the file is written because the tests ask it for the expected output.
    EncoderWeights weights;
    std::unique_ptr<ModuleHarness> h;
    std::unique_ptr<FastConformerEncoder> encoder;
  };
  // The order matters: the weights go into the file, the harness opens that file, and only then
  // can the encoder be initialised from it. `type` is the type handed to the weights for storage.
  std::unique_ptr<Built> build(const FastConformerConfig& config, ggml_type type = GGML_TYPE_F32) {
    auto b = std::make_unique<Built>(Built{EncoderWeights(config, type), nullptr, nullptr});
    GgufWriter file;
    b->weights.add_to(file);
    b->h = std::make_unique<ModuleHarness>(write(file));
    b->encoder = std::make_unique<FastConformerEncoder>("encoder", config);
    b->h->init(*b->encoder);
    return b;
  }
};

// The base geometry that each test alters. The tests rely on its 12 features per frame, d_model of
// 8, two layers and a position limit of 8.
FastConformerConfig tiny() { return testing::tiny_encoder_config(); }

// Three combinations rather than a full grid, chosen so that both values of each switch occur at
// least once.
TEST_F(FastConformerTest, FullContextMatchesTheReference) {
  const struct {
    int factor;
    // One flag drives two settings, so the batch-norm-free case and the causal case are tested
    // only together.
    bool layer_norm;  // with causal convolutions
    bool bias;
    bool xscaling;
    ggml_type type;
  } cases[] = {
      {4, false, true, true, GGML_TYPE_F32},
      {8, true, false, false, GGML_TYPE_F32},
      {4, true, true, true, GGML_TYPE_F16},
  };
  for (const auto& c : cases) {
    FastConformerConfig config = tiny();
    config.subsampling_factor = c.factor;
    config.conv_norm = c.layer_norm;
    config.conv_context = c.layer_norm;
    config.use_bias = c.bias;
    config.xscaling = c.xscaling;
    const auto built = build(config, c.type);
    // Gives 19 frames for factor 4 and 35 for factor 8. Neither is a multiple of its factor, so
    // the rounding at the end of the recording is covered, and two streams cover the batch axis.
    const int64_t t = 4 * c.factor + 3, n = 2;
    const Floats x = random_values(static_cast<std::size_t>(12 * t * n), 7);
    int64_t frames = 0;
    // The empty function means no extra mask. The reference also reports the encoder frame count,
    // which the shape check below then demands of the graph.
    const Floats want = built->weights.full(x, t, n, {}, frames);
    const auto got = built->h->run(x, {12, t, 1, n});
    EXPECT_EQ(got.ne, (std::array<int64_t, 4>{8, frames, n, 1}));
    // F16 keeps 11 significant bits, a relative rounding of up to about 5e-4, which is already
    // above the bound used for F32.
    EXPECT_LE(scaled_error(got.values, want), c.type == GGML_TYPE_F32 ? 1e-4f : 2e-3f)
        << "factor " << c.factor << " layer norm " << c.layer_norm << " bias " << c.bias << " type "
        << ggml_type_name(c.type);
  }
}

// Tests both sides of the limit: exactly 5 encoder frames must still work, and 6 must be refused
// with both numbers in the message.
TEST_F(FastConformerTest, PositionTableLimitsTheFrames) {
  FastConformerConfig config = tiny();
  config.pos_emb_max_len = 5;
  const auto built = build(config);
  // 18 features give 5 encoder frames, 21 give 6.
  int64_t frames = 0;
  const Floats x = random_values(12 * 18, 8);
  EXPECT_LE(scaled_error(built->h->run(x, {12, 18, 1, 1}).values, built->weights.full(x, 18, 1, {}, frames)), 1e-4f);
  EXPECT_EQ(frames, 5);
  // The error comes out of the run and not the constructor, because the frame count is known only
  // once an input arrives.
  EXPECT_EQ(runtime_error_of([&] { built->h->run(random_values(12 * 21, 9), {12, 21, 1, 1}); }),
            "encoder.pos_enc: input has 6 encoder frames, exceeding the offline positional-encoding limit of 5");
}

// States each window a second time as a plain predicate on query and key, independent of the
// arithmetic the graph uses to build its mask.
TEST_F(FastConformerTest, LimitedContextMasksTheKeysOutsideIt) {
  const struct {
    int32_t left, right;
    bool chunked;
    // True where query q must not see key k. In the chunked case query 5 lies in chunk 2, so it
    // sees frames 0 to 5 and frame 6 is blocked.
    std::function<bool(int64_t q, int64_t k)> blocked;
  } cases[] = {
      // Frame q sees q - 2 .. q.
      {2, 0, false, [](int64_t q, int64_t k) { return q - k > 2 || k > q; }},
      // Chunks of two frames; chunk c sees chunks c - 2 .. c.
      {4, 1, true, [](int64_t q, int64_t k) { return q / 2 - k / 2 > 2 || k / 2 > q / 2; }},
      // Only a right context.
      {-1, 1, false, [](int64_t q, int64_t k) { return k - q > 1; }},
  };
  for (const auto& c : cases) {
    FastConformerConfig config = tiny();
    // The 10 encoder frames used here would exceed the base limit of 8.
    config.pos_emb_max_len = 16;
    config.offline_left_ctx = c.left;
    config.offline_right_ctx = c.right;
    config.att_context_style = c.chunked;
    const auto built = build(config);
    // Long enough for the limits to bite: in chunks of two, 10 frames make chunks 0 to 4, so
    // distances above the allowed 2 do occur.
    const int64_t t = 37;  // 10 encoder frames
    const Floats x = random_values(12 * t, 10);
    int64_t frames = 0;
    // The reference adds this value to the score of each pair, with the same -1e9 that the graph
    // uses for a blocked key.
    const Floats want = built->weights.full(
        x, t, 1, [&](int64_t q, int64_t k) { return c.blocked(q, k) ? -1e9 : 0.0; }, frames);
    EXPECT_EQ(frames, 10);
    EXPECT_LE(scaled_error(built->h->run(x, {12, t, 1, 1}).values, want), 1e-4f)
        << "left " << c.left << " right " << c.right << " chunked " << c.chunked;
  }
}

// Each case changes a fresh valid geometry, and the whole message is compared, so key, value and
// bound are all pinned. The text "no error" marks a geometry that must be accepted: an even kernel
// with causal context.
TEST_F(FastConformerTest, ImpossibleGeometriesAreRefusedByName) {
  const struct {
    std::function<void(FastConformerConfig&)> change;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.n_heads = 0; }, "FastConformer: encoder.n_heads = 0, must be at least 1"},
      {[](auto& c) { c.n_layers = 0; }, "FastConformer: encoder.n_layers = 0, must be at least 1"},
      {[](auto& c) { c.d_ff = -1; }, "FastConformer: encoder.d_ff = -1, must be at least 1"},
      {[](auto& c) { c.feat_in = 0; }, "FastConformer: encoder.feat_in = 0, must be at least 1"},
      {[](auto& c) { c.subsampling_conv_channels = 0; },
       "FastConformer: encoder.subsampling_conv_channels = 0, must be at least 1"},
      {[](auto& c) { c.pos_emb_max_len = 0; }, "FastConformer: encoder.pos_emb_max_len = 0, must be at least 1"},
      {[](auto& c) { c.subsampling_factor = 1; }, "FastConformer: encoder.subsampling_factor = 1, must be at least 2"},
      {[](auto& c) { c.d_model = 10; c.n_heads = 4; },
       "FastConformer: encoder.d_model = 10 is not a multiple of encoder.n_heads = 4"},
      {[](auto& c) { c.conv_kernel_size = 4; },
       "FastConformer: encoder.conv_kernel_size = 4 must be odd unless encoder.conv_context is causal"},
      {[](auto& c) { c.conv_kernel_size = 4; c.conv_context = 1; }, "no error"},
      {[](auto& c) { c.cache_mode = CacheMode::Streaming; c.train_left_ctx = 0; },
       "FastConformer: encoder.train_left_ctx = 0, must be at least 1"},
      {[](auto& c) { c.cache_mode = CacheMode::Streaming; c.train_left_ctx = 6; c.chunk_frames = 3; },
       "FastConformer: encoder.pos_emb_max_len = 8 is below the 9 frames of a streaming window "
       "(encoder.train_left_ctx + chunk)"},
  };
  for (const auto& c : cases) {
    FastConformerConfig config = tiny();
    c.change(config);
    // Construction alone must throw, so no model file or session is needed.
    EXPECT_EQ(runtime_error_of([&] { FastConformerEncoder("encoder", config); }), c.error);
  }
}

// The encoder as a session root: the precompute graph for the input named
// "trigger", else the streaming step.
class StreamingRoot : public ggml_runtime::Module {
 public:
  // The name "encoder" becomes the prefix of the cache tensors, which the tests look up as
  // "encoder.cache.".
  explicit StreamingRoot(const FastConformerConfig& config) : encoder("encoder", config) {}
  void create_tensors(Session& s) override { encoder.create_tensors(s); }
  void load_weights(Session& s) override { encoder.load_weights(s); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    // Both graphs share one root, and so one set of weights: what the precompute writes is what
    // the later steps read.
    if (std::strcmp(inputs.at(0).tensor->name, "trigger") == 0) {
      return encoder.build_precompute(session, graph);
    }
    return encoder.forward(session, inputs, graph);
  }
  FastConformerEncoder encoder;
};

// Drives the encoder as a stream would: start loads the weights and runs the precompute, and each
// step then advances the chosen slots by one chunk.
class StreamingStepTest : public FastConformerTest {
 protected:
  static constexpr int64_t kFeatures = 10;  // input frames giving C + 2 = 4 encoder frames

  // The window is L + C = 3 + 2 = 5 frames, within the base position limit of 8. The left context
  // is longer than one chunk, so the cache must join frames from more than one step.
  static FastConformerConfig streaming(int32_t slots) {
    FastConformerConfig c = tiny();
    c.conv_context = 1;
    c.conv_norm = 1;
    c.cache_mode = CacheMode::Streaming;
    c.train_left_ctx = 3;
    c.train_right_ctx = 1;
    c.chunk_frames = 2;
    c.state_slots = slots;
    return c;
  }

  // May be called again within a test; it then replaces the weights, harness and root and starts
  // from a zeroed arena.
  void start(const FastConformerConfig& config, const std::function<void(EncoderWeights&)>& change = {}) {
    weights = std::make_unique<EncoderWeights>(config, GGML_TYPE_F32);
    if (change) {
      // Has to come before the weights are added to the file, otherwise the encoder and the
      // reference would hold different values.
      change(*weights);
    }
    GgufWriter file;
    weights->add_to(file);
    h = std::make_unique<ModuleHarness>(write(file));
    root = std::make_unique<StreamingRoot>(config);
    h->init(*root);
    const float zero = 0.0f;
    // Only the name matters, as it selects the precompute graph; that graph does not read the
    // value.
    ggml_runtime::Session::Input trigger{"trigger", GGML_TYPE_F32, &zero, {1}};
    // No output is requested, because the useful result is the copies left in the session's
    // weights.
    h->session->run({&trigger, 1}, {});
  }

  // One step of the streams at `slots`, features and masks packed stream by stream.
  Floats step(const Floats& features, const Floats& masks, const std::vector<int32_t>& slots) {
    const auto n = static_cast<int64_t>(slots.size());
    std::vector<int32_t> ids(slots);
    // Slots 2 and 0 become 2, 0, 2, 0, read as a [2, 2] tensor with one column for the keys and
    // one for the values.
    ids.insert(ids.end(), slots.begin(), slots.end());
    const std::vector<int32_t> heads(slots.size(), 0);
    // The mask length per stream is derived from the data: 10 values for two streams give 5 keys
    // each, which is L + C.
    const int64_t keys = static_cast<int64_t>(masks.size()) / n;
    ggml_runtime::Session::Input inputs[] = {
        {"input.features", GGML_TYPE_F32, features.data(), {12, kFeatures, 1, n}},
        {"encoder.cache.attn_mask", GGML_TYPE_F32, masks.data(), {keys, n}},
        {"encoder.slot_ids", GGML_TYPE_I32, ids.data(), {n, 2}},
        {"encoder.cache.ring_heads", GGML_TYPE_I32, heads.data(), {n}},
    };
    // d_model 8 times C = 2 frames for each stream.
    Floats out(static_cast<std::size_t>(8 * 2 * n));
    ggml_runtime::Session::Output output;
    // Index 0 is y; the entries after it are the write-backs, which are not fetched.
    output.index = 0;
    output.host = out.data();
    output.host_size = out.size() * sizeof(float);
    h->session->run(inputs, {&output, 1});
    return out;
  }

  // An F32 or F16 tensor of the arena, as floats.
  Floats arena(const std::string& name) const {
    ggml_tensor* t = h->session->weights->get(name).tensor;
    Floats values(static_cast<std::size_t>(ggml_nelements(t)));
    // The bytes come back in the tensor's own type, so halves need widening before they can be
    // compared. Any other type would be read as if it were F32.
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> halves(values.size());
      ggml_backend_tensor_get(t, halves.data(), 0, ggml_nbytes(t));
      ggml_fp16_to_fp32_row(halves.data(), values.data(), ggml_nelements(t));
    } else {
      ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
    }
    return values;
  }

  // These stay null until start has run, so a test must call it before step or arena.
  std::unique_ptr<EncoderWeights> weights;
  std::unique_ptr<ModuleHarness> h;
  std::unique_ptr<StreamingRoot> root;
};

// The 3 and 2 repeat the left context and chunk length of streaming() and must change along with
// them.
Floats mask_for(int chunk) { return testing::step_mask(chunk, 3, 2); }

// One slot with one stream takes the path that uses the arena in place. The first chunk could pass
// without working caches; the later ones match only if the state was written back.
TEST_F(StreamingStepTest, OneStreamStepsMatchTheReferenceChunkByChunk) {
  start(streaming(1));
  // The reference's own per-layer state, which each weights->step call moves forward by a chunk.
  // It must therefore be called exactly once per chunk.
  auto carried = weights->fresh_stream();
  for (int chunk = 0; chunk < 3; ++chunk) {
    const Floats x = random_values(12 * kFeatures, 20 + static_cast<uint32_t>(chunk));
    const Floats want = weights->step(carried, x, kFeatures, mask_for(chunk));
    EXPECT_LE(scaled_error(step(x, mask_for(chunk), {0}), want), 1e-4f) << "chunk " << chunk;
  }
}

// Takes the path that gathers and scatters rows. The streams sit in slots 2 and 0, out of order
// and with gaps, so confusing a batch index with a slot number would show.
TEST_F(StreamingStepTest, BatchedStreamsTouchOnlyTheirOwnSlots) {
  start(streaming(4));
  auto first = weights->fresh_stream();
  auto second = weights->fresh_stream();
  for (int chunk = 0; chunk < 3; ++chunk) {
    const Floats a = random_values(12 * kFeatures, 30 + static_cast<uint32_t>(chunk));
    const Floats b = random_values(12 * kFeatures, 40 + static_cast<uint32_t>(chunk));
    Floats features = a;
    features.insert(features.end(), b.begin(), b.end());
    Floats masks = mask_for(chunk);
    // From the third chunk on the two streams get different masks, so applying one stream's mask
    // to the other would also be noticed.
    const Floats second_mask = mask_for(chunk == 0 ? 0 : 1);
    masks.insert(masks.end(), second_mask.begin(), second_mask.end());
    Floats want = weights->step(first, a, kFeatures, mask_for(chunk));
    const Floats want_b = weights->step(second, b, kFeatures, second_mask);
    // Joined in batch order, not slot order, as that is how the step returns its streams.
    want.insert(want.end(), want_b.begin(), want_b.end());
    EXPECT_LE(scaled_error(step(features, masks, {2, 0}), want), 1e-4f) << "chunk " << chunk;
  }
  for (int layer = 0; layer < 2; ++layer) {
    const Floats kv = arena(root->encoder.kv_cache_name(layer));
    const Floats conv = arena(root->encoder.conv_cache_name(layer));
    // A key or value row is d_model times L = 24 floats; a convolution row is d_model times K - 1
    // = 16.
    const std::size_t kv_row = 8 * 3, conv_row = 8 * 2;
    // No step names these slots, so they must still hold the zeros written when the weights were
    // loaded.
    for (const std::size_t slot : {1u, 3u}) {
      for (std::size_t plane = 0; plane < 2; ++plane) {
        // Each plane has four slot rows, so the values of slot 3 are row 1 * 4 + 3 = 7 and begin
        // at float 168.
        const auto row = kv.begin() + static_cast<std::ptrdiff_t>((plane * 4 + slot) * kv_row);
        EXPECT_EQ(Floats(row, row + kv_row), Floats(kv_row, 0.0f)) << "layer " << layer << " slot " << slot;
      }
      // The convolution arena has no second plane, so the slot alone gives the row.
      const auto row = conv.begin() + static_cast<std::ptrdiff_t>(slot * conv_row);
      EXPECT_EQ(Floats(row, row + conv_row), Floats(conv_row, 0.0f)) << "layer " << layer << " slot " << slot;
    }
    // Slot 2 holds the first stream's last keys.
    const auto keys = kv.begin() + static_cast<std::ptrdiff_t>(2 * kv_row);
    // The first stream was entry 0 of the batch but lives in slot 2; its keys are in plane 0,
    // starting at float 48.
    EXPECT_LE(scaled_error(Floats(keys, keys + kv_row), first[static_cast<std::size_t>(layer)].keys), 1e-4f)
        << "layer " << layer;
  }
}

TEST_F(StreamingStepTest, ThePrecomputeFillsEachLayersDepthwiseKernelChannelInnermost) {
  const FastConformerConfig config = streaming(1);
  const int64_t d = config.d_model, k = config.conv_kernel_size;
  // The kernel is held as F16 for the convolution whichever type the file gives.
  for (const ggml_type file_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(file_type));
    // Starts afresh for each file type, since the type of the transposed copy is settled when the
    // tensors are created.
    start(config, [&](EncoderWeights& w) {
      // Each layer its own kernel, so that a mixed-up layer shows.
      w.layers[1].conv.dw = random_values(w.layers[1].conv.dw.size(), 77, 0.5f);
      for (auto& layer : w.layers) {
        layer.conv.dw_type = file_type;
      }
    });
    for (int layer = 0; layer < config.n_layers; ++layer) {
      const std::string name = "encoder.cache.dw_ct." + std::to_string(layer);
      ggml_tensor* t = h->session->weights->get(name).tensor;
      // The copy follows the type in the file, even though the loaded kernel it is made from is
      // F16.
      EXPECT_EQ(t->type, file_type);
      EXPECT_EQ((std::array<int64_t, 4>{t->ne[0], t->ne[1], t->ne[2], t->ne[3]}),
                (std::array<int64_t, 4>{d, k, 1, 1}));
      // The file's [K, 1, d_model] kernel: tap j of channel c at c K + j; here at j d_model + c.
      const Floats& dw = weights->layers[static_cast<std::size_t>(layer)].conv.dw;
      Floats want(static_cast<std::size_t>(d * k));
      // With d_model = 8 and K = 3, tap 1 of channel 2 is at 2 * 3 + 1 = 7 in the file and at 1 *
      // 8 + 2 = 10 in the copy.
      for (int64_t c = 0; c < d; ++c) {
        for (int64_t j = 0; j < k; ++j) {
          // Rounded through F16 for both file types, because the copy is taken from the F16
          // kernel; an F32 copy therefore holds rounded values too.
          want[static_cast<std::size_t>(j * d + c)] =
              ggml_fp16_to_fp32(ggml_fp32_to_fp16(dw[static_cast<std::size_t>(c * k + j)]));
        }
      }
      // Exact equality is right here: the copy only moves values, and widening a half to a float
      // loses nothing.
      EXPECT_EQ(arena(name), want) << "layer " << layer;
    }
    // The streaming step's output stays what the reference gives.
    auto carried = weights->fresh_stream();
    const Floats x = random_values(12 * kFeatures, 21);
    EXPECT_LE(scaled_error(step(x, mask_for(0), {0}), weights->step(carried, x, kFeatures, mask_for(0))), 1e-4f);
  }
}

// 14 features give 5 encoder frames, and dropping 2 leaves 3 where the chunk length is 2. The
// inputs are written out by hand because step() always sends 10 features.
TEST_F(StreamingStepTest, AChunkOfAnotherLengthIsRefused) {
  start(streaming(1));
  const Floats x = random_values(12 * 14, 3);
  // The mask and ids have the shapes of a valid step, so the chunk length is the only thing left
  // to refuse.
  const Floats mask(5, 0.0f);
  const std::vector<int32_t> ids{0, 0}, heads{0};
  ggml_runtime::Session::Input inputs[] = {
      {"input.features", GGML_TYPE_F32, x.data(), {12, 14, 1, 1}},
      {"encoder.cache.attn_mask", GGML_TYPE_F32, mask.data(), {5, 1}},
      {"encoder.slot_ids", GGML_TYPE_I32, ids.data(), {1, 2}},
      {"encoder.cache.ring_heads", GGML_TYPE_I32, heads.data(), {1}},
  };
  // Larger than any output expected here; the run throws while the graph is being built, so the
  // buffer is not filled.
  Floats out(64);
  ggml_runtime::Session::Output output;
  output.index = 0;
  output.host = out.data();
  output.host_size = out.size() * sizeof(float);
  EXPECT_EQ(runtime_error_of([&] { h->session->run(inputs, {&output, 1}); }),
            "FastConformer: the streaming chunk gives 3 encoder frames after dropping 2, expected 2");
}

}  // namespace
}  // namespace vocet_speech::asr
