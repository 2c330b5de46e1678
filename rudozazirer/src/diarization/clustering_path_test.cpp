// The clustering path through the job slot, on tiny models that tell a
// quiet voice from a loud one.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/diarization_jobs.h"
#include "kit/testing/two_voices.h"
#include "diarization/testing/result_texts.h"
#include "testing/fixtures.h"
#include "testing/limited_memory.h"

namespace rudozazirer::diarization {
namespace {

using namespace rudozazirer::kit::testing;
using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::take_text;
using rudozazirer::testing::wav_bytes;

using testing::kCancelled;
using testing::kFailed;
using testing::kNoSegments;

// Exact for the samples of tone(), which are whole multiples of 1 / 32768: a 0.4 peak becomes
// 13107. Samples must stay below 1.0, whose 32768 int16 cannot hold.
std::vector<std::int16_t> pcm(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  for (float s : samples) out.push_back(static_cast<std::int16_t>(std::lround(s * 32768.0f)));
  return out;
}

class ClusteringPathTest : public ::testing::Test {
 protected:
  std::string wav(const std::vector<float>& samples) { return dir_.write("in.wav", wav_bytes(pcm(samples))); }

  // The result only points at the characters of wav_path and of the two model paths, so the string
  // passed in must outlive the run. Speakers -1, one thread and a shift ratio of 0.5 are
  // themselves accepted bounds.
  ClusteringArguments arguments(const std::string& wav_path) {
    return {0, segmentation_.c_str(), voice_.c_str(), wav_path.c_str(), 1, -1, 0.5f, 0.5f};
  }

  // One job: its result text and its progress after the run.
  struct Outcome {
    std::string text;
    std::uint32_t progress;
  };
  // Opens a job, runs it and closes it. With `cancelled` the cancel comes before the run, so the
  // path meets it at its first check.
  static Outcome run(ClusteringArguments a, bool cancelled = false) {
    a.job = begin();
    EXPECT_NE(a.job, 0u);
    if (cancelled) cancel(a.job);
    // Braced initializers are evaluated left to right, so the run is over before progress is read,
    // and both come before end() closes the id.
    Outcome outcome{take_text(process_clustering(a)), progress(a.job)};
    end(a.job);
    return outcome;
  }

