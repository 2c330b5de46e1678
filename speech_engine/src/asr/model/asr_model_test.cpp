// Loading a speech model from its file: architectures and head types with
// their refusals, the key tables and their defaults, the front end's
// streaming defaults and the stored mel filter bank.
#include "asr/model/asr_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asr/model/ctc_model.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "runtime/ggml/logging.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using testing::GgufWriter;
using testing::TinyCtcModel;

// Log callback for ggml: user is the fixture's vector of lines, and push_back copies the text into
// a string of its own, so nothing depends on the buffer after the call returns.
void collect(ggml_log_level level, const char* text, void* user) {
  if (level != GGML_LOG_LEVEL_DEBUG) static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Writes small model files and loads them while capturing the log, so that a test can check both
// the loaded model and what was reported on the way.
class AsrModelLoadTest : public testing::ModelFileTest {
 protected:
  // The ggml log callback is global to the process and here points into this fixture, so TearDown
  // has to put the runtime's sink back before the vector is destroyed.
  void SetUp() override { ggml_log_set(collect, &lines); }
  void TearDown() override { ggml_log_set(ggml_runtime::log_sink, nullptr); }

  // Writes the tiny model's metadata and tensors, then applies extra, which comes second so that
  // it can replace a key the tiny model has already set. A null arch leaves the architecture out
  // of the file.
  std::string tiny_file(const std::function<void(GgufWriter&)>& extra = {}, const char* arch = "asr",
                        const std::string& prefix = "asr") {
    GgufWriter file;
    tiny.add_to(file, arch, prefix);
    if (extra) extra(file);
    return write(file).string();
  }
  // The returned model keeps a pointer to the fixture's backends, so it has to be destroyed before
  // the fixture is; the tests hold it in a local variable.
  std::unique_ptr<AsrModel> load(const std::string& path) { return AsrModel::load(&backends, path, {}); }
  // Matches a substring, so a caller may give a whole line with its newline or just the beginning
  // of one.
  bool logged(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  TinyCtcModel tiny;
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  std::vector<std::string> lines;
};

TEST_F(AsrModelLoadTest, RefusalsCarryTheirTexts) {
  // Makes a file edit that stores a filter bank. Dimensions are in ggml order, fastest first, so
  // {257, rows} means rows filters of 257 bins each.
  const auto fb = [](ggml_type type, int64_t rows) {
    return [type, rows](GgufWriter& f) {
      f.add_tensor("preprocessor.fb", type, {257, rows}, random_values(static_cast<std::size_t>(257 * rows), 2));
    };
  };
  // All files are written while this table is built, before the first load, so each needs a path
  // of its own. In the last row the stored weight covers 6 classes and the blank over 8 channels,
  // 7 x 8 x 4 = 224 bytes, while the edited count of 7 asks for 8 x 8 x 4 = 256.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {tiny_file([](GgufWriter& f) { f.set_string("asr.head_type", "RNNT"); }), "Unknown asr.head_type='RNNT'"},
      {tiny_file({}, "vocet"),
       "Legacy RNNT GGUF detected. Re-export via convert_model.py to produce the supported conv-weight layout + "
       "asr.* metadata namespace."},
      {tiny_file({}, "speechnet2"), "Unknown general.architecture='speechnet2'. Supported: 'asr' (preferred), 'parakeet-ctc'."},
      // A bank of another size or type must not be read as filter weights.
      {tiny_file(fb(GGML_TYPE_F32, 11)), "Mel filter bank preprocessor.fb must hold 12 x 257 float32 values"},
      {tiny_file(fb(GGML_TYPE_F16, 12)), "Mel filter bank preprocessor.fb must hold 12 x 257 float32 values"},
      // Values the encoder refuses come back as the encoder words them.
      {tiny_file([](GgufWriter& f) { f.set_u32("asr.encoder.n_heads", 3); }),
       runtime_error_of([] {
         // The expected text comes from the check itself, so a new wording there needs no change
         // here.
         FastConformerConfig c = testing::tiny_encoder_config();
         c.n_heads = 3;
         check_encoder_config(c);
       })},
      {tiny_file([](GgufWriter& f) { f.set_u32("asr.ctc.num_classes", 7); }),
       "load_weight(decoder.decoder_layers.0.weight): on-disk size 224 bytes does not match tensor size 256 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_error_of([&] { load(c.path); }), c.error);
  }
  // A path that does not exist and a file that is not GGUF give the same message, which ends in
  // the path.
  const std::string missing = (dir_ / "absent.gguf").string();
  EXPECT_EQ(runtime_error_of([&] { load(missing); }), "Failed to load GGML file: " + missing);
  const std::string text = (dir_ / "text.gguf").string();
  std::ofstream(text) << "not a model file";
  EXPECT_EQ(runtime_error_of([&] { load(text); }), "Failed to load GGML file: " + text);
}

// Without an architecture key the settings are read under "parakeet-ctc" and the model gets a
// fixed name; the general.name in the file has no effect.
TEST_F(AsrModelLoadTest, AFileWithoutArchitectureLoadsWithTheLegacyKeys) {
  auto model = load(tiny_file([](GgufWriter& f) { f.set_string("general.name", "ignored"); }, nullptr, "parakeet-ctc"));
  const auto* ctc = dynamic_cast<const CtcModel*>(model.get());
  ASSERT_NE(ctc, nullptr);
  EXPECT_EQ(model->head_kind(), 0);
  EXPECT_EQ(model->key_prefix(), "parakeet-ctc");
  EXPECT_EQ(model->model_name(), "parakeet-ctc-1.1b");
  // The class count leaves out the blank, which takes the index after the last class: classes 0 to
  // 5, blank 6, seven outputs in all.
  EXPECT_EQ(ctc->head_config().num_classes, 6);
  EXPECT_EQ(ctc->head_config().blank_id, 6);
  EXPECT_EQ(model->vocabulary(), tiny.vocabulary);
  // The architecture is empty in the summary because the file has none.
  EXPECT_TRUE(logged("[asr_model] arch= head=ctc d_model=8 n_layers=2 n_heads=2 d_ff=12 k=3 feat_in=12 sr=16000 vocab=6\n"));
  EXPECT_TRUE(logged("[asr_model] ctc classes=6\n"));
  EXPECT_FALSE(model->supports_prompts());
  EXPECT_EQ(model->prompt_id("en-US"), -1);
  // A single entry means that neither front end runs a session of its own with these settings.
  const auto sessions = model->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].first, "encoder+CTC");
}

