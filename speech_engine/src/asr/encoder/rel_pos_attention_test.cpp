// The position window and the relative-position attention against a naive
// reference that indexes positions directly as query minus key.
#include "asr/encoder/rel_pos_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::GgufWriter;
using testing::ModuleHarness;
using testing::random_values;
using testing::runtime_error_of;
using Floats = std::vector<float>;
using Weights = vocet_speech::asr::testing::AttentionWeights;
using vocet_speech::asr::testing::scaled_error;

// The encoding goes first because it appends the position rows that the attention reads as its
// second input. Both names must match the tensor names in the written file.
std::unique_ptr<SequenceModule> attention_block(const Weights& w) {
  auto block = std::make_unique<SequenceModule>("block");
  block->append(std::make_unique<RelPositionalEncoding>("enc.pos_enc", w.d_model, w.max_len));
  block->append(std::make_unique<RelPositionMultiHeadAttention>("l.self_attn", w.heads, w.d_model, w.bias));
  return block;
}

// The window alone, copied out so that it can be read back.
class WindowOf : public Module {
 public:
  WindowOf(int32_t d_model, int32_t max_len) : pe_("enc.pos_enc", d_model, max_len) {}
  void create_tensors(Session& session) override { pe_.create_tensors(session); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    // Index 0 is the unchanged input and index 1 the window.
    const ggml_bf_tensor p = pe_.forward(session, inputs, graph).at(1);
    return {{ggml_cont(graph.context_for(p.buft).first, p.tensor), p.buft}};
  }
  void load_weights(Session& session) override { pe_.load_weights(session); }

 private:
  RelPositionalEncoding pe_;
};

class RelPosAttentionTest : public vocet_speech::asr::testing::ModelFileTest {
 protected:
  // Writes the first count values as raw floats, the form the pe_bin_path fallback reads; a count
  // below the vector's size yields a truncated table.
  std::filesystem::path write_bytes(const Floats& values, std::size_t count) {
    return next("pe", ".bin", [&](const auto& path) {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                  static_cast<std::streamsize>(count * sizeof(float)));
    });
  }
};

TEST_F(RelPosAttentionTest, TheWindowHoldsTheRowsOfTheInputsPositions) {
  // Width 4 and a limit of 5 frames give a table of 9 rows.
  const Weights w(4, 2, 5, false, 1);
  GgufWriter file;
  w.add_to(file, GGML_TYPE_F32);
  ModuleHarness h(write(file));
  WindowOf window(4, 5);
  h.init(window);
  // One frame needs only the centre row, and five frames need the whole table.
  for (const int64_t t : {1, 3, 5}) {
    // The batch of 2 must not affect the window, whose last two extents stay 1.
    const auto got = h.run(Floats(static_cast<std::size_t>(4 * t * 2), 0.0f), {4, t, 2});
    EXPECT_EQ(got.ne, (std::array<int64_t, 4>{4, 2 * t - 1, 1, 1}));
    // For T 3 the window starts at row 2, value 8, and takes 5 rows, or 20 values. The rows are
    // copied and not computed, so the comparison can be exact.
    const Floats want(w.pe.begin() + (5 - t) * 4, w.pe.begin() + (5 - t) * 4 + (2 * t - 1) * 4);
    EXPECT_EQ(got.values, want) << "T " << t;
  }
  // Six frames are one more than the table serves, and the error must come while the graph is
  // built.
  EXPECT_EQ(runtime_error_of([&] { h.run(Floats(4 * 6, 0.0f), {4, 6, 1}); }),
            "enc.pos_enc: input has 6 encoder frames, exceeding the offline positional-encoding limit of 5");
}

TEST_F(RelPosAttentionTest, AttentionMatchesTheDirectReference) {
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (const bool bias : {true, false}) {
      const Weights w(8, 2, 6, bias, 7);
      GgufWriter file;
      w.add_to(file, type);
      ModuleHarness h(write(file));
      auto block = attention_block(w);
      h.init(*block);
      // T 1 leaves a single position row, T 6 uses the full table, and a batch of 2 checks that
      // the position scores are repeated for each input.
      for (const auto& [t, b] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {4, 2}, {6, 2}}) {
        const Floats x = random_values(static_cast<std::size_t>(8 * t * b), 40 + static_cast<uint32_t>(t));
        const auto got = h.run(x, {8, t, b});
        EXPECT_EQ(got.ne, (std::array<int64_t, 4>{8, t, b, 1}));
        // The reference is given the stored type, and F16 has a bound twenty times wider than F32.
        EXPECT_LE(scaled_error(got.values, w.reference(x, t, b, type)), type == GGML_TYPE_F32 ? 1e-4f : 2e-3f)
            << ggml_type_name(type) << " bias " << bias << " T " << t << " B " << b;
      }
    }
  }
}

TEST_F(RelPosAttentionTest, TheTableComesFromPeBinWhenTheFileHasNone) {
  const Weights w(8, 2, 6, true, 3);
  GgufWriter file;
  w.add_to(file, GGML_TYPE_F32, /*with_pe=*/false);
  const auto model = write(file);
  // The options hold only a pointer to these characters, so the string has to live until init has
  // read the table.
  const std::string full = write_bytes(w.pe, w.pe.size()).string();
  BackendOptions options;
  options.pe_bin_path = full.c_str();
  ModuleHarness h(model, options);
  auto block = attention_block(w);
  h.init(*block);
  // Five frames are one below the limit, so the window starts at row 1 and a table loaded out of
  // place would change the scores.
  const Floats x = random_values(8 * 5, 11);
  EXPECT_LE(scaled_error(h.run(x, {8, 5, 1}).values, w.reference(x, 5, 1, GGML_TYPE_F32)), 1e-4f);
}

