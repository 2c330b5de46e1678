// The clustering diarization path against its floor, on 10 minutes of two
// voices taking 30-second turns (a quiet and a loud tone) and random-weight
// models made here:
// - segmentation: 10-second windows (160000 samples) of 589 frames, a
//   strided convolution 1 -> 64 (kernel 1240, stride 270) and per-frame
//   layers 64 -> 512 -> 512 -> 512 -> 7 (about 0.63 million weights),
//   whose answer is multiplied by 0 and added to classes that follow each
//   frame's loudness, so that the voices are found whatever the weights;
// - speaker embedding: per-frame layers 80 -> 512 -> 512 -> 512, mean over
//   time, 512 -> 192.
// The floor: the same windows through a bare session run each, the frames'
// classes, and for every window speaker heard alone in 10 frames or more
// the fbank of its samples and a bare run of the embedding model.
// BM_Clustering is the clustering step alone (distances, single linkage,
// silhouettes) for as many embeddings as the path finds (762; with random
// weights every embedding falls into one cluster).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/diarization_jobs.h"
#include "kit/fbank.h"
#include "kit/onnx_session.h"
#include "kit/rudozazirer_rules.h"
#include "kit/testing/two_voices.h"
#include "onnxruntime_cxx_api.h"
#include "testing/fixtures.h"
#include "testing/onnx_writer.h"

namespace {

using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;
using rudozazirer::testing::random_weights;
namespace kit = rudozazirer::kit;
namespace two = rudozazirer::kit::testing;

// The frame count follows from the other three: (160000 - 1240) / 270 + 1 = 588 + 1 = 589. The
// model's output shape and the row loop of the floor both rely on it.
constexpr int kWindow = 160000, kFrames = 589, kShift = 270, kKernel = 1240;
// Window step as a share of the window: 0.1 of 160000 is 16000 samples, one second. The full path
// and the floor both use it, so they cut the same windows.
constexpr float kRatio = 0.1f;

// Two branches read the same input. The convolution and the average pool share kernel and stride,
// so both give 589 frames, and after the transposes their results can be added frame by frame.
// Changing the kernel or stride of one alone would break the Add.
std::string segmentation_model() {
  // One center per class, and a frame scores -1000 times the squared distance from its mean
  // magnitude to each. Silence is nearest to class 0, the quiet tone to class 1 and the loud one
  // to class 2. The centers at 5 keep classes 3 to 6 out of reach: a level of 1 or less scores
  // -16000 or lower there.
  const std::vector<float> centers = {0.0f, two::level(two::kQuiet), two::level(two::kLoud), 5, 5, 5, 5};
  return Graph()
      .input("x", ElementType::Float, {"N", 1, kWindow})
      .initializer("C", {64, 1, kKernel}, random_weights(64 * kKernel, 0.03f, 41))
      .initializer("W1", {64, 512}, random_weights(64 * 512, 0.1f, 42))
      .initializer("W2", {512, 512}, random_weights(512 * 512, 0.05f, 43))
      .initializer("W3", {512, 512}, random_weights(512 * 512, 0.05f, 44))
      .initializer("W4", {512, 7}, random_weights(512 * 7, 0.05f, 45))
      .initializer("zero", {1}, std::vector<float>{0.0f})
      .initializer("centers", {7}, centers)
      .initializer("sharpness", {1}, std::vector<float>{-1000.0f})
      .node("Conv", {"x", "C"}, {"c"},
            {Attribute::integers("kernel_shape", {kKernel}), Attribute::integers("strides", {kShift})})
      .node("Transpose", {"c"}, {"ct"}, {Attribute::integers("perm", {0, 2, 1})})
      .node("MatMul", {"ct", "W1"}, {"a1"})
      .node("Relu", {"a1"}, {"r1"})
      .node("MatMul", {"r1", "W2"}, {"a2"})
      .node("Relu", {"a2"}, {"r2"})
      .node("MatMul", {"r2", "W3"}, {"a3"})
      .node("Relu", {"a3"}, {"r3"})
      .node("MatMul", {"r3", "W4"}, {"learned"})
      .node("Mul", {"learned", "zero"}, {"silenced"})
      .node("Abs", {"x"}, {"magnitude"})
      .node("AveragePool", {"magnitude"}, {"pooled"},
            {Attribute::integers("kernel_shape", {kKernel}), Attribute::integers("strides", {kShift})})
      .node("Transpose", {"pooled"}, {"level"}, {Attribute::integers("perm", {0, 2, 1})})
      .node("Sub", {"level", "centers"}, {"distance"})
      .node("Mul", {"distance", "distance"}, {"squared"})
      .node("Mul", {"squared", "sharpness"}, {"loudness"})
      .node("Add", {"loudness", "silenced"}, {"logits"})
      .node("LogSoftmax", {"logits"}, {"y"}, {Attribute::integer("axis", 2)})
      .output("y", ElementType::Float, {"N", kFrames, 7})
      .model({{"sample_rate", "16000"},
              {"window_size", std::to_string(kWindow)},
              {"receptive_field_size", "991"},
              {"receptive_field_shift", std::to_string(kShift)},
              {"num_speakers", "3"},
              {"powerset_max_classes", "2"},
              {"num_classes", "7"}});
}

// Ten minutes, turns of 30 seconds.
std::vector<float> ten_minutes() {
  std::vector<float> s(16000 * 600);
  // 20 turns of 480000 samples cover the 9600000 samples exactly. Even turns are quiet and odd
  // ones loud, so the voice changes at each turn border.
  for (std::size_t turn = 0; turn < 20; ++turn) {
    two::tone(s, turn * 480000, (turn + 1) * 480000, turn % 2 == 0 ? two::kQuiet : two::kLoud);
  }
  return s;
}

// Members are initialized in the order they are declared: the directory must come first because
// the models are written into it, and the samples must be ready before the constructor body turns
// them into the WAV file.
struct Setup {
  rudozazirer::testing::ScratchDir dir;
  std::string segmentation = dir.write("segmentation.onnx", segmentation_model());
  std::string voice = dir.write("voice.onnx", rudozazirer::testing::sized_voice_model());
  std::vector<float> samples = ten_minutes();
  std::string wav;
  Setup() {
    std::vector<std::int16_t> pcm(samples.size());
    // The result fits 16 bits only while samples stay below full scale: 0.5 becomes 16384, but 1.0
    // would become 32768, one more than the type holds.
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(samples[i] * 32768));
    wav = dir.write("ten_minutes.wav", rudozazirer::testing::wav_bytes(pcm));
  }
};

