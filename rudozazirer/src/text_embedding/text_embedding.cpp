/*
 * Runs embedding jobs that live in one shared slot. process takes a job through the model once, on
 * a worker, while the other calls look the job up by id under the slot's mutex. A job leaves the
 * slot only when it is both Done and finished, so whichever of process, prepared_done and finish
 * completes that pair releases it. Failures inside the run travel as exceptions to run_guarded,
 * which turns them into error text.
 */
#include "text_embedding/text_embedding.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "jobs/job_slot.h"
#include "jobs/result_text.h"
#include "jobs/worker.h"
#include "kit/onnx_session.h"
#include "onnxruntime_cxx_api.h"

namespace rudozazirer::text_embedding {

namespace {

// process moves a job from Prepared to Running and then to Done; prepared_done moves it straight
// from Prepared to Done. No step leads back, so a job is processed at most once.
enum class State { Prepared, Running, Done };

struct Job {
  explicit Job(std::uint64_t job_id) : id(job_id) {}
  const std::uint64_t id;
  // Atomic because the worker polls it without holding the slot's mutex.
  std::atomic<bool> cancelled{false};
  Ort::RunOptions run_options;  // terminated by cancel and finish
  State state = State::Prepared;  // under the slot's mutex
  bool finished = false;          // under the slot's mutex
};

using Slot = JobSlot<Job>;

Slot& slot() {
  static Slot instance;
  return instance;
}

constexpr std::int64_t kFirstToken = 101;  // [CLS]
constexpr std::int64_t kLastToken = 102;   // [SEP]
constexpr std::uint64_t kMaxTokenId = 30521;
constexpr std::uint32_t kQueryTextLimit = 512;
constexpr std::uint32_t kTextLimit = 65536;
constexpr std::uint32_t kQueryOverlap = 32;

// Called between the costly steps, so a cancel takes effect at the next call even when no
// inference is running.
void cancel_test(const Job& job) {
  if (job.cancelled.load()) throw Failure("cancelled");
}

void check_arguments(const Job& job, const std::uint8_t* model, std::size_t model_len, const Windows& w,
                     std::int32_t threads, bool query, std::size_t supported_model_length) {
  // These checks come before the loop because it indexes all four arrays up to count.
  if (model == nullptr || model_len != supported_model_length || w.ids == nullptr || w.token_counts == nullptr ||
      w.start_bytes == nullptr || w.end_bytes == nullptr || w.count < 1 || w.count > kMaxWindows || threads < 1 ||
      threads > 2) {
    throw Failure("config_invalid");
  }
  const std::uint32_t text_limit = query ? kQueryTextLimit : kTextLimit;
  for (std::size_t i = 0; i < w.count; ++i) {
    cancel_test(job);
    const std::uint32_t n = w.token_counts[i];
    const std::uint32_t start = w.start_bytes[i], end = w.end_bytes[i];
    // At least 3 tokens means two markers and one token between them, which keeps n - 2 at 1 or
    // more for the query weight. The upper bound keeps ids[n - 1] inside this window's own row.
    if (n < 3 || n > kWindowTokens || start >= end || end > text_limit) throw Failure("config_invalid");
    // Windows must start at byte 0, leave no gap and each end later than the one before. After a
    // window 0 to 900, 850 to 1200 passes, a start of 901 leaves a gap, and an end of 900 makes no
    // progress.
    if (i == 0 ? start != 0 : !(start <= w.end_bytes[i - 1] && w.end_bytes[i - 1] < end)) {
      throw Failure("config_invalid");
    }
    const std::int64_t* ids = w.ids + i * kWindowTokens;
    if (ids[0] != kFirstToken || ids[n - 1] != kLastToken) throw Failure("config_invalid");
    for (std::uint32_t t = 0; t < n; ++t) {
      // The cast lets one comparison catch both ends of the range: -1 becomes 2^64 - 1 and fails
      // as too large.
      if (static_cast<std::uint64_t>(ids[t]) > kMaxTokenId) throw Failure("config_invalid");
    }
  }
}

// Scales `v` to length 1; "model_invalid" when it has a value that is not
// finite or no length.
void normalise(std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) {
    if (!std::isfinite(x)) throw Failure("model_invalid");
    sum += x * x;
  }
  // Finite values can still have squares that overflow to infinity. The floor refuses lengths
  // under 1e-10, so the division below never meets zero.
  if (!std::isfinite(sum) || sum < 1e-20) throw Failure("model_invalid");
  const double length = std::sqrt(sum);
  for (double& x : v) x /= length;
}

void append_entry(std::string& out, std::uint32_t start, std::uint32_t end, const std::vector<double>& v) {
  out += "{\"start_byte\":";
  out += std::to_string(start);
  out += ",\"end_byte\":";
  out += std::to_string(end);
  out += ",\"vector\":[";
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out += ',';
    // Values stay double through pooling and weighting and are narrowed to float only here.
    append_number(out, static_cast<float>(v[k]), 9);
  }
  out += "]}";
}

