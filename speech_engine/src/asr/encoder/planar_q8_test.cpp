// Planar Q8_0 files: refused on this CPU engine with their texts, while
// block-layout Q8_0 weights load and compute as usual.
#include "asr/encoder/planar_q8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/rel_pos_attention.h"
#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::Session;
using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::ModuleHarness;
using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using Floats = std::vector<float>;
using testing::scaled_error;

using PlanarQ8Test = testing::ModelFileTest;

// A harness whose session loads through the speech models' hook.
struct HookedHarness : ModuleHarness {
  using ModuleHarness::ModuleHarness;
  // Takes the place of the harness's own init, because the hook has to be set before
  // Session::init, which loads the weights and so is where the hook's error comes out.
  void init_hooked(ggml_runtime::Module& module) {
    session = std::make_unique<Session>(&backends, &module, loader.get());
    session->set_load_hook(planar_q8_load_hook);
    session->init();
  }
};

TEST_F(PlanarQ8Test, OnlyPlanarEncoderWeightsNeedACudaBuffer) {
  // Rows of 32 values fill exactly one Q8_0 block each, since the type stores whole blocks of 32.
  const Floats w = random_values(32 * 4, 1), x = random_values(32 * 3, 2);
  // The first case meets every condition of the hook and is refused on the CPU. Each of the others
  // breaks one condition, the layout key or the encoder. prefix, and must load normally.
  const struct {
    const char* layout;
    const char* prefix;
    std::string error;
  } cases[] = {
      {"tensor_planar_v1", "encoder.layers.0.feed_forward1.linear1",
       "load_weight(encoder.layers.0.feed_forward1.linear1.weight): tensor_planar_v1 Q8 weights require a CUDA "
       "buffer"},
      {"", "encoder.layers.0.feed_forward1.linear1", "no error"},
      {"tensor_planar_v1", "decoder.prediction.linear", "no error"},
  };
  for (const auto& c : cases) {
    GgufWriter file;
    // An empty layout leaves the key out of the file, which tests the fallback of get_string
    // rather than a stored empty string.
    if (*c.layout != '\0') {
      file.set_string("asr.encoder.q8_layout", c.layout);
    }
    testing::add_weight(file, std::string(c.prefix) + ".weight", GGML_TYPE_Q8_0, {32, 4}, w);
    HookedHarness h(write(file));
    ggml_runtime::Linear linear(c.prefix, 32, 4, false);
    EXPECT_EQ(runtime_error_of([&] { h.init_hooked(linear); }), c.error) << c.prefix;
    if (c.error == "no error") {
      // Weights the hook passes over keep the block layout, so a set flag would announce the wrong
      // layout to the backend.
      EXPECT_EQ(h.session->weights->get(std::string(c.prefix) + ".weight").tensor->flags & kPlanarQ8Flag, 0);
      const Floats want = testing::linear_ref(testing::as_stored(GGML_TYPE_Q8_0, w), nullptr, x, 32, 4);
      EXPECT_LE(scaled_error(h.run(x, {32, 3}).values, want), 2e-2f);
    }
  }
}

TEST_F(PlanarQ8Test, TheFusedProjectionFollowsItsOwnLayoutKey) {
  // Width 32 keeps each row of the Q8_0 projections at one whole block, and two heads get 16
  // values each.
  testing::AttentionWeights w(32, 2, 6, true, 3);
  w.prefix = "encoder.layers.0";
  // With the planar key set in each file, a missing qkv key means planar and fails, block_q8_0
  // opts the fused weight out, and F16 shows that the layout keys only matter for Q8_0.
  const struct {
    ggml_type type;
    const char* qkv_layout;
    std::string error;
  } cases[] = {
      {GGML_TYPE_Q8_0, "", "fused qkv(encoder.layers.0.self_attn): tensor_planar_v1 Q8 weights require CUDA"},
      {GGML_TYPE_Q8_0, "block_q8_0", "no error"},
      {GGML_TYPE_F16, "", "no error"},
  };
  for (const auto& c : cases) {
    GgufWriter file;
    file.set_string("asr.encoder.q8_layout", "tensor_planar_v1");
    if (*c.qkv_layout != '\0') {
      file.set_string("asr.encoder.qkv_q8_layout", c.qkv_layout);
    }
    w.add_to(file, c.type);
    // No load hook is needed here: the attention fills the fused weight in its own load_weights,
    // which makes the planar check itself and throws its own text.
    ModuleHarness h(write(file));
    ggml_runtime::SequenceModule block("block");
    block.append(std::make_unique<ggml_runtime::RelPositionalEncoding>("enc.pos_enc", 32, 6));
    block.append(std::make_unique<ggml_runtime::RelPositionMultiHeadAttention>("encoder.layers.0.self_attn", 2, 32, true));
    EXPECT_EQ(runtime_error_of([&] { h.init(block); }), c.error) << ggml_type_name(c.type);
    if (c.error == "no error") {
      EXPECT_EQ(h.session->weights->get("encoder.layers.0.self_attn.linear_qkv.weight").tensor->flags & kPlanarQ8Flag,
                0);
      // Four frames stay below the limit of 6, so the attention works with 7 of the table's 11
      // rows.
      const Floats x = random_values(32 * 4, 4);
      EXPECT_LE(scaled_error(h.run(x, {32, 4, 1}).values, w.reference(x, 4, 1, c.type)), 3e-2f)
          << ggml_type_name(c.type);
    }
  }
}

}  // namespace
}  // namespace vocet_speech::asr
