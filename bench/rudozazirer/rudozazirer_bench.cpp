// The speaker library against its own floor, on random-weight models made
// here:
// - text embeddings: 64 windows of 256 tokens through a model of the
//   supported model's size (about 23 MB of weights), against session
//   creation plus bare runs of the same windows with the same options;
// - voice fingerprints from 8 s of audio: the fbank against bare FFTs plus
//   mel products of the same frames, and the whole compute against the fbank
//   plus a bare run of a small speaker model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "kit/fbank.h"
#include "kit/onnx_session.h"
#include "onnxruntime_cxx_api.h"
#include "testing/fixtures.h"
#include "testing/onnx_writer.h"
#include "text_embedding/text_embedding.h"
#include "voice_embedding/voice_embedding.h"

namespace {

using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;
namespace kit = rudozazirer::kit;
namespace text = rudozazirer::text_embedding;

using rudozazirer::testing::random_weights;

// Token embeddings (30522 x 96), a projection to 384 and two feed-forward
// blocks 384 -> 1536 -> 384 with residuals: about 5.8 million weights.
std::string text_model() {
  // All three inputs reach the output. The mask is cast to float (ONNX type 1), gets a third axis
  // and multiplies the embeddings, so masked tokens become zero. The token types are added to all
  // 384 values, so type 0 changes nothing.
  Graph g;
  g.input("input_ids", ElementType::Int64, {1, "n"})
      .input("attention_mask", ElementType::Int64, {1, "n"})
      .input("token_type_ids", ElementType::Int64, {1, "n"})
      .initializer("E", {30522, 96}, random_weights(30522 * 96, 0.1f, 1))
      .initializer("P", {96, 384}, random_weights(96 * 384, 0.1f, 2))
      .initializer("axis2", {1}, std::vector<std::int64_t>{2})
      .node("Gather", {"E", "input_ids"}, {"embedded"})
      .node("MatMul", {"embedded", "P"}, {"h0"})
      .node("Cast", {"attention_mask"}, {"mask_f"}, {Attribute::integer("to", 1)})
      .node("Unsqueeze", {"mask_f", "axis2"}, {"mask3"})
      .node("Mul", {"h0", "mask3"}, {"h0m"})
      .node("Cast", {"token_type_ids"}, {"type_f"}, {Attribute::integer("to", 1)})
      .node("Unsqueeze", {"type_f", "axis2"}, {"type3"})
      .node("Add", {"h0m", "type3"}, {"x0"});
  // Holds the name of the latest result. Each block reads it and then replaces it with its own
  // output, which is how the blocks are chained.
  std::string x = "x0";
  for (int layer = 0; layer < 2; ++layer) {
    // The prefix, l0_ or l1_, keeps the names of the two blocks apart, since a value in the graph
    // may be produced only once. Block 0 ends in l0_out = x0 + l0_d, and block 1 starts from
    // there.
    const std::string p = std::string(1, 'l').append(std::to_string(layer)).append(1, '_');
    g.initializer(p + "up", {384, 1536}, random_weights(384 * 1536, 0.05f, 10 + layer))
        .initializer(p + "down", {1536, 384}, random_weights(1536 * 384, 0.05f, 20 + layer))
        .node("MatMul", {x, p + "up"}, {p + "u"})
        .node("Relu", {p + "u"}, {p + "r"})
        .node("MatMul", {p + "r", p + "down"}, {p + "d"})
        .node("Add", {x, p + "d"}, {p + "out"});
    x = p + "out";
  }
  // Gives the last block's result the fixed output name that the floor asks for, whatever the
  // number of blocks.
  g.node("Identity", {x}, {"last_hidden_state"}).output("last_hidden_state", ElementType::Float, {1, "n", 384});
  return g.model();
}

// The windows lie one after another in a single id array, 256 ids each, while counts, starts and
// ends have one entry per window. All four must grow together. The fixed seed gives both text
// benchmarks the same tokens.
struct TextWindows {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> counts, starts, ends;
  TextWindows() {
    std::mt19937 rng(5);
    for (std::uint32_t i = 0; i < 64; ++i) {
      ids.push_back(101);
      // 254 drawn ids between the first and last fixed ones make 256. They lie from 1000 to 29999,
      // below the 30522 rows of the embedding table, so Gather stays in range.
      for (int t = 1; t < 255; ++t) ids.push_back(static_cast<std::int64_t>(1000 + rng() % 29000));
      ids.push_back(102);
      counts.push_back(256);
      // Neighbouring windows overlap by 100: window 0 covers 0 to 1000 and window 1 covers 900 to
      // 1900.
      starts.push_back(i * 900);
      ends.push_back(i * 900 + 1000);
    }
  }
  // Returns pointers into this object's vectors, so the object must outlive the view and must not
  // be added to while it is in use.
  text::Windows windows() const { return {ids.data(), counts.data(), starts.data(), ends.data(), counts.size()}; }
};

const std::string& shared_text_model() {
  // Built once and kept for the whole program, so both text benchmarks and all their thread counts
  // run on the same bytes.
  static const std::string model = text_model();
  return model;
}

void BM_TextEmbeddingProcess(benchmark::State& state) {
  const std::string& model = shared_text_model();
  const TextWindows tokens;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::uint64_t job = text::begin();
    // The model goes in as bytes on each iteration, which is why the floor also creates its
    // session inside the loop.
    char* result = text::process(job, reinterpret_cast<const std::uint8_t*>(model.data()), model.size(),
                                 tokens.windows(), threads, false, model.size());
    // The 10 is the length of the expected prefix, and the two must change together. Only the
    // start is compared, because the numbers after it depend on the model.
    if (result == nullptr || std::string(result, 10) != "{\"chunks\":") state.SkipWithError("process failed");
    // The caller owns the result. It is released before the job is closed with the two calls that
    // follow, and it is not used after that.
    std::free(result);
    text::prepared_done(job);
    text::finish(job);
  }
}

