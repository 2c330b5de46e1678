/*
 * Decides whether a model job may start or go on with the memory, heat and processors at hand, and
 * how many threads, tokens or audio samples it gets. decide_inference_budget applies the common
 * checks and sizes the job through size_job; the speech, separation, diarization and live capture
 * functions start from its answer and tighten it. A refusal is a defer_reason in the returned
 * budget, whose other fields may still be filled. Sizes are computed with saturating arithmetic,
 * so huge inputs end in a refusal rather than wrapping to a small estimate.
 */
#include "processing_devices/budgets.h"

#include <algorithm>
#include <limits>
#include <string>

namespace core::processing_devices {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinimumReserve = 512 * kMiB;
constexpr std::uint64_t kLiveCaptureReserve = 1024 * kMiB;
constexpr std::uint64_t kFirstAudioWindow = 30 * kSamplesPerSecond;  // 480,000
constexpr std::uint64_t kLiveCaptureWindow = 8 * kSamplesPerSecond;  // 128,000
// The first window of 480,000 samples therefore costs 7,680,000 bytes.
constexpr std::uint64_t kBytesPerHeldSample = 16;
// Audio lengths the separation and streaming models take.
constexpr std::uint64_t kLongestSeparableAudio = 2'147'483'629;
// Audio lengths a finished-recording diarization takes.
constexpr std::uint64_t kLongestDiarizedAudio = 2'147'483'647;

// Two model files whose runtime footprint is known rather than derived.
constexpr std::uint64_t kE2bModelBytes = 2'588'147'712;
constexpr std::uint64_t kE2bAndroidGpuLargeModelBytes = 2'789'621'760;

// These three clamp instead of wrapping: add and mul stop at kMax, which exceeds any realistic
// headroom, and sub stops at 0, so a shortage reads as no headroom.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t reserve_of(const InferenceResources& r) {
  return std::max(r.low_memory_threshold_bytes, kMinimumReserve);
}
// The smaller of the two, so an available figure above the total is not believed.
std::uint64_t free_of(const InferenceResources& r) {
  return std::min(r.total_memory_bytes, r.available_memory_bytes);
}

// Half the processors, capped by heat: 8 processors give 4 threads when nominal and 2 when
// moderate or elevated. The critical state shares the higher cap, but decide_inference_budget
// defers there anyway.
std::uint32_t common_threads(const InferenceResources& r) {
  if (r.processor_count < 2) return 1;
  const std::uint32_t cap =
      r.thermal_pressure == ThermalPressure::Nominal || r.thermal_pressure == ThermalPressure::Critical ? 4 : 2;
  return std::min(r.processor_count / 2, cap);
}

// Replaces any reason already set, so callers return or test defer_reason before adding their own;
// that keeps the first reason found.
void defer(ResourceBudget& budget, std::string_view reason) { budget.defer_reason = std::string(reason); }

// A language model's context grows from `lowest` by one token per
// `per_token` bytes of headroom above `base`.
struct ContextRule {
  std::uint64_t base;
  std::uint32_t lowest;
  std::uint32_t largest;
  std::uint64_t per_token;
};

