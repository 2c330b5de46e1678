// A scripted stand-in for the speaker library's diarization job functions,
// counting the texts it hands out and gets back. Built twice: with and
// without the streaming entry (FAKE_RUDOZAZIRER_WITHOUT_STREAMING), as an
// older build of the library lacks it.
//
// quadrel_fake_rudozazirer_configure takes a JSON object and starts a new
// record:
//   "process": answers of either process entry in turn; a string is the text
//     returned, null returns a null pointer. The default is {"segments":[]}.
//   "block": true: a process call waits until its job is cancelled and then
//     answers {"error":"cancelled"}; "block_first": true: only the first.
//   "progress": the per-mille value that progress answers (default 0).
//   "refuse_begin": true: begin answers 0.
//   "separation": answers of quadrel_separation_process_v2 in turn, as for
//     "process"; the default writes both outputs (below) and answers their
//     sample count.
//   "outputs": {"samples": N, "bytes": B}: the separation writes each output
//     as a 44-byte WAV header and N silent samples, or as B bytes when given.
// The separation job functions keep a job of their own.
// quadrel_fake_rudozazirer_report answers {"calls":[{"fn","job",...}],
// "returned", "freed", "open", "processing"}, released with
// quadrel_fake_rudozazirer_report_free.
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using core::json::Value;

struct Answer {
  bool null = false;
  std::string text;
};

// One job of the library: the speaker job and the separation job each keep
// their own, with the same begin, progress, cancel and end steps.
struct JobSlot {
  std::uint64_t next = 1;
  std::uint64_t open = 0;
  bool cancelled = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Answer> answers;
  Value calls = Value::array();
  std::uint64_t returned = 0;
  std::uint64_t freed = 0;
  JobSlot speaker;
  bool block = false;
  bool blockFirst = false;
  bool refuseBegin = false;
  bool processing = false;
  std::uint32_t progress = 0;
  std::deque<Answer> separations;
  JobSlot separation;
  std::int64_t outputSamples = 16000;
  std::int64_t outputBytes = -1;
};

State& state() {
  static State s;
  return s;
}

Value call(const char* fn, std::uint64_t job) {
  Value c = Value::object();
  c.set("fn", fn);
  c.set("job", job);
  return c;
}

char* copyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The answer of a process call recorded as `c`.
char* answer(Value c, std::uint64_t job) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.calls.push(std::move(c));
  s.processing = true;
  s.changed.notify_all();
  Answer next{false, R"({"segments":[]})"};
  if (s.block) {
    if (s.blockFirst) s.block = false;
    s.changed.wait(lock, [&] { return s.speaker.cancelled || s.speaker.open != job; });
    next = Answer{false, R"({"error":"cancelled"})"};
  } else if (!s.answers.empty()) {
    next = std::move(s.answers.front());
    s.answers.pop_front();
  }
  s.processing = false;
  if (next.null) return nullptr;
  ++s.returned;
  return copyOut(next.text);
}

std::uint64_t beginJob(JobSlot State::*slot, const char* fn) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  JobSlot& job = s.*slot;
  if (job.open != 0 || s.refuseBegin) return 0;
  job.open = job.next++;
  job.cancelled = false;
  s.calls.push(call(fn, job.open));
  return job.open;
}

std::uint32_t jobProgress(JobSlot State::*slot, std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return job == (s.*slot).open ? s.progress : 0;
}

void cancelJob(JobSlot State::*slot, const char* fn, std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push(call(fn, job));
  if (job == (s.*slot).open) (s.*slot).cancelled = true;
  s.changed.notify_all();
}

void endJob(JobSlot State::*slot, const char* fn, std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push(call(fn, job));
  if (job == (s.*slot).open) (s.*slot).open = 0;
  s.changed.notify_all();
}

}  // namespace

FAKE_EXPORT void quadrel_fake_rudozazirer_configure(const char* script) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.calls = Value::array();
  s.returned = s.freed = 0;
  s.speaker = JobSlot{};
  s.block = s.blockFirst = s.refuseBegin = false;
  s.progress = 0;
  s.separations.clear();
  s.separation = JobSlot{};
  s.outputSamples = 16000;
  s.outputBytes = -1;
  const auto parsed = core::json::parse(script);
  if (!parsed || !parsed->is_object()) return;
  if (const Value* answers = parsed->find("process"); answers != nullptr && answers->is_array()) {
    for (const Value& a : answers->as_array()) {
      s.answers.push_back(a.is_string() ? Answer{false, a.as_string()} : Answer{true, {}});
    }
  }
  if (const Value* answers = parsed->find("separation"); answers != nullptr && answers->is_array()) {
    for (const Value& a : answers->as_array()) {
      s.separations.push_back(a.is_string() ? Answer{false, a.as_string()} : Answer{true, {}});
    }
  }
  if (const Value* outputs = parsed->find("outputs"); outputs != nullptr && outputs->is_object()) {
    if (const Value* n = outputs->find("samples")) s.outputSamples = *n->to_i64();
    if (const Value* b = outputs->find("bytes")) s.outputBytes = *b->to_i64();
  }
  if (const Value* v = parsed->find("block"); v != nullptr && v->is_bool()) s.block = v->as_bool();
  if (const Value* v = parsed->find("block_first"); v != nullptr && v->is_bool()) {
    s.block = s.blockFirst = v->as_bool();
  }
  if (const Value* v = parsed->find("refuse_begin"); v != nullptr && v->is_bool()) s.refuseBegin = v->as_bool();
  if (const Value* v = parsed->find("progress"); v != nullptr && v->is_integer()) {
    s.progress = static_cast<std::uint32_t>(*v->to_u64());
  }
}