// The floor: the session made from the same bytes with the same options, and
// one bare run per window.
void BM_TextEmbeddingBareRuns(benchmark::State& state) {
  const std::string& model = shared_text_model();
  const TextWindows tokens;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const Ort::Env env = kit::runtime_environment(ORT_LOGGING_LEVEL_FATAL, "bench");
    Ort::SessionOptions options = kit::quiet_session_options(threads);
    // Without the arena, ONNX Runtime takes its CPU buffers straight from the allocator instead of
    // keeping a pool, and that changes what a run costs.
    options.DisableCpuMemArena();
    Ort::Session session(env, model.data(), model.size(), options);
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    const char* in_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* out_names[] = {"last_hidden_state"};
    // All windows are full, so one mask of ones and one array of zero types serve all 64 of them.
    std::vector<std::int64_t> mask(256, 1), types(256, 0);
    Ort::RunOptions run_options;
    for (std::size_t i = 0; i < 64; ++i) {
      const std::int64_t shape[] = {1, 256};
      // The tensors wrap the existing arrays without copying. CreateTensor takes a non-const
      // pointer, hence the cast, though Run only reads its inputs. Window i starts at i * 256, so
      // window 3 starts at id 768.
      Ort::Value inputs[] = {
          Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(tokens.ids.data() + i * 256), 256,
                                                 shape, 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), 256, shape, 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), 256, shape, 2)};
      auto outputs = session.Run(run_options, in_names, inputs, 3, out_names, 1);
      benchmark::DoNotOptimize(outputs[0].GetTensorData<float>());
    }
  }
}

// The argument is the number of threads, and it has to be the same list for the process and its
// floor to be compared line by line.
BENCHMARK(BM_TextEmbeddingProcess)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TextEmbeddingBareRuns)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<float> eight_seconds() {
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // 8 s at 16 kHz. The signal is a 180 Hz tone of amplitude 0.3 with weak noise on top, and the
  // fixed seed repeats it for each benchmark.
  std::vector<float> s(128000);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
  }
  return s;
}

void BM_Fbank(benchmark::State& state) {
  const kit::Fbank fbank{kit::FbankOptions{}};
  const std::vector<float> samples = eight_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(fbank.compute(samples.data(), samples.size()));
}