Setup& setup() {
  // Built on the first call and then shared by both benchmarks that use it. They call it before
  // their loops, so making the models and audio is not timed.
  static Setup instance;
  return instance;
}

void BM_ClusteringPath(benchmark::State& state) {
  Setup& s = setup();
  namespace d = rudozazirer::diarization;
  for (auto _ : state) {
    // Each iteration runs a job of its own, from begin to end, so the cost of opening and closing
    // a job is included.
    const std::uint64_t job = d::begin();
    // The values -1 and 0.5 are the same ones BM_Clustering passes to single_linkage, so the step
    // measured alone runs with the settings of the whole path.
    char* text = d::process_clustering(
        {job, s.segmentation.c_str(), s.voice.c_str(), s.wav.c_str(), 1, -1, 0.5f, kRatio});
    // rfind with position 0 tests only the start of the text. The prefix reaches into the first
    // segment, so an answer with an empty segment list also counts as a failure.
    if (text == nullptr || std::string(text).rfind("{\"segments\":[{", 0) != 0) {
      state.SkipWithError(text != nullptr ? text : "no text");
    }
    // The text belongs to the caller. It is freed after the check because a failed run hands it to
    // SkipWithError as the message, and that call does not leave the loop body.
    std::free(text);
    d::end(job);
  }
}

