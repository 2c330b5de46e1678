// The separation run end to end, on models written byte by byte: with them
// every output sample is fixed, so the outputs are compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "separation/separation_jobs.h"
#include "testing/fixtures.h"
#include "testing/onnx_writer.h"
#include "voice_embedding/voice_embedding.h"

namespace rudozazirer::separation {
namespace {

namespace fs = std::filesystem;
using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::Separation;
using rudozazirer::testing::separation_model;
using rudozazirer::testing::take_text;
using rudozazirer::testing::file_bytes;
using rudozazirer::testing::wav_bytes;
using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;

constexpr const char* kCancelled = "{\"error\":\"cancelled\"}";
constexpr const char* kFailed = "{\"error\":\"separation_failed\"}";
constexpr const char* kUncertain = "{\"error\":\"identity_uncertain\"}";

std::string success(std::size_t samples, std::uint64_t recoveries) {
  return "{\"sample_count\":" + std::to_string(samples) +
         ",\"sample_rate\":16000,\"outputs\":2,\"uncertain_transitions\":0,\"identity_recoveries\":" +
         std::to_string(recoveries) + ",\"clipped_samples\":0}";
}

// Noise with magnitudes in [low, high) and alternating signs.
std::int16_t noise_sample(std::mt19937& rng, double low, double high) {
  std::uniform_real_distribution<double> d(low, high);
  const double v = d(rng) * 32768.0;
  return static_cast<std::int16_t>(rng() % 2 ? v : -v);
}

// A loud voice (0.2 to 0.6) and a quiet one (0.01 to 0.1) taking turns
// every 2000 samples, loud first.
struct TwoVoices {
  std::vector<std::int16_t> mixture, loud, quiet;
  explicit TwoVoices(std::size_t n) : mixture(n), loud(n, 0), quiet(n, 0) {
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < n; ++i) {
      const bool is_loud = (i / 2000) % 2 == 0;
      mixture[i] = is_loud ? noise_sample(rng, 0.2, 0.6) : noise_sample(rng, 0.01, 0.1);
      (is_loud ? loud : quiet)[i] = mixture[i];
    }
  }
  void silence(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) mixture[i] = loud[i] = quiet[i] = 0;
  }
  void set_loud(std::size_t at, std::int16_t v) { mixture[at] = loud[at] = v; }
};

std::vector<float> floats(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(s[from + i]) / 32768.0f;
  return out;
}

// The mean log-mel energy the loudness voice model sees in `samples`.
float mean_log_energy(const ScratchDir& dir, const std::vector<float>& samples) {
  const std::string path = dir.write("probe.onnx", rudozazirer::testing::loudness_voice_model(0.0f, 1.0f));
  quadrel_voice_embedding* probe = voice::create(path.c_str(), 1);
  float out[192];
  const int got = voice::compute(probe, samples.data(), static_cast<std::int32_t>(samples.size()), out);
  voice::destroy(probe);
  EXPECT_EQ(got, 192);
  return out[0] / out[1];
}

// One separation job in a scratch folder: the input, the two models and the
// two output paths.
struct Separate {
  ScratchDir dir;
  std::string input, model, voice, first = (dir.path() / "first.wav").string(),
                                    second = (dir.path() / "second.wav").string();
  std::uint32_t last_progress = 0;

  Separate(const std::string& model_bytes, const std::vector<std::int16_t>& samples,
           const std::string& voice_bytes = rudozazirer::testing::wespeaker_model())
      : input(dir.write("in.wav", wav_bytes(samples))),
        model(dir.write("model.onnx", model_bytes)),
        voice(dir.write("voice.onnx", voice_bytes)) {}

  std::string run(std::int32_t threads = 1) {
    const std::uint64_t job = begin();
    EXPECT_NE(job, 0u);
    const std::string text = take_text(process(job, {input.c_str(), model.c_str(), voice.c_str(), first.c_str(),
                                                     second.c_str(), threads}));
    last_progress = progress(job);
    end(job);
    return text;
  }
  bool no_outputs() const { return !fs::exists(first) && !fs::exists(second); }
};

TEST(Separation, SilenceNeverReachesTheModel) {
  // The model answers NaN for every zero sample: a silent window given to it
  // would fail the run.
  Separate s(separation_model(Separation::NanOnSilence), std::vector<std::int16_t>(40000, 0));
  EXPECT_EQ(s.run(), success(40000, 0));
  EXPECT_EQ(s.last_progress, 1000u);
  const std::string silent = wav_bytes(std::vector<std::int16_t>(40000, 0));
  EXPECT_TRUE(file_bytes(s.first) == silent);
  EXPECT_TRUE(file_bytes(s.second) == silent);
}