// The model file's exact size picks a fixed base for the known E2b files. An E2b kind with any
// other size leaves the switch and gets the general rule at the end, whose base grows with the
// file.
ContextRule context_rule(InferenceModelKind kind, std::uint64_t model_bytes) {
  constexpr std::uint64_t kE2bBase = 1'354'760'192;
  switch (kind) {
    case InferenceModelKind::Qwen:
      return {add(model_bytes, 503'316'480), 2048, 4096, 49'152};
    case InferenceModelKind::GemmaTextE2b:
      if (model_bytes == kE2bModelBytes) return {kE2bBase, 1024, 32768, 143'360};
      break;
    case InferenceModelKind::GemmaTextE2bCpu:
      if (model_bytes == kE2bModelBytes) return {kE2bBase, 1024, 32768, 344'064};
      break;
    case InferenceModelKind::GemmaTextE2bAndroidGpu:
      if (model_bytes == kE2bModelBytes) return {750'780'416, 1024, 32768, 143'360};
      if (model_bytes == kE2bAndroidGpuLargeModelBytes) return {952'254'464, 1024, 32768, 143'360};
      break;
    default:
      break;
  }
  return {add(model_bytes, 805'306'368), 2048, 8192, 262'144};
}

bool is_named_android_gpu_model(InferenceModelKind kind, std::uint64_t model_bytes) {
  return kind == InferenceModelKind::GemmaTextE2bAndroidGpu &&
         (model_bytes == kE2bModelBytes || model_bytes == kE2bAndroidGpuLargeModelBytes);
}

// `context` must be at least rule.lowest, or the unsigned subtraction wraps; the lowest values,
// 1024 and 2048, also keep it above the 512 taken off here. A context of 4096 gives note chunks of
// (4096 - 512) / 2 = 1792 bytes.
void set_context(ResourceBudget& budget, const ContextRule& rule, std::uint32_t context) {
  budget.context_tokens = context;
  budget.note_chunk_bytes = (std::uint64_t{context} - 512) / 2;
  budget.estimated_job_bytes = add(rule.base, mul(context - rule.lowest, rule.per_token));
}

// Sizes an admitted job of `kind` within `headroom` bytes.
void size_job(ResourceBudget& budget, const InferenceResources& r, std::uint64_t model_bytes,
              InferenceModelKind kind, std::uint64_t headroom) {
  // Twice the model plus 256 MiB: a 100 MiB model needs 456 MiB.
  if (kind == InferenceModelKind::Whisper) {
    budget.estimated_job_bytes = add(mul(2, model_bytes), 268'435'456);
    if (budget.estimated_job_bytes > headroom) defer(budget, defer_reason::kInsufficientMemory);
    return;
  }
  if (kind == InferenceModelKind::SearchEmbedding) {
    budget.context_tokens = 256;
    budget.threads = 1;
    // Three times the model plus 192 MiB, but at least 256 MiB; the floor decides for models below
    // about 21 MiB.
    budget.estimated_job_bytes = std::max(add(mul(3, model_bytes), 201'326'592), std::uint64_t{268'435'456});
    if (budget.estimated_job_bytes > headroom) defer(budget, defer_reason::kInsufficientMemory);
    return;
  }
  if (kind == InferenceModelKind::GemmaTextE2bCpu && model_bytes == kE2bModelBytes) {
    budget.threads = std::min(budget.threads, std::uint32_t{2});
  }
  const ContextRule rule = context_rule(kind, model_bytes);
  if (headroom < rule.base) {
    // The named Android GPU models are still admitted, at the lowest context, when total memory
    // less the reserve covers the base, even though free memory does not.
    if (is_named_android_gpu_model(kind, model_bytes) && sub(r.total_memory_bytes, budget.reserve_bytes) >= rule.base) {
      set_context(budget, rule, rule.lowest);
      return;
    }
    defer(budget, defer_reason::kInsufficientMemory);
    // The refusal still reports the least the job would have needed.
    budget.estimated_job_bytes = rule.base;
    return;
  }
  const std::uint64_t grown = add(rule.lowest, (headroom - rule.base) / rule.per_token);
  const std::uint64_t capped = std::min(grown, std::uint64_t{rule.largest});
  // Rounded down to a multiple of 256, so the estimate stays within the headroom. For Qwen with
  // 100,000,000 bytes above the base, 2034 tokens are added to 2048, and 4082 becomes 3840. Every
  // rule's lowest is itself a multiple of 256, so rounding never goes below it.
  set_context(budget, rule, static_cast<std::uint32_t>(capped / 256 * 256));
}

// The speech decision with an "elevated" state read as "moderate".
ResourceBudget decide_whisper_without_elevated(InferenceResources r, std::uint64_t model_bytes, bool running) {
  // Changes only this copy. Without it, decide_inference_budget would defer a Whisper job in the
  // elevated state.
  if (r.thermal_pressure == ThermalPressure::Elevated) r.thermal_pressure = ThermalPressure::Moderate;
  return decide_inference_budget(r, model_bytes, InferenceModelKind::Whisper, running);
}

bool within(std::uint64_t samples, std::uint64_t longest) { return samples >= 1 && samples <= longest; }

}  // namespace

// The first matching check gives the reason, so their order matters: a total of 0 is reported as
// missing resources before it can look like memory pressure. Reserve and threads are set before
// any check.
ResourceBudget decide_inference_budget(const InferenceResources& r, std::uint64_t model_bytes,
                                       InferenceModelKind kind, bool running) {
  ResourceBudget budget;
  budget.reserve_bytes = reserve_of(r);
  budget.threads = common_threads(r);
  const std::uint64_t free = free_of(r);

  if (r.total_memory_bytes == 0) {
    defer(budget, defer_reason::kResourcesUnavailable);
  } else if (r.available_memory_bytes == 0 || r.low_memory || (free < budget.reserve_bytes && !running)) {
    // A running job may dip below the reserve, but a low-memory signal or no available memory at
    // all stops it too.
    defer(budget, defer_reason::kMemoryPressure);
  } else if (r.thermal_pressure == ThermalPressure::Critical ||
             (r.thermal_pressure == ThermalPressure::Elevated &&
              (kind == InferenceModelKind::Whisper || kind == InferenceModelKind::SearchEmbedding))) {
    defer(budget, defer_reason::kThermalPressure);
  } else if (running) {
    // Already under way: it may go on; nothing is sized again.
  } else if (model_bytes == 0) {
    defer(budget, defer_reason::kModelUnavailable);
  } else if (kind == InferenceModelKind::Gguf) {
    defer(budget, defer_reason::kModelMetadataRequired);
  } else {
    size_job(budget, r, model_bytes, kind, sub(free, budget.reserve_bytes));
  }
  return budget;
}

ResourceBudget inference_budget(const InferenceResources& r, std::uint64_t model_bytes, std::uint64_t audio_samples,
                                bool running) {
  // Taken from the original reading, because the helper below turns elevated into moderate; such a
  // job is allowed but gets a single thread.
  const bool elevated = r.thermal_pressure == ThermalPressure::Elevated;
  ResourceBudget budget = decide_whisper_without_elevated(r, model_bytes, running);
  if (elevated) budget.threads = 1;
  // Audio longer than 30 seconds gets at most a quarter of the processors: with 8 of them, 4
  // threads drop to 2.
  if (audio_samples > kFirstAudioWindow) {
    budget.threads = std::min(budget.threads, std::max(std::uint32_t{1}, r.processor_count / 4));
  }
  if (budget.defer_reason) return budget;

  const std::uint64_t headroom = sub(free_of(r), budget.reserve_bytes);
  const std::uint64_t spare = sub(headroom, budget.estimated_job_bytes);
  const std::uint64_t first = std::min(audio_samples, kFirstAudioWindow);
  std::uint64_t window = 0;
  // The whole first window must fit. Dividing the spare bytes, rather than multiplying the
  // samples, avoids overflow. This check applies to running jobs as well.
  if (spare / kBytesPerHeldSample < first) {
    window = first;
    defer(budget, defer_reason::kInsufficientMemory);
  } else {
    // Beyond the first window, one sample is held per 1024 spare bytes, which uses 1/64 of the
    // spare memory. With 1 GiB spare, 2,000,000 samples get a window of 1,048,576, while 600,000
    // samples are held whole.
    window = std::min(audio_samples, std::max(first, spare / 1024));
  }
  budget.audio_window_samples = window;
  budget.estimated_job_bytes = add(budget.estimated_job_bytes, mul(kBytesPerHeldSample, window));
  return budget;
}

ResourceBudget separation_budget(const InferenceResources& r, std::uint64_t model_bytes, std::uint64_t audio_samples,
                                 bool running) {
  // Passes the thermal state unchanged, so elevated heat defers separation where inference_budget
  // would go on. The Whisper estimate checked inside is smaller than the one below, so it refuses
  // no job that would fit here.
  ResourceBudget budget = decide_inference_budget(r, model_bytes, InferenceModelKind::Whisper, running);
  budget.threads = std::min(budget.threads, std::uint32_t{2});
  if (running || budget.defer_reason) return budget;

  // The 1536 MiB floor decides for models under 256 MiB: 200 MiB gives 1536 MiB, 400 MiB gives
  // 1824 MiB.
  const std::uint64_t estimate = std::max(add(mul(2, model_bytes), 1024 * kMiB), std::uint64_t{1536 * kMiB});
  budget.estimated_job_bytes = estimate;
  if (!within(audio_samples, kLongestSeparableAudio)) {
    defer(budget, defer_reason::kAudioUnavailable);
  } else if (free_of(r) < add(estimate, budget.reserve_bytes)) {
    defer(budget, defer_reason::kInsufficientMemory);
  }
  return budget;
}

RudozazirerResourceBudget rudozazirer_budget(const InferenceResources& r, std::uint64_t model_bytes,
                                             std::uint64_t audio_samples, bool running) {
  RudozazirerResourceBudget out{decide_whisper_without_elevated(r, model_bytes, running), 0.1f};
  ResourceBudget& budget = out.budget;
  budget.threads = std::min(budget.threads, std::uint32_t{2});
  if (budget.defer_reason || running) return out;

  struct Shift {
    float ratio;
    std::uint64_t step;
  };
  static constexpr Shift kShifts[] = {{0.1f, 16'000}, {0.25f, 40'000}, {0.5f, 80'000}};
  const std::uint64_t headroom = sub(free_of(r), budget.reserve_bytes);
  const bool audio_ok = within(audio_samples, kLongestDiarizedAudio);
  const std::uint64_t fixed = add(add(mul(2, model_bytes), 268'435'456), mul(4, audio_samples));
  // Tries the finest shift first and takes the first that fits. The ratio and estimate are stored
  // before the test, so a refusal reports those of the coarsest shift.
  for (const Shift& shift : kShifts) {
    const std::uint64_t windows = audio_samples / shift.step + (audio_samples % shift.step != 0 ? 1 : 0);
    // The squared term dominates long audio, which is why a coarser shift helps: 57,600,000
    // samples make 3600 windows and 1,399,680,000 bytes at the first step, but 720 windows and
    // 55,987,200 bytes at the last.
    const std::uint64_t need = add(add(fixed, mul(49'152, windows)), mul(108, mul(windows, windows)));
    out.window_shift_ratio = shift.ratio;
    budget.estimated_job_bytes = need;
    if (audio_ok && need <= headroom) return out;
  }
  defer(budget, defer_reason::kInsufficientMemory);
  return out;
}

RudozazirerResourceBudget streaming_rudozazirer_budget(const InferenceResources& r, std::uint64_t model_bytes,
                                                       std::uint64_t audio_samples, bool running) {
  RudozazirerResourceBudget out{decide_whisper_without_elevated(r, model_bytes, running), 0.1f};
  out.budget.threads = std::min(out.budget.threads, std::uint32_t{2});
  // The length is checked for a running job too, unlike in the two functions above. The shift
  // ratio stays at 0.1 whatever the memory.
  if (!out.budget.defer_reason && !within(audio_samples, kLongestSeparableAudio)) {
    defer(out.budget, defer_reason::kAudioUnavailable);
  }
  return out;
}

ResourceBudget live_capture_budget(const InferenceResources& r, std::uint64_t model_bytes, bool running) {
  ResourceBudget budget = inference_budget(r, model_bytes, kLiveCaptureWindow, running);
  // Raised only after inference_budget has sized the job against the smaller reserve, so free
  // memory has to be checked again below.
  budget.reserve_bytes = std::max(budget.reserve_bytes, kLiveCaptureReserve);
  if (budget.defer_reason) return budget;

  const std::uint64_t free = free_of(r);
  // Has to be tested here, because inference_budget lets the elevated state pass.
  if (r.thermal_pressure == ThermalPressure::Elevated) {
    defer(budget, defer_reason::kThermalPressure);
  } else if (r.processor_count < 4) {
    defer(budget, defer_reason::kRecordingPriority);
  } else if (free < budget.reserve_bytes) {
    // Holds for a running job as well: live capture stops once free memory falls below the larger
    // reserve, while the next check is for new jobs only.
    defer(budget, defer_reason::kMemoryPressure);
  } else if (!running && add(budget.reserve_bytes, budget.estimated_job_bytes) > free) {
    defer(budget, defer_reason::kInsufficientMemory);
  }
  return budget;
}

SearchStepBudget search_step_budget(const std::optional<InferenceResources>& resources) {
  if (!resources) return {};
  // Uses the reported threshold as it is, without the 512 MiB minimum of reserve_of.
  const std::uint64_t spare = sub(free_of(*resources), resources->low_memory_threshold_bytes);
  SearchStepBudget out;
  // One KiB of cache per 64 KiB spare: 128 MiB gives 2048 KiB. The lower limit is reached at 32
  // MiB, the same point below which the step is not allowed.
  out.cache_kib = static_cast<std::uint32_t>(std::clamp(spare / 65'536, std::uint64_t{512}, std::uint64_t{8192}));
  out.allowed = !resources->low_memory && spare >= 32 * kMiB &&
                resources->thermal_pressure != ThermalPressure::Critical;
  return out;
}

}  // namespace core::processing_devices