void BM_BareRunsAndFbank(benchmark::State& state) {
  Setup& s = setup();
  // The sessions are created from this environment, so it is declared first and outlives them.
  // Everything up to the loop, loading the models included, is outside the measured time.
  const Ort::Env env = kit::runtime_environment(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::Session segmentation(env, s.segmentation.c_str(), kit::quiet_session_options(1));
  Ort::Session voice(env, s.voice.c_str(), kit::quiet_session_options(1));
  const kit::Fbank fbank{kit::FbankOptions{}};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const char* seg_in[] = {"x"};
  const char* seg_out[] = {"y"};
  const char* voice_in[] = {"feats"};
  const char* voice_out[] = {"embs"};
  const int shift = static_cast<int>(kRatio * kWindow);
  const auto n = static_cast<std::int64_t>(s.samples.size());
  // Counts the full windows and adds one more for a remainder. Here (9600000 - 160000) / 16000 =
  // 590 with nothing left over, so there are 591. The formula assumes at least one full window of
  // audio.
  const std::int64_t chunks = (n - kWindow) / shift + 1 + ((n - kWindow) % shift > 0 ? 1 : 0);
  std::size_t entries = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the embeddings of one pass and not the sum over
    // the iterations.
    entries = 0;
    std::vector<float> window(kWindow);
    for (std::int64_t i = 0; i < chunks; ++i) {
      const std::int64_t start = i * shift, count = std::min<std::int64_t>(kWindow, n - start);
      std::copy_n(s.samples.begin() + start, count, window.begin());
      // Pads a window that runs past the end of the audio. The buffer is reused, so without this
      // the tail would still hold samples of the window before. At the present length the last
      // window ends exactly at the last sample and nothing is padded.
      std::fill(window.begin() + count, window.end(), 0.0f);
      const std::int64_t shape[] = {1, 1, kWindow};
      // The tensor refers to the window's memory and does not copy it, so the buffer must stay
      // unchanged until Run returns.
      Ort::Value input = Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), shape, 3);
      auto out = segmentation.Run(Ort::RunOptions{nullptr}, seg_in, &input, 1, seg_out, 1);
      const float* y = out[0].GetTensorData<float>();
      for (int k = 1; k <= 2; ++k) {  // the two voices are local speakers 0 and 1: classes 1 and 2
        std::vector<bool> alone(kFrames);
        int heard = 0;
        for (int f = 0; f < kFrames; ++f) {
          const float* row = y + f * 7;
          // True when class k has the highest score of the frame's seven. On a tie max_element
          // takes the first, so the lower class wins.
          alone[f] = std::max_element(row, row + 7) - row == k;
          heard += alone[f] ? 1 : 0;
        }
        if (heard < 10) continue;
        std::vector<float> audio;
        // Passing the window's start gives ranges that count from the beginning of the recording,
        // which is why they index s.samples directly and not the window.
        for (const kit::SampleRange& r : kit::frame_runs_to_ranges(alone, kWindow, start)) {
          // A range can reach into the padding after the last sample, so its end is cut to the
          // audio. A range that starts there is dropped by the next test.
          const std::int64_t end = std::min<std::int64_t>(r.end, n);
          if (r.start < end) audio.insert(audio.end(), s.samples.begin() + r.start, s.samples.begin() + end);
        }
        std::vector<float> features = fbank.compute(audio.data(), audio.size());
        // The features are one flat array with 80 values per frame, so the size divided by 80 is
        // the number of frames.
        const std::int64_t fshape[] = {1, static_cast<std::int64_t>(features.size() / 80), 80};
        Ort::Value feats = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), fshape, 3);
        auto embedding = voice.Run(Ort::RunOptions{nullptr}, voice_in, &feats, 1, voice_out, 1);
        benchmark::DoNotOptimize(embedding[0].GetTensorData<float>());
        ++entries;
      }
    }
  }
  // This should match the argument given to BM_Clustering. If the audio, the shift or the models
  // change, compare the two again.
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_Clustering(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<float>> embeddings(m);
  // The last argument differs for each embedding, and 192 is the size that the speaker model
  // gives. All of them are made before the loop.
  for (std::size_t i = 0; i < m; ++i) embeddings[i] = random_weights(192, 1.0f, static_cast<std::uint32_t>(i + 1));
  for (auto _ : state) {
    // The three steps feed each other: the distances go into the linkage, and the distances and
    // labels go into the confidences. Only the last result needs DoNotOptimize, since it depends
    // on the other two.
    const std::vector<double> d = kit::cosine_distances(embeddings);
    const std::vector<int> labels = kit::single_linkage(d, m, -1, 0.5f);
    benchmark::DoNotOptimize(kit::silhouette_confidences(d, labels));
  }
}

BENCHMARK(BM_ClusteringPath)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareRunsAndFbank)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Clustering)->Arg(762)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