TEST(Separation, ACopyModelGivesTheInputBack) {
  // Shorter than a hop, several windows, and a multiple of the hop.
  for (std::size_t total : {10000u, 40000u, 48000u}) {
    std::mt19937 rng(3);
    std::vector<std::int16_t> samples(total);
    for (std::int16_t& v : samples) v = noise_sample(rng, 0.05, 0.5);
    Separate s(separation_model(Separation::CopyToFirst), samples);
    EXPECT_EQ(s.run(2), success(total, 0)) << total;
    EXPECT_EQ(s.last_progress, 1000u);
    EXPECT_TRUE(file_bytes(s.first) == wav_bytes(samples)) << total;
    EXPECT_TRUE(file_bytes(s.second) == wav_bytes(std::vector<std::int16_t>(total, 0))) << total;
    struct stat info {};
    ASSERT_EQ(::stat(s.first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// Each voice stays on its output while the model flips its order for two
// windows; a silent overlap leaves the fingerprints alone to decide once.
TEST(Separation, EachVoiceKeepsItsOutputThroughASwappedWindow) {
  TwoVoices voices(96000);
  voices.silence(32000, 48000);  // exactly one overlap of windows 32000 wide
  voices.set_loud(72000, 31130);  // 0.95: the model flips the windows that hold it
  const ScratchDir probe_dir;
  // Tell the voices apart by loudness: halfway between the two sources' levels.
  const float loud_level = mean_log_energy(probe_dir, floats(voices.loud, 0, 16000));
  const float quiet_level = mean_log_energy(probe_dir, floats(voices.quiet, 0, 16000));
  ASSERT_GT(loud_level - quiet_level, 1.0f);
  const std::string voice_model = rudozazirer::testing::loudness_voice_model((loud_level + quiet_level) / 2);
  for (Separation kind : {Separation::Gate, Separation::GateFlipped}) {
    Separate s(separation_model(kind), voices.mixture, voice_model);
    EXPECT_EQ(s.run(), success(96000, 1));
    EXPECT_TRUE(file_bytes(s.first) == wav_bytes(voices.loud));
    EXPECT_TRUE(file_bytes(s.second) == wav_bytes(voices.quiet));
  }
}

TEST(Separation, FailuresToTellTheVoicesApartLeaveNoOutput) {
  std::mt19937 rng(5);
  std::vector<std::int16_t> noise(40000);
  for (std::int16_t& v : noise) v = noise_sample(rng, 0.05, 0.5);
  std::vector<std::int16_t> click(40000, 0);  // 0.03 s of sound: too short for a fingerprint
  for (std::size_t i = 100; i < 600; ++i) click[i] = noise_sample(rng, 0.05, 0.5);
  // A loud voice, then a quiet one: the overlap where they meet is
  // confidently straight while the fingerprints ask for a swap.
  std::vector<std::int16_t> loud_then_quiet(80000);
  for (std::size_t i = 0; i < 80000; ++i) {
    loud_then_quiet[i] = i < 40000 ? noise_sample(rng, 0.2, 0.6) : noise_sample(rng, 0.01, 0.1);
  }
  const ScratchDir probe_dir;
  const float loud = mean_log_energy(probe_dir, floats(loud_then_quiet, 0, 16000));
  const float quiet = mean_log_energy(probe_dir, floats(loud_then_quiet, 64000, 16000));
  struct Case {
    const char* what;
    Separation model;
    std::vector<std::int16_t> samples;
    std::string voice;
  };
  const Case cases[] = {
      {"alike first fingerprints", Separation::CopyToBoth, noise, rudozazirer::testing::wespeaker_model()},
      {"sound but no fingerprint", Separation::CopyToFirst, click, rudozazirer::testing::wespeaker_model()},
      {"a confident overlap against the fingerprints", Separation::CopyToFirst, loud_then_quiet,
       rudozazirer::testing::loudness_voice_model((loud + quiet) / 2)},
  };
  for (const Case& c : cases) {
    Separate s(separation_model(c.model), c.samples, c.voice);
    EXPECT_EQ(s.run(), kUncertain) << c.what;
    EXPECT_TRUE(s.no_outputs()) << c.what;
  }
}

TEST(Separation, ASampleBeyondFullScaleFailsTheRun) {
  TwoVoices voices(64000);
  voices.set_loud(40000, 31130);  // 0.95 becomes 1.45 on the first output
  const ScratchDir probe_dir;
  const float loud = mean_log_energy(probe_dir, floats(voices.loud, 0, 16000));
  const float quiet = mean_log_energy(probe_dir, floats(voices.quiet, 0, 16000));
  Separate s(separation_model(Separation::GateWithBurst), voices.mixture,
             rudozazirer::testing::loudness_voice_model((loud + quiet) / 2));
  EXPECT_EQ(s.run(), "{\"error\":\"output_level_exceeded\"}");
  EXPECT_TRUE(s.no_outputs());
}

// Separation models that break the contract, each written as the copy model
// is with one thing changed.
std::string contract_model(const std::vector<zelvan::onnx_testing::Dim>& input,
                           const std::vector<zelvan::onnx_testing::Dim>& output, int sources = 2,
                           ElementType type = ElementType::Float, bool second_input = false) {
  Graph g;
  g.input("mixture", type, input).initializer("axis", {1}, std::vector<std::int64_t>{-1});
  std::string x = "mixture";
  if (type != ElementType::Float) {
    g.node("Cast", {"mixture"}, {"mixture_f"}, {Attribute::integer("to", 1)});
    x = "mixture_f";
  }
  if (second_input) g.input("gain", ElementType::Float, {1}).node("Mul", {x, "gain"}, {"scaled"});
  g.node("Unsqueeze", {second_input ? "scaled" : x, "axis"}, {"one"});
  std::vector<std::string> parts(static_cast<std::size_t>(sources), "one");
  return g.node("Concat", parts, {"sources"}, {Attribute::integer("axis", -1)})
      .output("sources", ElementType::Float, output)
      .model();
}

TEST(Separation, ContractHeaderAndArgumentViolationsLeaveNoOutput) {
  std::mt19937 rng(8);
  std::vector<std::int16_t> noise(20000);
  for (std::int16_t& v : noise) v = noise_sample(rng, 0.05, 0.5);
  const std::pair<const char*, std::string> models[] = {
      {"input [1, 48000]", separation_model(Separation::CopyToFirst, 48000)},
      {"input [1, 32000, 1]", contract_model({1, 32000, 1}, {1, 32000, 1, 2})},
      {"two inputs", contract_model({1, 32000}, {1, 32000, 2}, 2, ElementType::Float, true)},
      {"double input", contract_model({1, 32000}, {1, 32000, 2}, 2, ElementType::Double)},
      {"output [1, N, 3]", contract_model({1, 32000}, {1, 32000, 3}, 3)},
      {"output [N, 2]", contract_model({1, 32000}, {32000, 2})},
      {"dynamic time axis", contract_model({1, "T"}, {1, "T", 2})},
      {"runs to [1, N, 3] against its declaration", contract_model({1, 32000}, {1, 32000, 2}, 3)},
      {"not a model", "not a model"},
  };
  for (const auto& [what, model] : models) {
    Separate s(model, noise);
    EXPECT_EQ(s.run(), kFailed) << what;
    EXPECT_TRUE(s.no_outputs()) << what;
  }

  Separate s(separation_model(Separation::CopyToFirst), noise);
  for (std::int32_t threads : {0, 3, -1}) {
    EXPECT_EQ(s.run(threads), kFailed) << threads;
    EXPECT_TRUE(s.no_outputs());
  }
  std::string bad_header = wav_bytes(noise);
  bad_header[22] = 2;  // stereo
  s.dir.write("in.wav", bad_header);
  EXPECT_EQ(s.run(), kFailed);
  EXPECT_TRUE(s.no_outputs());
  s.dir.write("in.wav", wav_bytes(noise));
  EXPECT_EQ(s.run(), success(20000, 0));

  // A null path in any place.
  for (int missing = 0; missing < 5; ++missing) {
    Separate t(separation_model(Separation::CopyToFirst), noise);
    const char* paths[5] = {t.input.c_str(), t.model.c_str(), t.voice.c_str(), t.first.c_str(), t.second.c_str()};
    paths[missing] = nullptr;
    const std::uint64_t job = begin();
    EXPECT_EQ(take_text(process(job, {paths[0], paths[1], paths[2], paths[3], paths[4], 1})), kFailed) << missing;
    end(job);
    EXPECT_TRUE(t.no_outputs());
  }
}

TEST(Separation, AnExistingOutputIsNeverTouched) {
  std::vector<std::int16_t> noise(20000, 1000);
  for (bool first_taken : {true, false}) {
    Separate s(separation_model(Separation::CopyToFirst), noise);
    const std::string& taken = first_taken ? s.first : s.second;
    const std::string& other = first_taken ? s.second : s.first;
    s.dir.write(fs::path(taken).filename().string(), "the user's own recording");
    EXPECT_EQ(s.run(), kFailed);
    EXPECT_EQ(file_bytes(taken), "the user's own recording");
    EXPECT_FALSE(fs::exists(other));
  }
}

// A run long enough to be stopped while it works: 60 s of noise.
struct LongRun {
  std::vector<std::int16_t> samples = [] {
    std::mt19937 rng(4);
    std::vector<std::int16_t> s(960000);
    for (std::int16_t& v : s) v = noise_sample(rng, 0.05, 0.5);
    return s;
  }();
  Separate s{separation_model(Separation::CopyToFirst), samples};
};

// Runs the job on a thread of its own, calls `stop` once its progress has
// moved, and answers the result text and the progress seen before the stop.
std::pair<std::string, std::uint32_t> stopped_run(Separate& s, std::uint64_t job, void (*stop)(std::uint64_t)) {
  std::string text;
  std::thread runner([&] {
    text = take_text(process(job, {s.input.c_str(), s.model.c_str(), s.voice.c_str(), s.first.c_str(),
                                   s.second.c_str(), 1}));
  });
  std::uint32_t seen = 0;
  while ((seen = progress(job)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop(job);
  runner.join();
  return {text, seen};
}

TEST(Separation, CancelDuringARunKeepsTheLastProgress) {
  LongRun run;
  const std::uint64_t job = begin();
  const auto [text, seen] = stopped_run(run.s, job, cancel);
  EXPECT_EQ(text, kCancelled);
  EXPECT_TRUE(run.s.no_outputs());
  const std::uint32_t kept = progress(job);
  EXPECT_GE(kept, seen);
  EXPECT_LT(kept, 1000u);
  EXPECT_EQ(begin(), 0u) << "a cancelled job stays open until end";
  end(job);
  EXPECT_EQ(progress(job), 0u);
}

TEST(Separation, EndDuringARunFreesTheJobWhenTheRunReturns) {
  LongRun run;
  const std::uint64_t job = begin();
  const auto [text, seen] = stopped_run(run.s, job, end);
  EXPECT_EQ(text, kCancelled);
  EXPECT_TRUE(run.s.no_outputs());
  EXPECT_EQ(progress(job), 0u);
  const std::uint64_t next = begin();
  EXPECT_EQ(next, job + 1);
  end(next);
}

TEST(SeparationJobs, OneJobAtATimeAndAJobRunsOnce) {
  const std::uint64_t job = begin();
  ASSERT_NE(job, 0u);
  EXPECT_EQ(begin(), 0u);
  const ScratchDir dir;
  const std::string first = (dir.path() / "a.wav").string(), second = (dir.path() / "b.wav").string();
  const Arguments nothing{"in.wav", "m.onnx", "v.onnx", first.c_str(), second.c_str(), 1};
  // Wrong ids are quiet.
  for (std::uint64_t other : {std::uint64_t{0}, job + 1, job - 1}) {
    EXPECT_EQ(take_text(process(other, nothing)), kCancelled);
    EXPECT_EQ(progress(other), 0u);
    cancel(other);
    end(other);
  }
  EXPECT_EQ(begin(), 0u) << "still open";
  // The first run fails on its missing input; a second is refused.
  EXPECT_EQ(take_text(process(job, nothing)), kFailed);
  EXPECT_EQ(take_text(process(job, nothing)), kCancelled);
  EXPECT_EQ(begin(), 0u) << "a finished job is open until end";
  end(job);
  const std::uint64_t next = begin();
  EXPECT_EQ(next, job + 1);
  cancel(next);
  EXPECT_EQ(take_text(process(next, nothing)), kCancelled) << "cancelled before it ran";
  end(next);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(take_text(process_unavailable()), "{\"error\":\"runtime_unavailable\"}");
}

}  // namespace
}  // namespace rudozazirer::separation