// The floor: the same 800 FFTs and mel products, nothing else.
void BM_FbankBareFftAndMel(benchmark::State& state) {
  const kit::Fbank fbank{kit::FbankOptions{}};
  const std::vector<float> samples = eight_seconds();
  // Frame count and FFT size come from the fbank itself, so the floor does the same number of
  // transforms of the same size.
  const std::size_t frames = fbank.frame_count(samples.size()), n = fbank.fft_size();
  std::vector<float> re(n), im(n), power(n / 2 + 1), out(frames * 80);
  for (auto _ : state) {
    for (std::size_t t = 0; t < frames; ++t) {
      // Frames start every 160 samples and are 400 long, and the last ones are moved back to end
      // at the final sample. Frame 797 starts at 127520, while 798 would start at 127680 and is
      // set to 127600. With fewer than 400 samples the unsigned subtraction would wrap.
      const std::size_t start = std::min(t * 160, samples.size() - 400);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), 400, re.begin());
      // The frame fills 400 of the n inputs and the rest must be zero. The transform works in
      // place, so both arrays still hold the last spectrum and have to be reset for each frame.
      std::fill(re.begin() + 400, re.end(), 0.0f);
      std::fill(im.begin(), im.end(), 0.0f);
      zelvan::dsp::fft_in_place(re.data(), im.data(), n);
      // The input is real, so the upper half of the spectrum mirrors the lower one and n / 2 + 1
      // bins are enough.
      for (std::size_t k = 0; k < power.size(); ++k) power[k] = re[k] * re[k] + im[k] * im[k];
      for (std::size_t b = 0; b < 80; ++b) {
        const kit::Fbank::Filter& f = fbank.filters()[b];
        float e = 0.0f;
        // A filter stores weights only for its own stretch of bins, beginning at f.first, so
        // weight k belongs to bin f.first + k.
        for (std::size_t k = 0; k < f.weights.size(); ++k) e += f.weights[k] * power[f.first + k];
        out[t * 80 + b] = e;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Fbank)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FbankBareFftAndMel)->Unit(benchmark::kMillisecond);

// The directory is declared before the path because the path's initializer writes into it. The
// object has to stay alive while the file is needed.
struct VoiceSetup {
  rudozazirer::testing::ScratchDir dir;
  std::string path = dir.write("voice.onnx", rudozazirer::testing::sized_voice_model());
};

void BM_VoiceCompute(benchmark::State& state) {
  VoiceSetup setup;
  // The handle is created before the loop and destroyed after it, so loading the model is not
  // measured. The floor likewise creates its session outside its loop.
  quadrel_voice_embedding* handle = rudozazirer::voice::create(setup.path.c_str(), 1);
  const std::vector<float> samples = eight_seconds();
  float out[192];
  for (auto _ : state) {
    // A successful call returns the number of values written, 192, which is also the size of the
    // output array.
    if (rudozazirer::voice::compute(handle, samples.data(), 128000, out) != 192) state.SkipWithError("no fingerprint");
  }
  rudozazirer::voice::destroy(handle);
}

// The floor: the fbank and one bare run of the same session options.
void BM_VoiceFbankAndBareRun(benchmark::State& state) {
  VoiceSetup setup;
  const Ort::Env env = kit::runtime_environment(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::Session session(env, setup.path.c_str(), kit::quiet_session_options(1));
  const kit::Fbank fbank{kit::FbankOptions{}};
  const std::vector<float> samples = eight_seconds();
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const char* in_names[] = {"feats"};
  const char* out_names[] = {"embs"};
  for (auto _ : state) {
    // The features are computed inside the loop because they are part of this floor, and they must
    // live until Run returns since the tensor only points to them.
    std::vector<float> features = fbank.compute(samples.data(), samples.size());
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(features.size() / 80), 80};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), shape, 3);
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    benchmark::DoNotOptimize(outputs[0].GetTensorData<float>());
  }
}

// No iteration count is set here, so the benchmark library chooses one that gives a stable time.
BENCHMARK(BM_VoiceCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceFbankAndBareRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