Ort::SessionOptions session_options(std::int32_t threads) {
  Ort::SessionOptions options = kit::quiet_session_options(threads);
  options.DisableCpuMemArena();
  options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
  return options;
}

std::string run(Job& job, const std::uint8_t* model, std::size_t model_len, const Windows& w, std::int32_t threads,
                bool query, std::size_t supported_model_length) {
  // Tested before the arguments, so a job cancelled early answers "cancelled" even when its
  // arguments are invalid too.
  cancel_test(job);
  check_arguments(job, model, model_len, w, threads, query, supported_model_length);

  const Ort::Env env = kit::runtime_environment(ORT_LOGGING_LEVEL_FATAL, "quadrel-text-embedding");
  const Ort::SessionOptions options = session_options(threads);
  cancel_test(job);
  Ort::Session session(env, model, model_len, options);
  cancel_test(job);
  // Run below passes three inputs and asks for one output. The input names are not compared here;
  // a wrong one makes Run throw, which run_guarded also reports as model_invalid.
  if (session.GetInputCount() != 3 || session.GetOutputCount() != 1) throw Failure("model_invalid");
  const std::string output_name = kit::output_names(session).at(0);

  std::string out = "{\"chunks\":[";
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* output_names[] = {output_name.c_str()};
  std::vector<std::int64_t> ids, mask, types;
  std::vector<double> pooled(kEmbeddingSize), document(kEmbeddingSize, 0.0);
  for (std::size_t i = 0; i < w.count; ++i) {
    cancel_test(job);
    const std::size_t n = w.token_counts[i];
    // Only the n real tokens are passed on, without the row's padding, so the mask is all ones and
    // the sequence length varies by window.
    ids.assign(w.ids + i * kWindowTokens, w.ids + i * kWindowTokens + n);
    mask.assign(n, 1);
    types.assign(n, 0);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(n)};
    // The tensors borrow these vectors' memory, so the vectors must not be resized or destroyed
    // until Run has returned.
    Ort::Value inputs[] = {Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), n, shape, 2),
                           Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), n, shape, 2),
                           Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), n, shape, 2)};
    std::vector<Ort::Value> outputs = session.Run(job.run_options, input_names, inputs, 3, output_names, 1);
    // Catches a cancel that arrived too late to stop Run itself.
    cancel_test(job);

    const Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> expected{1, static_cast<std::int64_t>(n), kEmbeddingSize};
    // Must precede the raw read below, which trusts n x 384 floats to be there.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetShape() != expected) {
      throw Failure("model_invalid");
    }
    const float* h = outputs[0].GetTensorData<float>();
    std::fill(pooled.begin(), pooled.end(), 0.0);
    double total = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const float m = static_cast<float>(mask[t]);
      for (std::size_t k = 0; k < kEmbeddingSize; ++k) pooled[k] += m * h[t * kEmbeddingSize + k];
      total += m;
    }
    for (double& x : pooled) x /= total;
    // Done per window in query mode too, so a window's share of the document depends on its weight
    // and not on the size of its pooled values.
    normalise(pooled);

    // For a later window of 100 tokens the weight is 100 - 32 - 2 = 66. With 20 tokens the overlap
    // is capped at 18, so the unsigned subtraction gives 0 instead of wrapping, and the floor
    // raises it to 1.
    if (query) {
      // The window's own tokens: without its two markers and, after the
      // first window, without the overlap with the window before.
      const double weight =
          i == 0 ? static_cast<double>(n - 2)
                 : static_cast<double>(std::max<std::size_t>(1, n - std::min<std::size_t>(kQueryOverlap, n - 2) - 2));
      for (std::size_t k = 0; k < kEmbeddingSize; ++k) document[k] += weight * pooled[k];
    } else {
      if (i > 0) out += ',';
      append_entry(out, w.start_bytes[i], w.end_bytes[i], pooled);
    }
  }
  if (query) {
    // Weighted windows can cancel each other out, and a sum without length is refused here as
    // model_invalid.
    normalise(document);
    append_entry(out, 0, w.end_bytes[w.count - 1], document);
  }
  cancel_test(job);
  out += "]}";
  return out;
}

