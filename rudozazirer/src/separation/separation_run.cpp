// The separation run: the recording is walked in half-overlapping windows
// from offset -H on; each window is separated by the model, rescaled to match
// the mixture, put in output order by the identity tracker and crossfaded
// onto the two outputs, which are kept only when the whole run succeeds.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "jobs/result_text.h"
#include "separation/audio_files.h"
#include "separation/gains.h"
#include "separation/identity_tracker.h"
#include "separation/separation_jobs.h"
#include "separation/separation_model.h"
#include "separation/stitcher.h"
#include "voice_embedding/voice_embedding.h"

namespace rudozazirer::separation {

namespace {

// A source sample at least this loud makes the window active.
constexpr float kActiveLevel = 1.0f / 65536.0f;

// Throwing lets a cancel leave `run` from any step through the same path as an error;
// separation_worker turns it into the answer.
void check(const Job& job) {
  if (job.cancelled.load()) throw Failure("cancelled");
}

struct EmbeddingRelease {
  void operator()(quadrel_voice_embedding* handle) const { voice::destroy(handle); }
};

// One sample in either source is enough. The level is half a 16-bit step of 1/32768. The result
// matters when a window has no fingerprint: silence then keeps the order, while sound may end in
// identity_uncertain.
bool active(const std::array<std::vector<float>, 2>& sources) {
  for (const std::vector<float>& source : sources) {
    for (float x : source) {
      if (std::abs(x) >= kActiveLevel) return true;
    }
  }
  return false;
}

char* run(Job& job, const Arguments& a) {
  check(job);
  if (a.input_path == nullptr || a.model_path == nullptr || a.embedding_model_path == nullptr ||
      a.first_output_path == nullptr || a.second_output_path == nullptr || a.threads < 1 || a.threads > 2) {
    throw Failure("config_invalid");
  }
  const std::atomic<bool>& cancelled = job.cancelled;
  SeparationWavReader input(a.input_path);
  const std::uint64_t total = input.total();
  SeparationModel model(a.model_path, a.threads, cancelled);
  const auto n = static_cast<std::uint64_t>(model.window_length());
  WindowStitcher stitcher(n);
  IdentityTracker tracker;
  const std::unique_ptr<quadrel_voice_embedding, EmbeddingRelease> embedding(
      voice::create(a.embedding_model_path, static_cast<std::uint32_t>(a.threads)));
  if (!embedding) throw Failure("model_invalid");
  const FingerprintCompute fingerprint = [&embedding](const float* samples, std::int32_t count, float* out) {
    return voice::compute(embedding.get(), samples, count, out);
  };
  check(job);
  // The writers are made after the arguments and both models have been accepted, so a refusal of
  // those comes before any output is opened.
  SeparationWavWriter first(a.first_output_path, total);
  SeparationWavWriter second(a.second_output_path, total);

  const auto h = static_cast<std::int64_t>(n / 2);
  std::vector<float> mixture;
  std::array<std::vector<float>, 2> sources;
  std::uint64_t written = 0;
  // Starting half a window early puts the first samples under two windows as well: with n = 32000
  // the windows start at -16000, 0, 16000 and so on, and sample 100 lies in the first two. The
  // samples written, not the offset, end the loop.
  for (std::int64_t offset = -h; written < total; offset += h) {
    check(job);
    input.read_window(offset, mixture, n, cancelled);
    // Clears the previous window's samples, which would otherwise be used again when the model is
    // skipped.
    sources[0].assign(n, 0.0f);
    sources[1].assign(n, 0.0f);
    // A window of exact zeros never reaches the model: its sources stay silent.
    if (std::any_of(mixture.begin(), mixture.end(), [](float x) { return x != 0.0f; })) {
      model.infer(mixture, sources, job.run_options, cancelled);
    }
    mixture_consistent_gains(sources[0], sources[1], mixture);
    check(job);
    const std::array<VoiceFingerprint, 2> slots = extract_fingerprints(sources[0], sources[1], fingerprint, cancelled);
    // The overlap is compared in the model's order, before any exchange, since the verdict is
    // about that order. stitch comes after the exchange and so receives the sources in output
    // order.
    const OverlapVerdict verdict = stitcher.compare_overlap(sources[0], sources[1]);
    if (tracker.decide(slots, verdict, active(sources))) std::swap(sources[0], sources[1]);
    const std::array<std::vector<float>, 2> stitched = stitcher.stitch(sources[0], sources[1]);
    // The last piece can reach past the recording: with 32000 of 40000 samples written and 16000
    // stitched, 8000 are taken.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(total - written, stitched[0].size()));
    first.write(stitched[0], count, cancelled);
    second.write(stitched[1], count, cancelled);
    written += count;
    // 16000 of 40000 samples give 400. An empty recording never enters the loop, so `total` is not
    // 0 here. 1000 is reached before the checks below, so it does not yet mean success.
    job.progress_permille.exchange(static_cast<std::uint32_t>(written * 1000 / total));
  }

  if (!first.complete_on_disk() || !second.complete_on_disk()) throw Failure("output_unavailable");
  check(job);
  std::string text = "{\"sample_count\":" + std::to_string(total) + ",\"sample_rate\":16000,\"outputs\":2" +
                     ",\"uncertain_transitions\":" + std::to_string(stitcher.uncertain_transitions()) +
                     ",\"identity_recoveries\":" + std::to_string(tracker.identity_recoveries()) +
                     ",\"clipped_samples\":" + std::to_string(first.clipped_samples() + second.clipped_samples()) +
                     "}";
  // Made before the outputs are kept, so running out of memory here still fails the run without
  // leaving files behind.
  char* result = make_result_text(text);
  if (result == nullptr) throw std::bad_alloc();
  first.keep();
  second.keep();
  return result;
}

}  // namespace

char* separation_worker(Job& job, const Arguments& arguments) noexcept {
  const char* code = "separation_failed";
  try {
    return run(job, arguments);
  } catch (const std::bad_alloc&) {
    code = "memory_pressure";
  } catch (const Failure& failure) {
    // The flag outranks the failure's own code, but not bad_alloc, which is caught first. Codes
    // not named here, such as config_invalid or model_invalid, are answered as separation_failed.
    if (job.cancelled.load()) {
      code = "cancelled";
    } else if (failure.code() == "identity_uncertain") {
      code = "identity_uncertain";
    } else if (failure.code() == "output_level_exceeded") {
      code = "output_level_exceeded";
    }
  } catch (...) {  // the runtime's errors, invalid arguments, system errors
    // A run terminated by cancel or end arrives here as an Ort::Exception; only the flag tells it
    // from a real runtime error.
    if (job.cancelled.load()) code = "cancelled";
  }
  return error_result(code);
}

}  // namespace rudozazirer::separation