// With cache support the defaults are a centred window, a non-periodic Hann window and masked
// invalid frames; without it all three are the opposite. The third row sets the Hann key against
// its default to show that the file's value wins.
TEST_F(AsrModelLoadTest, AnAsrFileNamesItselfAndTheStreamingFrontEndDefaultsFollowTheCacheFlag) {
  const struct {
    bool cache_supported;
    bool hann_key;
    bool center, hann, mask;
  } cases[] = {
      {false, false, false, true, false},
      {true, false, true, false, true},
      {true, true, true, true, true},  // a key that is present keeps its value
  };
  for (const auto& c : cases) {
    // Starts at a value that is no head kind, so the 0 expected below proves that the call wrote
    // it.
    int32_t head = -1;
    const AsrModelConfig config = read_model_config(tiny_file([&](GgufWriter& f) {
      f.set_string("general.name", "tiny-ctc");
      f.set_bool("asr.encoder.cache_supported", c.cache_supported);
      if (c.hann_key) f.set_bool("asr.preprocessor.hann_periodic", true);
    }), head);
    EXPECT_EQ(head, 0);
    EXPECT_EQ(config.name, "tiny-ctc");
    const PreprocessorConfig& p = config.preprocessor;
    EXPECT_EQ(p.stft_center_window, c.center) << c.cache_supported << c.hann_key;
    EXPECT_EQ(p.hann_periodic, c.hann) << c.cache_supported << c.hann_key;
    EXPECT_EQ(p.mask_invalid_frames, c.mask) << c.cache_supported << c.hann_key;
  }
  // A head type other than CTC; "tdt" stays "tdt" in the summary without durations.
  int32_t head = -1;
  // Only the configuration is read and no model is built, so a file with CTC weights can claim
  // another head here without a refusal over missing tensors.
  read_model_config(tiny_file([](GgufWriter& f) { f.set_string("asr.head_type", "tdt"); }), head);
  EXPECT_EQ(head, 2);
  EXPECT_TRUE(logged("[asr_model] arch=asr head=tdt d_model=8"));
}