  // Declared first because the two model paths below are initialized by writing into it.
  ScratchDir dir_;
  std::string segmentation_ = dir_.write("segmentation.onnx", loudness_segmentation());
  std::string voice_ = dir_.write("voice.onnx", two_voice_embedding(dir_));
};

TEST_F(ClusteringPathTest, LimitsAreCheckedBeforeTheRecordingIsRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const rudozazirer::testing::UnreadInput input(dir_);
  const auto with = [&](auto change) {
    ClusteringArguments a = arguments(input.path());
    // The pointer set by arguments() led into a temporary string that is gone by now; the input's
    // own path replaces it.
    a.wav_path = input.path();
    change(a);
    return a;
  };
  // Each case breaks one limit and keeps the others. NaN is refused because both `> 0` and `<= 1`
  // are false for it.
  const ClusteringArguments cases[] = {
      with([](auto& a) { a.threads = 0; }),          with([](auto& a) { a.threads = 3; }),
      with([](auto& a) { a.speakers = 33; }),        with([](auto& a) { a.speakers = -2; }),
      with([](auto& a) { a.threshold = 0.0f; }),     with([](auto& a) { a.threshold = 1.5f; }),
      with([&](auto& a) { a.threshold = nan; }),     with([](auto& a) { a.window_shift_ratio = 0.05f; }),
      with([](auto& a) { a.window_shift_ratio = 0.6f; }), with([&](auto& a) { a.window_shift_ratio = nan; }),
      with([](auto& a) { a.segmentation_model_path = nullptr; }),
      with([](auto& a) { a.embedding_model_path = nullptr; }),
      with([](auto& a) { a.wav_path = nullptr; }),
  };
  for (const ClusteringArguments& a : cases) {
    EXPECT_EQ(run(a).text, kFailed) << a.threads << " " << a.speakers << " " << a.threshold << " "
                                    << a.window_shift_ratio;
  }
  EXPECT_EQ(run(with([](auto&) {}), true).text, kCancelled) << "a cancelled job opens nothing";
  EXPECT_TRUE(input.untouched());

  // The bounds themselves are accepted.
  const std::string silence = wav(std::vector<float>(100, 0.0f));
  // The unary plus turns each lambda into a plain function pointer, which gives the list one
  // element type.
  for (auto change : {+[](ClusteringArguments& a) { a.threshold = 1.0f; },
                      +[](ClusteringArguments& a) { a.window_shift_ratio = 0.1f; },
                      +[](ClusteringArguments& a) { a.threads = 2; a.speakers = 32; }}) {
    ClusteringArguments a = arguments(silence);
    change(a);
    EXPECT_EQ(run(a).text, kNoSegments);
  }
}

TEST_F(ClusteringPathTest, HeaderRulesOfTheClusteringReader) {
  // The variants all carry 2000 samples of silence, so one that is read gives no segments, and a
  // failure means that its header was refused.
  for (const auto& variant : rudozazirer::testing::header_variants(std::vector<std::int16_t>(2000, 0))) {
    const std::string path = dir_.write("variant.wav", variant.bytes);
    EXPECT_EQ(run(arguments(path)).text, variant.clustering_reads ? kNoSegments : kFailed) << variant.name;
  }
}

// With a shift of 8000 samples, 24001 samples need 3 chunks and the kit counts to 6; its last
// report (2, 6) is cut from 333.3 to 333. The path adds no final 1000 of its own, so silence ends
// at the kit's last report.
TEST_F(ClusteringPathTest, SilenceAnswersNoSegmentsWithTheProgressOfItsCalls) {
  struct Case {
    std::size_t n;
    std::uint32_t progress;
  } cases[] = {
      {kWindow, 1000},                 // (0, 2), (1, 1)
      {kWindow + 8000, 250},           // W + S: ... (1, 4)
      {kWindow + 8001, 333},           // W + S + 1: ... (2, 6)
      {kWindow + 5 * 8000 + 1, 428},   // 7 chunks: ... (6, 14)
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(arguments(wav(std::vector<float>(c.n, 0.0f))));
    EXPECT_EQ(outcome.text, kNoSegments) << c.n;
    EXPECT_EQ(outcome.progress, c.progress) << c.n;
  }
}

TEST_F(ClusteringPathTest, TwoVoicesAreSortedSpeakersWithSilhouetteConfidences) {
  const std::string recording = wav(two_voices());
  const Outcome outcome = run(arguments(recording));
  // Confidences are matched loosely, as 1 or 0.9 and more, since they come from floating-point
  // embeddings; times and speakers must match exactly.
  const std::regex expected(
      R"(\{"segments":\[\{"start":0,"end":3,"speaker":0,"confidence":(1|0\.9\d*)\},)"
      R"(\{"start":3,"end":6,"speaker":1,"confidence":(1|0\.9\d*)\}\]\})");
  EXPECT_TRUE(std::regex_match(outcome.text, expected)) << outcome.text;
  EXPECT_EQ(outcome.progress, 1000u);

  // One cluster (asked for, or more asked than the 12 embeddings): one
  // speaker without confidence; a single window: its local speakers.
  for (int speakers : {1, 13}) {
    ClusteringArguments a = arguments(recording);
    a.speakers = speakers;
    EXPECT_EQ(run(a).text, R"({"segments":[{"start":0,"end":6,"speaker":0,"confidence":-2}]})") << speakers;
  }
  // The loud voice comes first but is local speaker 1, so a list in speaker order would begin at
  // 0.5; sorted by start, speaker 1 leads.
  std::vector<float> one_window(kWindow);
  tone(one_window, 0, 8000, kLoud);
  tone(one_window, 8000, kWindow, kQuiet);
  EXPECT_EQ(run(arguments(wav(one_window))).text,
            R"({"segments":[{"start":0,"end":0.5,"speaker":1,"confidence":-2},)"
            R"({"start":0.5,"end":1,"speaker":0,"confidence":-2}]})")
      << "sorted by start";
}

// Runs the two voices over a long recording while `act` is applied to the
// job from another thread once the kit reports progress.
std::string run_while(const ClusteringArguments& base, void (*act)(std::uint64_t)) {
  ClusteringArguments a = base;
  a.job = begin();
  std::atomic<bool> done{false};
  // Waits for the first progress, so that the kit is at work when `act` comes. `done` ends the
  // wait if the run stops without reporting any; `act` is then still applied.
  std::thread other([&] {
    while (!done.load() && progress(a.job) == 0) std::this_thread::yield();
    act(a.job);
  });
  const std::string text = take_text(process_clustering(a));
  done = true;
  other.join();
  end(a.job);
  return text;
}

TEST_F(ClusteringPathTest, CancelDuringTheKitAnswersCancelledAndEndStillReturnsTheText) {
  std::vector<float> long_recording;
  for (int i = 0; i < 10; ++i) {
    const std::vector<float> part = two_voices();
    long_recording.insert(long_recording.end(), part.begin(), part.end());
  }
  const std::string recording = wav(long_recording);
  const ClusteringArguments a = arguments(recording);
  EXPECT_EQ(run_while(a, [](std::uint64_t job) { cancel(job); }), kCancelled);
  const std::string text = run_while(a, [](std::uint64_t job) { end(job); });
  // rfind from position 0 tests only the beginning of the text, enough to show that end() did not
  // stop the run.
  EXPECT_EQ(text.rfind(R"({"segments":[{"start":0,"end":3,"speaker":0,)", 0), 0u) << text.substr(0, 300);
}

TEST_F(ClusteringPathTest, ModelsOrFilesTheKitCannotUseFail) {
  const std::string recording = wav(two_voices());
  ClusteringArguments a = arguments(recording);
  const std::string empty;
  // The pointer is not null, so check_limits passes it and the failure comes from the kit.
  a.segmentation_model_path = empty.c_str();
  EXPECT_EQ(run(a).text, kFailed);
  a = arguments(recording);
  const std::string broken = dir_.write("broken.onnx", "not a model");
  a.embedding_model_path = broken.c_str();
  EXPECT_EQ(run(a).text, kFailed);
  const std::string missing = (dir_.path() / "missing.wav").string();
  EXPECT_EQ(run(arguments(missing)).text, kFailed);
}

// A damaged header declaring almost 4 GiB of samples in a small file is
// refused before the samples array is made.
TEST_F(ClusteringPathTest, AHugeDeclaredSizeFailsBeforeAllocating) {
  // The declared 4294967294 bytes are 2147483647 samples, which would need about 8 GiB as floats;
  // the file holds 1000.
  const std::string path = dir_.write("huge.wav", wav_bytes(std::vector<std::int16_t>(1000, 0), 0xFFFFFFFEu));
  const ClusteringArguments a = arguments(path);
  const int code = rudozazirer::testing::exit_code_with_limited_memory([&] { return run(a).text == kFailed ? 0 : 1; });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace rudozazirer::diarization
