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
//     answers {"error":"cancelled"}.
//   "progress": the per-mille value that progress answers (default 0).
//   "refuse_begin": true: begin answers 0.
// quadrel_fake_rudozazirer_report answers {"calls":[{"fn","job",...}],
// "returned", "freed", "open", "processing"}, released with
// quadrel_fake_rudozazirer_report_free.
#include <condition_variable>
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

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Answer> answers;
  Value calls = Value::array();
  std::uint64_t returned = 0;
  std::uint64_t freed = 0;
  std::uint64_t nextJob = 1;
  std::uint64_t open = 0;
  bool cancelled = false;
  bool block = false;
  bool refuseBegin = false;
  bool processing = false;
  std::uint32_t progress = 0;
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
    s.changed.wait(lock, [&] { return s.cancelled || s.open != job; });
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

}  // namespace

FAKE_EXPORT void quadrel_fake_rudozazirer_configure(const char* script) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.calls = Value::array();
  s.returned = s.freed = 0;
  s.open = 0;
  s.cancelled = s.block = s.refuseBegin = false;
  s.progress = 0;
  const auto parsed = core::json::parse(script);
  if (!parsed || !parsed->is_object()) return;
  if (const Value* answers = parsed->find("process"); answers != nullptr && answers->is_array()) {
    for (const Value& a : answers->as_array()) {
      s.answers.push_back(a.is_string() ? Answer{false, a.as_string()} : Answer{true, {}});
    }
  }
  if (const Value* v = parsed->find("block"); v != nullptr && v->is_bool()) s.block = v->as_bool();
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
  report.set("open", s.open);
  report.set("processing", s.processing);
  return copyOut(*core::json::write(report));
}

FAKE_EXPORT void quadrel_fake_rudozazirer_report_free(char* report) { std::free(report); }

FAKE_EXPORT std::uint64_t quadrel_rudozazirer_begin() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.open != 0 || s.refuseBegin) return 0;
  s.open = s.nextJob++;
  s.cancelled = false;
  s.calls.push(call("begin", s.open));
  return s.open;
}

FAKE_EXPORT std::uint32_t quadrel_rudozazirer_progress(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return job == s.open ? s.progress : 0;
}

FAKE_EXPORT void quadrel_rudozazirer_cancel(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push(call("cancel", job));
  if (job == s.open) s.cancelled = true;
  s.changed.notify_all();
}

FAKE_EXPORT void quadrel_rudozazirer_end(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push(call("end", job));
  if (job == s.open) s.open = 0;
  s.changed.notify_all();
}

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
