/*
 * Drives the budget functions with hand-built device readings and checks the answers field by
 * field. The tests are tables: a row holds a reading, the job's inputs and the expected reason and
 * sizes, and a loop feeds it through one function and names the row when a check fails. Readings
 * come from two small builders, and no test changes shared state, so rows and tests can run in any
 * order. Many rows come in pairs one byte or one sample apart, which pins the exact boundary of a
 * rule.
 */
#include "processing_devices/budgets.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace core::processing_devices {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// The reserve that applies when the system threshold is smaller. Headroom throughout means free
// memory minus this amount, so 8 GiB free leaves 7.5 GiB.
constexpr std::uint64_t kReserve = 512 * kMiB;
// Model kinds with special sizing are recognised by exact file size: one byte more than this and
// the job is sized by the general gemma rule instead.
constexpr std::uint64_t kE2b = 2'588'147'712;
// A second exact size, used here only with the Android GPU kind. It is 201,474,048 bytes above
// kE2b, and the expected base estimate for it is higher by the same amount (952,254,464 against
// 750,780,416).
constexpr std::uint64_t kE2bGpuLarge = 2'789'621'760;

using K = InferenceModelKind;
using T = ThermalPressure;

InferenceResources reading(std::uint64_t total, std::uint64_t available, std::uint64_t threshold = 0,
                           bool low = false, T thermal = T::Nominal, std::uint32_t processors = 8) {
  // Filled by position, so the order here must follow the members of InferenceResources. A
  // threshold of 0 leaves the default reserve in force.
  return {total, available, threshold, low, thermal, processors};
}
// Free memory exactly `headroom` above the default reserve.
InferenceResources headroom(std::uint64_t bytes, T thermal = T::Nominal, std::uint32_t processors = 8) {
  // Total and available are equal, so neither one alone limits the free memory. This holds only
  // with a zero threshold; a larger one would raise the reserve and shrink the headroom.
  return reading(kReserve + bytes, kReserve + bytes, 0, false, thermal, processors);
}
const InferenceResources kAmple = reading(16 * kGiB, 8 * kGiB);  // headroom 7.5 GiB
// Even here the headroom is kMax minus the reserve, so an estimate that saturates at kMax still
// does not fit. The overflow rows rely on that.
const InferenceResources kUnlimited = reading(kMax, kMax);

// Gives "-" for a granted budget, so that a table can state "no reason" as plain text and a
// failure prints readable words.
std::string reason(const ResourceBudget& b) { return b.defer_reason.value_or("-"); }