// The worker's outermost handler: every failure becomes a result code.
std::string run_guarded(Job& job, const std::uint8_t* model, std::size_t model_len, const Windows& w,
                        std::int32_t threads, bool query, std::size_t supported_model_length) noexcept {
  try {
    try {
      return run(job, model, model_len, w, threads, query, supported_model_length);
    } catch (const Failure& failure) {
      return error_json(failure.code());
    } catch (const Ort::Exception&) {
      // A terminated run also surfaces as an Ort::Exception, so the flag decides which of the two
      // codes is right.
      return error_json(job.cancelled.load() ? "cancelled" : "model_invalid");
    } catch (const std::bad_alloc&) {
      return error_json("memory_pressure");
    } catch (...) {
      return error_json("inference_failed");
    }
  } catch (...) {  // the error text itself could not be allocated
    return {};
  }
}

}  // namespace

std::uint64_t begin() noexcept { return slot().begin(); }

std::int32_t cancelled(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  const Job* job = s.find(id);
  // An id that is not the open job counts as cancelled, so a caller polling a released job is told
  // to stop.
  return job != nullptr && !job->cancelled.load() ? 0 : 1;
}

void cancel(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (Job* job = s.find(id)) {
    // Set before the run is terminated, so the handler that catches the resulting exception
    // already finds the flag.
    job->cancelled.exchange(true);
    kit::terminate_runs(job->run_options);
  }
}

void prepared_done(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  Job* job = s.find(id);
  // Closes a job that never reached process. Once process has taken the job, it alone moves the
  // state on and this call does nothing.
  if (job == nullptr || job->state != State::Prepared) return;
  job->state = State::Done;
  if (job->finished) s.open.reset();
}

void finish(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  Job* job = s.find(id);
  if (job == nullptr) return;
  // Finishing also cancels. A job still Prepared or Running stays in the slot, and the call that
  // later makes it Done releases it.
  job->cancelled.exchange(true);
  job->finished = true;
  kit::terminate_runs(job->run_options);
  if (job->state == State::Done) s.open.reset();
}

char* process(std::uint64_t id, const std::uint8_t* model, std::size_t model_len, const Windows& windows,
              std::int32_t threads, bool query, std::size_t supported_model_length) noexcept {
  Slot& s = slot();
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(s.mutex);
    Job* open = s.find(id);
    // Only the state is tested, not the cancelled flag: a cancelled job that is still Prepared
    // goes through the worker, stops at its first cancel test and ends up Done.
    if (open == nullptr || open->state != State::Prepared) return error_result("cancelled");
    // This shared reference keeps the job alive while the lock is released. Setting Running under
    // the same lock as the check keeps two concurrent calls from both taking the job.
    job = s.open;
    job->state = State::Running;
  }
  const std::optional<std::string> text = run_on_worker(
      [&] { return run_guarded(*job, model, model_len, windows, threads, query, supported_model_length); });
  {
    std::lock_guard lock(s.mutex);
    job->state = State::Done;
    // The comparison ensures that only this job is released, not another one that may hold the
    // slot.
    if (job->finished && s.open == job) s.open.reset();
  }
  return worker_result(text);
}

}  // namespace rudozazirer::text_embedding
