#include "voice_embedding/voice_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "kit/speaker_embedding_extractor.h"
#include "testing/fixtures.h"

namespace rudozazirer::voice {
namespace {

using rudozazirer::testing::nemo_model;
using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::wespeaker_model;

struct Destroy {
  void operator()(quadrel_voice_embedding* h) const { destroy(h); }
};
using Handle = std::unique_ptr<quadrel_voice_embedding, Destroy>;

std::vector<float> tone(double hz, std::size_t n, double amplitude = 0.4) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return s;
}

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> s = tone(180, n, 0.3);
  const std::vector<float> formant = tone(2300, n, 0.05);
  for (std::size_t i = 0; i < n; ++i) s[i] += formant[i];
  return s;
}

class VoiceEmbeddingTest : public ::testing::Test {
 protected:
  Handle open(const std::string& bytes, std::uint32_t threads = 1) {
    return Handle(create(dir_.write("model.onnx", bytes).c_str(), threads));
  }
  ScratchDir dir_;
};

TEST_F(VoiceEmbeddingTest, CreateRefusesWhatCannotGiveFingerprints) {
  EXPECT_EQ(create(nullptr, 1), nullptr);
  EXPECT_EQ(create("", 1), nullptr);
  EXPECT_EQ(create((dir_.path() / "missing.onnx").c_str(), 1), nullptr);
  EXPECT_EQ(open(wespeaker_model(), 0), nullptr);
  EXPECT_EQ(open(wespeaker_model(), 3), nullptr);
  EXPECT_EQ(open("this is not a model"), nullptr);
  EXPECT_EQ(open(wespeaker_model(128)), nullptr) << "128 values are not a fingerprint";
  EXPECT_EQ(open(wespeaker_model(192, {{"framework", "speechbrain"}})), nullptr);
  EXPECT_NE(open(wespeaker_model(), 1), nullptr);
  EXPECT_NE(open(wespeaker_model(), 2), nullptr);
  EXPECT_NE(open(nemo_model()), nullptr);
  destroy(nullptr);
}

TEST_F(VoiceEmbeddingTest, BadInputAnswersZeroAndLeavesOutUntouched) {
  Handle handle = open(wespeaker_model());
  Handle centred = open(wespeaker_model(192, {{"feature_normalize_type", "global-mean"}}));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(centred, nullptr);
  std::vector<float> samples = speech_like(128001);
  std::vector<float> with_nan = speech_like(16000), with_inf = speech_like(16000);
  with_nan[777] = std::numeric_limits<float>::quiet_NaN();
  with_inf[15999] = -std::numeric_limits<float>::infinity();
  const std::vector<float> silence(16000, 0.0f);
  struct Case {
    const char* what;
    quadrel_voice_embedding* handle;
    const float* samples;
    std::int32_t count;
    bool out;
  } cases[] = {
      {"1599 samples", handle.get(), samples.data(), 1599, true},
      {"128001 samples", handle.get(), samples.data(), 128001, true},
      {"-1 samples", handle.get(), samples.data(), -1, true},
      {"0 samples", handle.get(), samples.data(), 0, true},
      {"a NaN", handle.get(), with_nan.data(), 16000, true},
      {"an infinity", handle.get(), with_inf.data(), 16000, true},
      {"silence with an all-zero embedding", centred.get(), silence.data(), 16000, true},
      {"no handle", nullptr, samples.data(), 16000, true},
      {"no samples", handle.get(), nullptr, 16000, true},
      {"no out", handle.get(), samples.data(), 16000, false},
  };
  for (const Case& c : cases) {
    std::vector<float> out(192, 42.0f);
    EXPECT_EQ(compute(c.handle, c.samples, c.count, c.out ? out.data() : nullptr), 0) << c.what;
    EXPECT_EQ(out, std::vector<float>(192, 42.0f)) << c.what;
  }
}

TEST_F(VoiceEmbeddingTest, FingerprintsAreTheModelsEmbeddingAtUnitLength) {
  const std::string model = wespeaker_model();
  Handle handle = open(model);
  ASSERT_NE(handle, nullptr);
  const kit::SpeakerEmbeddingExtractor extractor({dir_.write("same.onnx", model), 1});
  for (std::size_t n : {std::size_t{1600}, std::size_t{128000}}) {
    const std::vector<float> samples = speech_like(n);
    std::vector<float> out(192);
    ASSERT_EQ(compute(handle.get(), samples.data(), static_cast<std::int32_t>(n), out.data()), 192) << n;

    auto stream = extractor.create_stream();
    stream->accept_waveform(16000, samples.data(), n);
    stream->input_finished();
    const std::vector<float> raw = extractor.compute(*stream);
    double sum = 0.0, length = 0.0;
    for (float v : raw) sum += static_cast<double>(v) * v;
    for (std::size_t i = 0; i < 192; ++i) {
      EXPECT_EQ(out[i], static_cast<float>(raw[i] / std::sqrt(sum))) << i;
      length += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_NEAR(length, 1.0, 1e-6);
  }
}

TEST_F(VoiceEmbeddingTest, DifferentVoicesGiveDifferentFingerprints) {
  for (const std::string& model : {wespeaker_model(), nemo_model(192, 80, {{"feature_normalize_type", ""}})}) {
    Handle handle = open(model);
    ASSERT_NE(handle, nullptr);
    std::vector<float> low(192), high(192), low_again(192);
    const std::vector<float> a = tone(300, 16000), b = tone(5500, 16000);
    ASSERT_EQ(compute(handle.get(), a.data(), 16000, low.data()), 192);
    ASSERT_EQ(compute(handle.get(), b.data(), 16000, high.data()), 192);
    ASSERT_EQ(compute(handle.get(), a.data(), 16000, low_again.data()), 192);
    EXPECT_EQ(low, low_again);
    double cosine = 0.0;
    for (std::size_t i = 0; i < 192; ++i) cosine += static_cast<double>(low[i]) * high[i];
    EXPECT_LT(cosine, 0.999);
    EXPECT_NE(low, high);
  }
}

}  // namespace
}  // namespace rudozazirer::voice
