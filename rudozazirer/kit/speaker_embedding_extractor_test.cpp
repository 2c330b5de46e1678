/*
 * Runs the extractor on small fixture models whose answers can be predicted from the features they
 * receive. The expected embedding repeats the mean of each feature bin, so comparing it with means
 * taken from a separately configured Fbank shows which settings, scaling, normalisation and
 * padding reached the model. The nemo fixture also reports the length it was given in its last
 * value. The remaining tests cover refused metadata and the rules for feeding a stream.
 */
#include "kit/speaker_embedding_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "testing/fixtures.h"

namespace rudozazirer::kit {
namespace {

using rudozazirer::testing::Metadata;
using rudozazirer::testing::nemo_model;
using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::wespeaker_model;

// Two steady sines at 16 kHz with a peak of at most 0.4, so the input is the same in every run and
// stays within full scale.
std::vector<float> voice(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return s;
}

// Holds the scratch directory the model files are written to, along with the steps shared by the
// tests.
class SpeakerEmbeddingExtractorTest : public ::testing::Test {
 protected:
  SpeakerEmbeddingExtractor load(const std::string& model_bytes) {
    // The 1 is the thread count; debug and provider keep their defaults.
    return SpeakerEmbeddingExtractor({dir_.write("model.onnx", model_bytes), 1});
  }

  // Feeds all samples in one call and checks readiness on both sides of input_finished, so callers
  // must pass enough samples for at least one frame.
  static std::vector<float> embed(const SpeakerEmbeddingExtractor& extractor, const std::vector<float>& samples) {
    auto stream = extractor.create_stream();
    stream->accept_waveform(16000, samples.data(), samples.size());
    EXPECT_FALSE(extractor.is_ready(*stream)) << "not before the input is finished";
    stream->input_finished();
    EXPECT_TRUE(extractor.is_ready(*stream));
    return extractor.compute(*stream);
  }

  // Mean of each bin over `frames` frames (padding frames count as zeros).
  static std::vector<double> bin_means(const std::vector<float>& features, std::size_t bins, std::size_t frames) {
    std::vector<double> mean(bins, 0.0);
    // Features lie frame after frame, so the remainder by the bin count gives the bin. Passing
    // more frames than the features hold adds the padding to the mean: 8 real frames divided by 16
    // halve it.
    for (std::size_t i = 0; i < features.size(); ++i) mean[i % bins] += features[i];
    for (double& m : mean) m /= static_cast<double>(frames);
    return mean;
  }