TEST_F(RelPosAttentionTest, AMissingOrDamagedTableRefusesTheModel) {
  const Weights w(8, 2, 6, true, 3);
  GgufWriter without;
  w.add_to(without, GGML_TYPE_F32, /*with_pe=*/false);
  const auto model = write(without);
  // One float short: 87 of the 88 values, or 348 of the 352 bytes that the read asks for.
  const std::string short_file = write_bytes(w.pe, w.pe.size() - 1).string();
  const std::string absent = (dir_ / "absent.bin").string();

  GgufWriter wrong_shape;
  w.add_to(wrong_shape, GGML_TYPE_F32, /*with_pe=*/false);
  // Nine rows of 8 values form a proper table for a limit of 5 frames, but this module is built
  // for 6 and needs 11 rows.
  wrong_shape.add_tensor("enc.pos_enc.pe", GGML_TYPE_F32, {8, 9}, Floats(w.pe.begin(), w.pe.begin() + 72));
  GgufWriter wrong_type;
  w.add_to(wrong_type, GGML_TYPE_F32, /*with_pe=*/false);
  // The extents are right here, so only the type can cause the refusal.
  wrong_type.add_tensor("enc.pos_enc.pe", GGML_TYPE_F16, {8, 11}, w.pe);

  // An empty pe_bin counts as no path. In the last two cases the file does have a table, so its
  // mismatch is reported and pe_bin_path is not consulted.
  const struct {
    std::filesystem::path model;
    const char* pe_bin;
    std::string error;
  } cases[] = {
      {model, "", "pos_enc: no GGUF pe tensor and no pe_bin_path set"},
      {model, absent.c_str(), "open pe.bin failed"},
      {model, short_file.c_str(), "read pe.bin failed"},
      {write(wrong_shape), "", "enc.pos_enc.pe: stored as type 0 [8, 9], expected F32 [8, 11]"},
      {write(wrong_type), "", "enc.pos_enc.pe: stored as type 1 [8, 11], expected F32 [8, 11]"},
  };
  for (const auto& c : cases) {
    BackendOptions options;
    options.pe_bin_path = c.pe_bin;
    ModuleHarness h(c.model, options);
    auto block = attention_block(w);
    EXPECT_EQ(runtime_error_of([&] { h.init(*block); }), c.error);
  }
}

TEST_F(RelPosAttentionTest, StoredProjectionsThatDoNotFitTheFusedOneAreRefused) {
  const Weights w(8, 2, 6, true, 5);
  // The first 32 values fill an 8 x 4 tensor, half of the 8 x 8 that each weight part must have.
  const Floats half(w.wk.begin(), w.wk.begin() + 32);
  // Each case spoils one part and leaves the rest F32. The fused type comes from the q weight, so
  // an F16 k weight is reported as type 1 against 0, while an F16 bias gets the separate text for
  // biases.
  const struct {
    const char* tensor;
    ggml_type type;
    std::vector<int64_t> ne;
    const Floats* values;
    std::string error;
  } cases[] = {
      {"l.self_attn.linear_k.weight", GGML_TYPE_F16, {8, 8}, &w.wk,
       "fused qkv(l.self_attn): l.self_attn.linear_k.weight dtype 1 != fused dtype 0"},
      {"l.self_attn.linear_v.weight", GGML_TYPE_F32, {8, 4}, &half,
       "fused qkv(l.self_attn): l.self_attn.linear_v.weight has extents [8, 4], expected [8, 8]"},
      {"l.self_attn.linear_q.bias", GGML_TYPE_F16, {8}, &w.bq, "fused qkv(l.self_attn): l.self_attn.linear_q.bias is not f32"},
      {"l.self_attn.linear_v.bias", GGML_TYPE_F32, {4}, &w.bv,
       "fused qkv(l.self_attn): l.self_attn.linear_v.bias has extents [4], expected [8]"},
  };
  for (const auto& c : cases) {
    GgufWriter file;
    // The named tensor is left out here and added below in its spoiled form.
    w.add_to(file, GGML_TYPE_F32, true, c.tensor);
    // A bias has one extent, so its missing second one counts as 1; the {4} case thus takes just
    // the first 4 of the bias values.
    const auto count = static_cast<std::size_t>(c.ne[0] * (c.ne.size() > 1 ? c.ne[1] : 1));
    file.add_tensor(c.tensor, c.type, c.ne, std::span<const float>(c.values->data(), count));
    ModuleHarness h(write(file));
    auto block = attention_block(w);
    EXPECT_EQ(runtime_error_of([&] { h.init(*block); }), c.error);
  }
}

TEST_F(RelPosAttentionTest, HeadsMustDivideTheWidth) {
  // Zero heads, a remainder of 2, and a zero width. The last divides evenly by 2 heads, so only
  // the separate test for a positive d_model catches it.
  for (const auto& shape : std::vector<std::pair<int32_t, int32_t>>{{0, 8}, {3, 8}, {2, 0}}) {
    EXPECT_NE(runtime_error_of([&] { RelPositionMultiHeadAttention("a", shape.first, shape.second, true); }), "no error");
  }
}

}  // namespace
}  // namespace ggml_runtime