// Rows combine several grounds for deferral to show which is tested first. The opening row has no
// total memory, the low flag, critical heat and no model, and must still answer
// resources_unavailable. The reserve check is strict: free memory equal to the reserve passes, and
// one byte less is memory_pressure.
TEST(DecideInferenceBudget, FirstMatchingStepWins) {
  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint64_t model_bytes;
    K kind;
    // A running job is excused from the reserve, model-file and gguf checks, but still has to
    // pause when nothing is available, the low-memory flag is set or the heat is critical.
    bool running;
    const char* reason;  // "-" for none
  } cases[] = {
      {"no total memory beats everything", reading(0, 0, 0, true, T::Critical), 0, K::Gguf, false,
       "resources_unavailable"},
      {"nothing available", reading(8 * kGiB, 0), 1, K::Gemma, false, "memory_pressure"},
      {"nothing available while running", reading(8 * kGiB, 0), 1, K::Gemma, true, "memory_pressure"},
      {"low memory flag while running", reading(8 * kGiB, 8 * kGiB, 0, true), 1, K::Qwen, true,
       "memory_pressure"},
      {"free exactly the reserve", reading(8 * kGiB, kReserve), 1, K::Gguf, false, "model_metadata_required"},
      {"free one byte below the reserve", reading(8 * kGiB, kReserve - 1), 1, K::Gguf, false,
       "memory_pressure"},
      {"free below the reserve while running", reading(8 * kGiB, kReserve - 1), 1, K::Gemma, true, "-"},
      {"free is the smaller of total and available", reading(kReserve - 1, 8 * kGiB), 1, K::Gguf, false,
       "memory_pressure"},
      {"a larger system threshold is the reserve", reading(8 * kGiB, 2 * kGiB - 1, 2 * kGiB), 1, K::Gguf, false,
       "memory_pressure"},
      {"critical while running", reading(8 * kGiB, 4 * kGiB, 0, false, T::Critical), 1, K::Gemma, true,
       "thermal_pressure"},
      {"elevated speech", reading(8 * kGiB, 4 * kGiB, 0, false, T::Elevated), 1, K::Whisper, false,
       "thermal_pressure"},
      {"elevated embedding", reading(8 * kGiB, 4 * kGiB, 0, false, T::Elevated), 1, K::SearchEmbedding, true,
       "thermal_pressure"},
      {"elevated note model goes on", reading(8 * kGiB, 4 * kGiB, 0, false, T::Elevated), 1, K::Gemma, false, "-"},
      {"no model file", kAmple, 0, K::Gemma, false, "model_unavailable"},
      {"no model file while running", kAmple, 0, K::Gemma, true, "-"},
      {"gguf without a model file", kAmple, 0, K::Gguf, false, "model_unavailable"},
      {"gguf whatever the memory", kUnlimited, 3 * kGiB, K::Gguf, false, "model_metadata_required"},
      {"gguf while running", kAmple, 3 * kGiB, K::Gguf, true, "-"},
  };
  for (const Case& c : cases) {
    const ResourceBudget b = decide_inference_budget(c.resources, c.model_bytes, c.kind, c.running);
    EXPECT_EQ(reason(b), c.reason) << c.name;
    // The window belongs to the speech budget built on top of this decision, so it must be absent
    // here whatever the outcome.
    EXPECT_FALSE(b.audio_window_samples) << c.name;
    // The reserve is filled in for deferrals too, including the one for a device without any
    // memory reading.
    EXPECT_GE(b.reserve_bytes, kReserve) << c.name;
    // A running job that may go on is not sized again, so zeros here mean "not computed" rather
    // than "needs nothing".
    if (c.running && !b.defer_reason) {
      EXPECT_EQ(b.context_tokens, 0u) << c.name;
      EXPECT_EQ(b.note_chunk_bytes, 0u) << c.name;
      EXPECT_EQ(b.estimated_job_bytes, 0u) << c.name;
    }
  }
}

// The count is half the processors, at most 4 and at least 1: 5 gives 2, 64 gives 4 and 0 gives 1.
// Unknown, moderate and elevated heat lower the cap to 2. Critical does not, so 8 processors still
// show 4, because that job is deferred anyway.
TEST(DecideInferenceBudget, ThreadsFollowProcessorsAndThermalState) {
  struct Case {
    std::uint32_t processors;
    T thermal;
    std::uint32_t threads;
  } cases[] = {
      {8, T::Nominal, 4},  {8, T::Unknown, 2},  {8, T::Moderate, 2}, {8, T::Elevated, 2}, {8, T::Critical, 4},
      {64, T::Nominal, 4}, {5, T::Nominal, 2},  {4, T::Moderate, 2}, {3, T::Nominal, 1},  {3, T::Unknown, 1},
      {3, T::Critical, 1}, {2, T::Nominal, 1},  {1, T::Nominal, 1},  {0, T::Nominal, 1},  {0, T::Critical, 1},
  };
  for (const Case& c : cases) {
    // A gguf request stops before any sizing, so it shows the common count.
    const ResourceBudget b =
        decide_inference_budget(reading(16 * kGiB, 8 * kGiB, 0, false, c.thermal, c.processors), 1, K::Gguf, false);
    // Every row here ends in a deferral, so this also shows that the thread count is set before
    // the reason is decided.
    EXPECT_EQ(b.threads, c.threads) << c.processors << " processors, state " << static_cast<int>(c.thermal);
    EXPECT_EQ(b.reserve_bytes, kReserve);
  }
}