TEST_F(AsrModelLoadTest, TheStoredFilterBankReplacesTheComputedOne) {
  // Has the 12 x 257 shape the front end expects, so the load accepts it and only the values tell
  // it from a computed bank.
  const std::vector<float> bank = random_values(12 * 257, 77, 0.01f);
  // Both places are tried: the bare name and the one under the model's key prefix.
  for (const std::string name : {"preprocessor.fb", "asr.preprocessor.fb"}) {
    auto model = load(tiny_file([&](GgufWriter& f) { f.add_tensor(name, GGML_TYPE_F32, {257, 12}, bank); }));
    // Exact comparison is right here: the values are stored as float32 and have to come back
    // unchanged.
    EXPECT_EQ(model->streaming_frontend().mel_basis(), bank) << name;
  }
}

// Prefix "x" has keys in the file and "y" has none, so reading the same table under both shows
// stored values next to defaults. The RNNT and TDT keys sit under "asr" whatever the model's
// prefix.
TEST_F(AsrModelLoadTest, KeyTablesAndTheirDefaults) {
  GgufWriter file;
  file.set_string("x.encoder.att_context_style", "chunked_limited");
  file.set_string("x.encoder.conv_norm", "layer_norm");
  file.set_string("x.encoder.conv_context", "causal");
  file.set_i32("x.encoder.offline_left_ctx", 64);
  file.set_bool("x.encoder.xscaling", false);
  file.set_f32("x.preprocessor.window_stride", 0.02f);
  file.set_string("x.preprocessor.normalize", "none");
  file.set_u32("asr.rnnt.joint_dim", 320);
  file.set_i32_array("asr.tdt.durations", {0, 1, 2});
  // Must not be picked up below: for prefix "asr" the class count is looked up in another section,
  // so the default of 1024 is expected in spite of this 5.
  file.set_u32("asr.decoder.num_classes", 5);
  const ggml_runtime::GGUFLoader loader(write(file).string());
  const FastConformerConfig e = load_encoder_config(loader, "x");
  EXPECT_TRUE(e.att_context_style);
  // Style names become numbers or flags: "layer_norm" and "causal" each read as 1,
  // "chunked_limited" as true.
  EXPECT_EQ(e.conv_norm, 1);
  EXPECT_EQ(e.conv_context, 1);
  EXPECT_EQ(e.offline_left_ctx, 64);
  // Not set in the file, unlike the left context above, so this is the default.
  EXPECT_EQ(e.offline_right_ctx, -1);
  EXPECT_FALSE(e.xscaling);
  EXPECT_EQ(e.d_model, 1024);
  EXPECT_EQ(e.subsampling_factor, 8);
  EXPECT_EQ(load_encoder_config(loader, "y").att_context_style, false);
  const PreprocessorConfig p = load_preprocessor_config(loader, "x");
  EXPECT_FLOAT_EQ(p.window_stride, 0.02f);
  EXPECT_FALSE(p.normalize);
  EXPECT_TRUE(load_preprocessor_config(loader, "y").normalize);
  const RnntConfig r = load_rnnt_config(loader, 8);
  // The encoder width is the argument of the call, not a key of the file.
  EXPECT_EQ(r.encoder_dim, 8);
  EXPECT_EQ(r.joint_dim, 320);
  EXPECT_EQ(r.vocab_size, 1025);
  EXPECT_EQ(r.durations, (std::vector<int32_t>{0, 1, 2}));
  // The "ctc" section belongs to prefix "asr" alone.
  EXPECT_EQ(load_ctc_head_config(loader, "asr", 8).num_classes, 1024);
  // Here the default stands because the file has no x.decoder.num_classes yet.
  EXPECT_EQ(load_ctc_head_config(loader, "x", 8).num_classes, 1024);
  // The open loader reads the file as written earlier, so the added key needs a second write and a
  // new loader to be seen.
  file.set_u32("x.decoder.num_classes", 5);
  const ggml_runtime::GGUFLoader again(write(file).string());
  EXPECT_EQ(load_ctc_head_config(again, "x", 8).num_classes, 5);
}

}  // namespace
}  // namespace vocet_speech::asr