  ScratchDir dir_;
};

TEST_F(SpeakerEmbeddingExtractorTest, WeSpeakerModelsGetCentredKaldiFeatures) {
  const std::vector<float> samples = voice(16000);
  for (const char* normalize_samples : {"0", "1"}) {
    const SpeakerEmbeddingExtractor extractor = load(wespeaker_model(192, {{"normalize_samples", normalize_samples}}));
    EXPECT_EQ(extractor.dim(), 192);
    FbankOptions options;
    // This mirrors the extractor's choice: "0" asks for samples scaled to the 16-bit range, "1"
    // for samples as they are.
    options.input_scale = normalize_samples == std::string("1") ? 1.0f : 32768.0f;
    const std::vector<float> features = Fbank(options).compute(samples.data(), samples.size());
    // One second gives 100 centred frames, one for each 160 samples.
    const std::vector<double> mean = bin_means(features, 80, 100);
    const std::vector<float> embedding = embed(extractor, samples);
    ASSERT_EQ(embedding.size(), 192u);
    // The 192 values go round the 80 bins, so value 80 is bin 0 again.
    for (std::size_t j = 0; j < 192; ++j) EXPECT_NEAR(embedding[j], mean[j % 80], 1e-4) << j;
  }
}

TEST_F(SpeakerEmbeddingExtractorTest, GlobalMeanNormalisationCentresEveryBin) {
  const SpeakerEmbeddingExtractor extractor =
      load(wespeaker_model(192, {{"framework", "3d-speaker"}, {"feature_normalize_type", "global-mean"}}));
  // Once the mean over the frames is subtracted from each bin, the averages the model answers must
  // vanish. Without that step they would be the bins' own means.
  for (float v : embed(extractor, voice(8000))) EXPECT_NEAR(v, 0.0f, 1e-4);
}

TEST_F(SpeakerEmbeddingExtractorTest, NemoModelsGetTheirOwnFramesPaddedToSixteenAndTheirLength) {
  const std::vector<float> samples = voice(1600);  // 8 whole frames, padded to 16
  // An empty window type is expected to behave like "povey", the extractor's fallback.
  for (const char* window : {"hann", ""}) {
    const SpeakerEmbeddingExtractor extractor = load(nemo_model(192, 80, {{"window_type", window}}));
    FbankOptions options;
    options.window_type = *window ? window : "povey";
    options.remove_dc_offset = false;
    options.snip_edges = true;
    options.librosa_mel = true;
    options.low_freq = 0;
    options.high_freq = 0;
    options.input_scale = 1;
    const std::vector<float> features = Fbank(options).compute(samples.data(), samples.size());
    ASSERT_EQ(features.size(), 8u * 80u);
    // The model averages over the padded 16 frames, not the 8 real ones, so the expected mean must
    // divide by 16 as well.
    const std::vector<double> mean = bin_means(features, 80, 16);
    const std::vector<float> embedding = embed(extractor, samples);
    ASSERT_EQ(embedding.size(), 192u);
    // The last value is left out because it carries the length.
    for (std::size_t j = 0; j < 191; ++j) EXPECT_NEAR(embedding[j], mean[j % 80], 1e-4) << window << " " << j;
    EXPECT_EQ(embedding[191], 8.0f) << "the length input is the count of real frames";
  }
}

TEST_F(SpeakerEmbeddingExtractorTest, NemoPerFeatureNormalisationUsesTheRealFramesOnly) {
  // 64 bins here instead of 80 show that the feature size follows the model's metadata.
  const SpeakerEmbeddingExtractor extractor = load(nemo_model(192, 64, {{"feature_normalize_type", "per_feature"}}));
  const std::vector<float> embedding = embed(extractor, voice(4000));  // 23 frames, padded to 32
  // Normalised frames sum to zero per bin, and the padding adds zeros.
  for (std::size_t j = 0; j < 191; ++j) EXPECT_NEAR(embedding[j], 0.0f, 1e-5) << j;
  // The length stays at the real 23 frames, not the padded 32.
  EXPECT_EQ(embedding[191], 23.0f);
}

TEST_F(SpeakerEmbeddingExtractorTest, RefusesModelsItCannotFeed) {
  // Each entry sets one key to a value the wespeaker branch or the checks before it must refuse.
  // "per_feature" is a valid name, but for nemo models.
  const Metadata cases[] = {
      {{"framework", "pyannote"}},
      {{"framework", ""}},
      {{"output_dim", ""}},
      {{"output_dim", "19x"}},
      {{"sample_rate", "8000"}},
      {{"normalize_samples", ""}},
      {{"normalize_samples", "2"}},
      {{"feature_normalize_type", "per_feature"}},
  };
  for (const Metadata& metadata : cases) {
    EXPECT_ANY_THROW(load(wespeaker_model(192, metadata))) << metadata.begin()->first << "=" << metadata.begin()->second;
  }
  EXPECT_ANY_THROW(load(nemo_model(192, 80, {{"feat_dim", ""}})));
  // The constructor hands the window name on without checking it, so this refusal has to come from
  // the feature extraction.
  EXPECT_ANY_THROW(load(nemo_model(192, 80, {{"window_type", "triangle"}})));
  EXPECT_ANY_THROW(load(nemo_model(192, 80, {{"feature_normalize_type", "global-mean"}})));
  // The framework name must fit the graph as well: a nemo graph has two inputs where wespeaker
  // takes exactly one, and the next case is the reverse.
  EXPECT_ANY_THROW(load(nemo_model(192, 80, {{"framework", "wespeaker"}, {"normalize_samples", "0"}})));
  EXPECT_ANY_THROW(load(wespeaker_model(192, {{"framework", "nemo"}})));
  // The last two cases fail while loading, before any metadata is read.
  EXPECT_ANY_THROW(load("not a model"));
  EXPECT_ANY_THROW(SpeakerEmbeddingExtractor({(dir_.path() / "missing.onnx").string(), 1}));
}

TEST_F(SpeakerEmbeddingExtractorTest, StreamsTakeTheModelsSampleRateOnly) {
  const SpeakerEmbeddingExtractor extractor = load(wespeaker_model());
  auto stream = extractor.create_stream();
  const std::vector<float> samples = voice(100);
  // The refused samples are not appended, so the stream is still empty when it is marked finished.
  EXPECT_THROW(stream->accept_waveform(8000, samples.data(), samples.size()), std::invalid_argument);
  stream->input_finished();
  EXPECT_FALSE(extractor.is_ready(*stream)) << "no frame yet";
  // compute repeats the readiness check itself, so skipping is_ready still ends in an exception.
  EXPECT_ANY_THROW(extractor.compute(*stream));
}

}  // namespace
}  // namespace rudozazirer::kit