// Context starts at a base size and grows with the headroom left above the base estimate, in steps
// of 256 tokens. For a 1 GiB gemma model with room for 300 more tokens at 262,144 bytes each, 300
// rounds down to 256, which gives 2048 + 256 = 2304.
TEST(DecideInferenceBudget, SizingRules) {
  constexpr std::uint64_t kGemmaBase = kGiB + 805'306'368;  // for a 1 GiB model
  struct Case {
    const char* name;
    K kind;
    std::uint64_t model_bytes;
    // The Android GPU rows separate total from available memory. With 700 MiB available the
    // headroom is 188 MiB, far under the base estimate, yet a recognised file is admitted at its
    // smallest context of 1024 because total memory minus the reserve covers the base. A file of
    // another size gets no such allowance.
    InferenceResources resources;
    const char* reason;
    // Zero for a deferred note model and for whisper. The embedding kind reports 256 even when it
    // is deferred.
    std::uint32_t context;
    // Half the context less 256 in each granted note-model row: 2048 gives 768, and 32768 gives
    // 16128.
    std::uint64_t chunk;
    // A deferral for memory still reports the estimate that failed to fit. Whisper takes twice the
    // model plus 256 MiB. Embedding takes three times the model plus 201,326,592 bytes, but at
    // least 256 MiB, so a 1000-byte model lands on that floor.
    std::uint64_t estimate;
    // The CPU kind drops to 2 threads only for the recognised file size, and embedding uses one
    // thread.
    std::uint32_t threads;
  } cases[] = {
      {"gemma at its base", K::Gemma, kGiB, headroom(1'879'048'192), "-", 2048, 768, 1'879'048'192, 4},
      {"gemma a byte short", K::Gemma, kGiB, headroom(1'879'048'191), "insufficient_memory", 0, 0, 1'879'048'192, 4},
      {"gemma at its largest", K::Gemma, kGiB, headroom(3'489'660'928), "-", 8192, 3840, 3'489'660'928, 4},
      {"gemma above its largest", K::Gemma, kGiB, kUnlimited, "-", 8192, 3840, 3'489'660'928, 4},
      {"gemma rounds down to 256", K::Gemma, kGiB, headroom(kGemmaBase + 300 * 262'144 + 5), "-", 2304, 896,
       kGemmaBase + 256 * 262'144, 4},
      {"qwen stops at 4096", K::Qwen, kGiB, kUnlimited, "-", 4096, 1792, 1'677'721'600, 4},
      {"qwen a byte short", K::Qwen, kGiB, headroom(1'577'058'303), "insufficient_memory", 0, 0, 1'577'058'304, 4},
      {"e2b known file reaches 32768", K::GemmaTextE2b, kE2b, kUnlimited, "-", 32768, 16128,
       1'354'760'192 + 31'744ull * 143'360, 4},
      {"e2b other file is sized as gemma", K::GemmaTextE2b, kE2b + 1, kUnlimited, "-", 8192, 3840,
       kE2b + 1 + 805'306'368 + 6144ull * 262'144, 4},
      {"e2b cpu known file", K::GemmaTextE2bCpu, kE2b, kUnlimited, "-", 32768, 16128,
       1'354'760'192 + 31'744ull * 344'064, 2},
      {"e2b cpu known file deferred", K::GemmaTextE2bCpu, kE2b, headroom(kGiB), "insufficient_memory", 0, 0,
       1'354'760'192, 2},
      {"e2b cpu other file", K::GemmaTextE2bCpu, kGiB, kUnlimited, "-", 8192, 3840, 3'489'660'928, 4},
      {"android gpu admitted on total memory", K::GemmaTextE2bAndroidGpu, kE2b, reading(8 * kGiB, 700 * kMiB), "-",
       1024, 256, 750'780'416, 4},
      {"android gpu large file admitted on total memory", K::GemmaTextE2bAndroidGpu, kE2bGpuLarge,
       reading(kReserve + 952'254'464, 600 * kMiB), "-", 1024, 256, 952'254'464, 4},
      {"android gpu large file with too little total", K::GemmaTextE2bAndroidGpu, kE2bGpuLarge,
       reading(kReserve + 952'254'463, 600 * kMiB), "insufficient_memory", 0, 0, 952'254'464, 4},
      {"android gpu large file sized", K::GemmaTextE2bAndroidGpu, kE2bGpuLarge,
       headroom(952'254'464 + 1000 * 143'360), "-", 1792, 640, 952'254'464 + 768ull * 143'360, 4},
      {"android gpu other file has no total-memory grace", K::GemmaTextE2bAndroidGpu, kGiB,
       reading(8 * kGiB, 700 * kMiB), "insufficient_memory", 0, 0, kGemmaBase, 4},
      {"whisper fits exactly", K::Whisper, kGiB, headroom(2 * kGiB + 256 * kMiB), "-", 0, 0, 2 * kGiB + 256 * kMiB,
       4},
      {"whisper a byte short", K::Whisper, kGiB, headroom(2 * kGiB + 256 * kMiB - 1), "insufficient_memory", 0, 0,
       2 * kGiB + 256 * kMiB, 4},
      {"embedding floor", K::SearchEmbedding, 1000, kAmple, "-", 256, 0, 268'435'456, 1},
      {"embedding deferred keeps its shape", K::SearchEmbedding, kGiB, headroom(kGiB), "insufficient_memory", 256, 0,
       3 * kGiB + 201'326'592, 1},
      {"whisper model of 2^63 saturates", K::Whisper, 1ull << 63, kUnlimited, "insufficient_memory", 0, 0, kMax, 4},
      {"gemma model of 2^64-1 saturates", K::Gemma, kMax, kUnlimited, "insufficient_memory", 0, 0, kMax, 4},
      {"embedding model of 2^64-1 saturates", K::SearchEmbedding, kMax, kUnlimited, "insufficient_memory", 256, 0,
       kMax, 1},
  };
  for (const Case& c : cases) {
    // Sizing happens only for jobs that have not started, hence the fixed false. The saturation
    // rows matter most here: doubling a 2^63-byte model with wrapping arithmetic would give 0,
    // leave an estimate of 256 MiB and let the job in.
    const ResourceBudget b = decide_inference_budget(c.resources, c.model_bytes, c.kind, false);
    EXPECT_EQ(reason(b), c.reason) << c.name;
    EXPECT_EQ(b.context_tokens, c.context) << c.name;
    EXPECT_EQ(b.note_chunk_bytes, c.chunk) << c.name;
    EXPECT_EQ(b.estimated_job_bytes, c.estimate) << c.name;
    EXPECT_EQ(b.threads, c.threads) << c.name;
    EXPECT_FALSE(b.audio_window_samples) << c.name;
  }
}

// Samples cost 16 bytes each on top of the model's estimate. The window is the whole recording
// when it is short. For long audio it shrinks with the spare memory, so a spare GiB gives 2^20
// samples, but it does not go under 480,000 (30 seconds). If even those do not fit, the job is
// deferred.
TEST(SpeechBudget, AudioWindowAndThreads) {
  constexpr std::uint64_t kModel = 100 * kMiB;
  // The model's share before any audio: 200 MiB + 256 MiB = 456 MiB.
  constexpr std::uint64_t kEstimate = 2 * kModel + 256 * kMiB;
  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint64_t audio_samples;
    bool running;
    const char* reason;
    // A window of 0 and no window are different answers. No audio gives 0 with the job granted,
    // while a deferral before the window is worked out leaves it empty.
    std::optional<std::uint64_t> window;
    // For a running job only the audio is counted, 16,000 bytes for 1000 samples, since its model
    // is already loaded and the window is taken from the whole headroom.
    std::uint64_t estimate;
    // Audio beyond 480,000 samples gets a quarter of the processors instead of half: 8 give 2, 16
    // give 4 and 3 give 1. Elevated heat, which makes the central decision defer speech, is let
    // through here with one thread.
    std::uint32_t threads;
  } cases[] = {
      {"no audio", kAmple, 0, false, "-", 0, kEstimate, 4},
      {"short audio is held whole", kAmple, 100'000, false, "-", 100'000, kEstimate + 1'600'000, 4},
      {"a GiB spare gives 2^20 samples", headroom(kEstimate + kGiB), 10'000'000, false, "-", 1'048'576,
       kEstimate + 16 * 1'048'576, 2},
      {"spare for exactly the first 30 s", headroom(kEstimate + 16 * 480'000), 480'000, false, "-", 480'000,
       kEstimate + 16 * 480'000, 4},
      {"a byte short of the first 30 s", headroom(kEstimate + 16 * 480'000 - 1), 960'000, false,
       "insufficient_memory", 480'000, kEstimate + 16 * 480'000, 2},
      {"long audio on 16 processors", headroom(kEstimate + kGiB, T::Nominal, 16), 480'001, false, "-", 480'001,
       kEstimate + 16 * 480'001, 4},
      {"long audio on 3 processors", headroom(kEstimate + kGiB, T::Nominal, 3), 480'001, false, "-", 480'001,
       kEstimate + 16 * 480'001, 1},
      {"elevated reads as moderate with one thread", headroom(kEstimate + kGiB, T::Elevated), 1000, false, "-", 1000,
       kEstimate + 16'000, 1},
      {"critical defers without a window", headroom(kEstimate + kGiB, T::Critical), 1000, false, "thermal_pressure",
       std::nullopt, 0, 4},
      {"model too large has no window", headroom(kEstimate - 1), 1000, false, "insufficient_memory", std::nullopt,
       kEstimate, 4},
      {"running is windowed from the whole headroom", headroom(kGiB), 1000, true, "-", 1000, 16'000, 4},
  };
  for (const Case& c : cases) {
    const ResourceBudget b = inference_budget(c.resources, kModel, c.audio_samples, c.running);
    EXPECT_EQ(reason(b), c.reason) << c.name;
    EXPECT_EQ(b.audio_window_samples, c.window) << c.name;
    EXPECT_EQ(b.estimated_job_bytes, c.estimate) << c.name;
    EXPECT_EQ(b.threads, c.threads) << c.name;
    EXPECT_EQ(b.context_tokens, 0u) << c.name;
  }
}

// Audio must hold between 1 and 2,147,483,629 samples, and that is checked before memory: with
// both wrong the reason is audio_unavailable. Its length does not enter the estimate, so one hour
// and the longest recording need the same memory.
TEST(SeparationBudget, EstimateAudioRangeAndMemory) {
  constexpr std::uint64_t kModel = 104'857'600;
  // The 1.5 GiB floor, which a 100 MiB model does not exceed. A 1 GiB model does, and comes to 3
  // GiB.
  constexpr std::uint64_t kEstimate = 1'610'612'736;
  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint64_t model_bytes;
    std::uint64_t audio_samples;
    bool running;
    const char* reason;
    // Stays 0 when the answer falls before sizing, as for a running job or a thermal deferral. An
    // audio deferral already carries the estimate.
    std::uint64_t estimate;
  } cases[] = {
      {"small model takes the floor", kAmple, kModel, 57'600'000, false, "-", kEstimate},
      {"large model doubles", kAmple, kGiB, 1, false, "-", 3 * kGiB},
      {"longest audio", kAmple, kModel, 2'147'483'629, false, "-", kEstimate},
      {"no audio", kAmple, kModel, 0, false, "audio_unavailable", kEstimate},
      {"audio one past the longest", kAmple, kModel, 2'147'483'630, false, "audio_unavailable", kEstimate},
      {"audio checked before memory", headroom(kEstimate - 1), kModel, 0, false, "audio_unavailable", kEstimate},
      {"fits exactly", headroom(kEstimate), kModel, 16'000, false, "-", kEstimate},
      {"a byte short", headroom(kEstimate - 1), kModel, 16'000, false, "insufficient_memory", kEstimate},
      {"running is not sized or checked", kAmple, kModel, 0, true, "-", 0},
      {"elevated defers", headroom(4 * kGiB, T::Elevated), kModel, 16'000, false, "thermal_pressure", 0},
      {"saturating model", kUnlimited, kMax / 2 + 1, 16'000, false, "insufficient_memory", kMax},
  };
  for (const Case& c : cases) {
    const ResourceBudget b = separation_budget(c.resources, c.model_bytes, c.audio_samples, c.running);
    EXPECT_EQ(reason(b), c.reason) << c.name;
    EXPECT_EQ(b.estimated_job_bytes, c.estimate) << c.name;
    EXPECT_EQ(b.threads, 2u) << c.name;
    EXPECT_EQ(b.context_tokens, 0u) << c.name;
    EXPECT_FALSE(b.audio_window_samples) << c.name;
  }
}

// Memory is the speech estimate, 4 bytes per sample, 49,152 per window and 108 per pair of
// windows. A shift of 0.1 starts a window every 16,000 samples, so one hour (57,600,000 samples)
// has 3600 and needs 2,138,377,216 bytes. At 0.25 there are 1440 windows and 856,477,696 bytes, at
// 0.5 there are 720 and 653,126,656. A partial window counts as a whole one, so 16,001 samples
// make 2.
TEST(RudozazirerBudget, FinestShiftThatFits) {
  constexpr std::uint64_t kModel = 31'457'280;
  constexpr std::uint64_t kSpeech = 2 * kModel + 268'435'456;
  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint64_t audio_samples;
    bool running;
    const char* reason;
    // The shift stays at 0.1 when the speech decision alone settles the answer, as for a running
    // job, critical heat or a model that is too large. When no shift is accepted it is 0.5, the
    // coarsest one tried, and the estimate belongs to that shift.
    float ratio;
    std::uint64_t estimate;
  } cases[] = {
      {"ample memory", kAmple, 57'600'000, false, "-", 0.1f, 2'138'377'216},
      {"1 GiB available", reading(16 * kGiB, kGiB), 57'600'000, false, "insufficient_memory", 0.5f, 653'126'656},
      {"quarter shift fits exactly", headroom(856'477'696), 57'600'000, false, "-", 0.25f, 856'477'696},
      {"half shift fits exactly", headroom(653'126'656), 57'600'000, false, "-", 0.5f, 653'126'656},
      {"partial window counts", kAmple, 16'001, false, "-", 0.1f, kSpeech + 4 * 16'001 + 2 * 49'152 + 4 * 108},
      {"no audio", kAmple, 0, false, "insufficient_memory", 0.5f, kSpeech},
      {"longest audio", kUnlimited, 2'147'483'647, false, "-", 0.1f,
       kSpeech + 4 * 2'147'483'647ull + 49'152ull * 134'218 + 108ull * 134'218 * 134'218},
      {"audio one past the longest", kUnlimited, 2'147'483'648, false, "insufficient_memory", 0.5f,
       kSpeech + 4 * 2'147'483'648ull + 49'152ull * 26'844 + 108ull * 26'844 * 26'844},
      {"saturating audio", kUnlimited, kMax, false, "insufficient_memory", 0.5f, kMax},
      {"running keeps the speech decision", kAmple, 0, true, "-", 0.1f, 0},
      {"elevated reads as moderate", headroom(4 * kGiB, T::Elevated), 16'000, false, "-", 0.1f,
       kSpeech + 64'000 + 49'152 + 108},
      {"critical defers", headroom(4 * kGiB, T::Critical), 16'000, false, "thermal_pressure", 0.1f, 0},
      {"speech model too large", headroom(kSpeech - 1), 16'000, false, "insufficient_memory", 0.1f, kSpeech},
  };
  for (const Case& c : cases) {
    const RudozazirerResourceBudget b = rudozazirer_budget(c.resources, kModel, c.audio_samples, c.running);
    EXPECT_EQ(reason(b.budget), c.reason) << c.name;
    // Compared exactly, so the function has to return these very float values and not a nearby
    // computed one.
    EXPECT_EQ(b.window_shift_ratio, c.ratio) << c.name;
    EXPECT_EQ(b.budget.estimated_job_bytes, c.estimate) << c.name;
    EXPECT_LE(b.budget.threads, 2u) << c.name;
    EXPECT_EQ(b.budget.context_tokens, 0u) << c.name;
  }
}

// A stream is not charged for its length: the estimate is the speech model's share alone, even at
// the longest audio. The range is the one used for separation, with audio_unavailable outside it,
// and the central decision comes first, so critical heat wins over missing audio.
TEST(RudozazirerBudget, StreamingChecksOnlyTheAudioRange) {
  constexpr std::uint64_t kModel = 31'457'280;
  constexpr std::uint64_t kSpeech = 2 * kModel + 268'435'456;
  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint64_t audio_samples;
    bool running;
    const char* reason;
    std::uint64_t estimate;
    std::uint32_t threads;
  } cases[] = {
      {"no audio", kAmple, 0, false, "audio_unavailable", kSpeech, 2},
      {"longest audio", kAmple, 2'147'483'629, false, "-", kSpeech, 2},
      {"audio one past the longest", kAmple, 2'147'483'630, false, "audio_unavailable", kSpeech, 2},
      {"elevated reads as moderate", headroom(4 * kGiB, T::Elevated, 16), 16'000, false, "-", kSpeech, 2},
      {"critical defers first", headroom(4 * kGiB, T::Critical), 0, false, "thermal_pressure", 0, 2},
      {"few processors", headroom(4 * kGiB, T::Nominal, 2), 16'000, false, "-", kSpeech, 1},
  };
  for (const Case& c : cases) {
    const RudozazirerResourceBudget b =
        streaming_rudozazirer_budget(c.resources, kModel, c.audio_samples, c.running);
    EXPECT_EQ(reason(b.budget), c.reason) << c.name;
    EXPECT_EQ(b.window_shift_ratio, 0.1f) << c.name;
    EXPECT_EQ(b.budget.estimated_job_bytes, c.estimate) << c.name;
    EXPECT_EQ(b.budget.threads, c.threads) << c.name;
  }
}

// Unlike other jobs, a running capture also pauses when free memory drops below the reserve, here
// at least 1 GiB. Only the check of the estimate is skipped for it. Three or fewer processors give
// recording_priority, but a thermal reason goes before that and a memory reason before both.
TEST(LiveCaptureBudget, RecordingComesFirst) {
  constexpr std::uint64_t kModel = 10 * kMiB;
  // Eight seconds at 16,000 samples make 128,000, at 16 bytes each. The window is fixed, so this
  // is the same for every reading.
  constexpr std::uint64_t kEstimate = 2 * kModel + 256 * kMiB + 16 * 128'000;
  struct Case {
    const char* name;
    InferenceResources resources;
    bool running;
    const char* reason;
    std::uint64_t reserve;
  } cases[] = {
      {"ample memory", kAmple, false, "-", kGiB},
      {"two processors", reading(16 * kGiB, 8 * kGiB, 0, false, T::Nominal, 2), false, "recording_priority", kGiB},
      {"three processors", reading(16 * kGiB, 8 * kGiB, 0, false, T::Nominal, 3), false, "recording_priority", kGiB},
      {"elevated", reading(16 * kGiB, 8 * kGiB, 0, false, T::Elevated), false, "thermal_pressure", kGiB},
      {"elevated on two processors", reading(16 * kGiB, 8 * kGiB, 0, false, T::Elevated, 2), false,
       "thermal_pressure", kGiB},
      {"elevated keeps an earlier reason", reading(16 * kGiB, 8 * kGiB, 0, true, T::Elevated), false,
       "memory_pressure", kGiB},
      {"system threshold above 1 GiB", reading(16 * kGiB, 8 * kGiB, 2 * kGiB), false, "-", 2 * kGiB},
      {"free below 1 GiB", reading(16 * kGiB, 900 * kMiB), false, "memory_pressure", kGiB},
      {"free below 1 GiB while running", reading(16 * kGiB, 900 * kMiB), true, "memory_pressure", kGiB},
      {"free exactly reserve and estimate", reading(16 * kGiB, kGiB + kEstimate), false, "-", kGiB},
      {"a byte short of reserve and estimate", reading(16 * kGiB, kGiB + kEstimate - 1), false,
       "insufficient_memory", kGiB},
      {"a byte short while running", reading(16 * kGiB, kGiB + kEstimate - 1), true, "-", kGiB},
      {"no memory at all", reading(0, 0), false, "resources_unavailable", kGiB},
  };
  for (const Case& c : cases) {
    const ResourceBudget b = live_capture_budget(c.resources, kModel, c.running);
    EXPECT_EQ(reason(b), c.reason) << c.name;
    EXPECT_EQ(b.reserve_bytes, c.reserve) << c.name;
  }
  // The table covers only reason and reserve, so the sizes of a granted capture are checked once
  // here.
  const ResourceBudget granted = live_capture_budget(kAmple, kModel, false);
  EXPECT_EQ(granted.audio_window_samples, 128'000u);
  EXPECT_EQ(granted.estimated_job_bytes, kEstimate);
  EXPECT_EQ(granted.threads, 4u);
}

// The cache is one 64th of the spare memory, held between 512 and 8192 KiB: 256 MiB spare gives
// 4096. Spare is available memory minus the raw system threshold, without the 512 MiB reserve, and
// stops at 0 when the threshold is larger. A wrapped difference would give the largest cache and
// permission to run.
TEST(SearchStepBudget, CacheSizeAndPermission) {
  // Without a reading the step goes ahead with the smallest cache; only an actual reading can
  // refuse it.
  const SearchStepBudget none = search_step_budget(std::nullopt);
  EXPECT_EQ(none.cache_kib, 512u);
  EXPECT_TRUE(none.allowed);

  struct Case {
    const char* name;
    InferenceResources resources;
    std::uint32_t cache_kib;
    bool allowed;
  } cases[] = {
      {"exactly 32 MiB spare", reading(16 * kGiB, 32 * kMiB), 512, true},
      {"a byte under 32 MiB", reading(16 * kGiB, 32 * kMiB - 1), 512, false},
      {"256 MiB spare", reading(16 * kGiB, 256 * kMiB), 4096, true},
      {"the raw threshold is taken off", reading(16 * kGiB, 1280 * kMiB, kGiB), 4096, true},
      {"threshold above free", reading(16 * kGiB, kGiB, 2 * kGiB), 512, false},
      {"capped at 8192", kUnlimited, 8192, true},
      {"low memory", reading(16 * kGiB, 8 * kGiB, 0, true), 8192, false},
      {"critical", reading(16 * kGiB, 8 * kGiB, 0, false, T::Critical), 8192, false},
      {"elevated still allowed", reading(16 * kGiB, 8 * kGiB, 0, false, T::Elevated), 8192, true},
  };
  for (const Case& c : cases) {
    const SearchStepBudget b = search_step_budget(c.resources);
    // The size is worked out independently of permission, so a refused step can still show 8192.
    EXPECT_EQ(b.cache_kib, c.cache_kib) << c.name;
    EXPECT_EQ(b.allowed, c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace core::processing_devices