FAKE_EXPORT char* quadrel_fake_rudozazirer_report() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value report = Value::object();
  report.set("calls", s.calls);
  report.set("returned", s.returned);
  report.set("freed", s.freed);
  report.set("open", s.speaker.open);
  report.set("processing", s.processing);
  return copyOut(*core::json::write(report));
}

FAKE_EXPORT void quadrel_fake_rudozazirer_report_free(char* report) { std::free(report); }

FAKE_EXPORT std::uint64_t quadrel_rudozazirer_begin() { return beginJob(&State::speaker, "begin"); }

FAKE_EXPORT std::uint32_t quadrel_rudozazirer_progress(std::uint64_t job) {
  return jobProgress(&State::speaker, job);
}

FAKE_EXPORT void quadrel_rudozazirer_cancel(std::uint64_t job) { cancelJob(&State::speaker, "cancel", job); }

FAKE_EXPORT void quadrel_rudozazirer_end(std::uint64_t job) { endJob(&State::speaker, "end", job); }

FAKE_EXPORT char* quadrel_rudozazirer_process(std::uint64_t job, const char* segmentation, const char* embedding,
                                              const char* wav, std::int32_t threads, std::int32_t speakers,
                                              float threshold, float shift) {
  Value c = call("process", job);
  c.set("segmentation", segmentation);
  c.set("embedding", embedding);
  c.set("wav", wav);
  c.set("threads", threads);
  c.set("speakers", speakers);
  c.set("threshold", Value::float64(threshold));
  c.set("window_shift_ratio", Value::float64(shift));
  return answer(std::move(c), job);
}

#ifndef FAKE_RUDOZAZIRER_WITHOUT_STREAMING
FAKE_EXPORT char* quadrel_rudozazirer_process_nemotron(std::uint64_t job, const char* model, const char* wav,
                                                       std::int32_t threads) {
  Value c = call("process_nemotron", job);
  c.set("model", model);
  c.set("wav", wav);
  c.set("threads", threads);
  return answer(std::move(c), job);
}
#endif

FAKE_EXPORT void quadrel_rudozazirer_free(char* text) {
  if (text == nullptr) return;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    ++s.freed;
  }
  std::free(text);
}

namespace {

void writeOutput(const char* path, std::int64_t samples, std::int64_t bytes) {
  std::string data;
  if (bytes >= 0) {
    data.assign(static_cast<std::size_t>(bytes), '\0');
  } else {
    const auto size = static_cast<std::uint32_t>(samples * 2);
    auto le32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
    };
    data = "RIFF" + le32(36 + size) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(16000) +
           le32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(size) + std::string(size, '\0');
  }
  if (FILE* file = std::fopen(path, "wb")) {
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
  }
}

}  // namespace

FAKE_EXPORT std::uint64_t quadrel_separation_begin() { return beginJob(&State::separation, "separation_begin"); }

FAKE_EXPORT std::uint32_t quadrel_separation_progress(std::uint64_t job) {
  return jobProgress(&State::separation, job);
}

FAKE_EXPORT void quadrel_separation_cancel(std::uint64_t job) {
  cancelJob(&State::separation, "separation_cancel", job);
}

FAKE_EXPORT void quadrel_separation_end(std::uint64_t job) { endJob(&State::separation, "separation_end", job); }

FAKE_EXPORT char* quadrel_separation_process_v2(std::uint64_t job, const char* input, const char* model,
                                                const char* embedding, const char* output1, const char* output2,
                                                std::int32_t threads) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  Value c = call("separation_process", job);
  c.set("input", input);
  c.set("model", model);
  c.set("embedding", embedding);
  c.set("output1", output1);
  c.set("output2", output2);
  c.set("threads", threads);
  s.calls.push(std::move(c));
  s.processing = true;
  s.changed.notify_all();
  Answer next;
  if (s.block) {
    s.changed.wait(lock, [&] { return s.separation.cancelled || s.separation.open != job; });
    next = Answer{false, R"({"error":"cancelled"})"};
  } else if (!s.separations.empty()) {
    next = std::move(s.separations.front());
    s.separations.pop_front();
  } else {
    writeOutput(output1, s.outputSamples, s.outputBytes);
    writeOutput(output2, s.outputSamples, s.outputBytes);
    next = Answer{false, R"({"sample_count":)" + std::to_string(s.outputSamples) +
                             R"(,"sample_rate":16000,"outputs":2,"uncertain_transitions":0,)"
                             R"("identity_recoveries":0,"clipped_samples":0})"};
  }
  s.processing = false;
  if (next.null) return nullptr;
  ++s.returned;
  return copyOut(next.text);
}

FAKE_EXPORT void quadrel_separation_free(char* text) { quadrel_rudozazirer_free(text); }
