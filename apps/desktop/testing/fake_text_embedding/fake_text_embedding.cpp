// A scripted stand-in for the speaker library's text embedding job
// functions, counting what it hands out and gets back.
//
// quadrel_fake_embedding_configure takes a JSON object and starts a new record:
//   "process": answers of quadrel_text_embedding_process in turn; a string
//     is the text returned, null returns a null pointer. The default is one
//     chunk per window (one for a query) whose vector holds 384 equal values.
//   "touch": {"path", "on_cancel_test": N}: the Nth call of the cancel test
//     moves the file's modification time forward by a second.
// quadrel_fake_embedding_report answers {"calls":[{"fn",...}], "returned":
// texts handed out, "freed": texts given back, "open": the open job or 0},
// released with quadrel_fake_embedding_report_free.
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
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
  std::deque<Answer> answers;
  Value calls = Value::array();
  std::uint64_t returned = 0;
  std::uint64_t freed = 0;
  std::uint64_t nextJob = 1;
  std::uint64_t open = 0;
  bool cancelled = false;
  std::string touchPath;
  std::int64_t touchOn = 0;
  std::int64_t cancelTests = 0;
};

State& state() {
  static State s;
  return s;
}

void record(State& s, const char* fn, std::uint64_t job) {
  Value call = Value::object();
  call.set("fn", fn);
  call.set("job", job);
  s.calls.push(std::move(call));
}

char* handOut(State& s, const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  ++s.returned;
  return out;
}

std::string defaultAnswer(const std::uint32_t* starts, const std::uint32_t* ends, std::size_t count, bool query) {
  std::string vector = "[";
  const double value = 1.0 / std::sqrt(384.0);
  for (int i = 0; i < 384; ++i) vector += (i > 0 ? "," : "") + std::to_string(value);
  vector += "]";
  std::string text = R"({"chunks":[)";
  const std::size_t chunks = query ? 1 : count;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::uint32_t start = query ? 0 : starts[i];
    const std::uint32_t end = query ? ends[count - 1] : ends[i];
    text += (i > 0 ? "," : "") + std::string(R"({"start_byte":)") + std::to_string(start) + R"(,"end_byte":)" +
            std::to_string(end) + R"(,"vector":)" + vector + "}";
  }
  return text + "]}";
}

}  // namespace

FAKE_EXPORT void quadrel_fake_embedding_configure(const char* script) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.calls = Value::array();
  s.returned = s.freed = 0;
  s.open = 0;
  s.cancelled = false;
  s.touchPath.clear();
  s.touchOn = 0;
  s.cancelTests = 0;
  const auto parsed = core::json::parse(script);
  if (!parsed || !parsed->is_object()) return;
  if (const Value* answers = parsed->find("process"); answers != nullptr && answers->is_array()) {
    for (const Value& answer : answers->as_array()) {
      s.answers.push_back(answer.is_string() ? Answer{false, answer.as_string()} : Answer{true, {}});
    }
  }
  if (const Value* touch = parsed->find("touch"); touch != nullptr && touch->is_object()) {
    s.touchPath = touch->find("path")->as_string();
    s.touchOn = *touch->find("on_cancel_test")->to_i64();
  }
}

FAKE_EXPORT char* quadrel_fake_embedding_report() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value report = Value::object();
  report.set("calls", s.calls);
  report.set("returned", s.returned);
  report.set("freed", s.freed);
  report.set("open", s.open);
  const std::string text = *core::json::write(report);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

FAKE_EXPORT void quadrel_fake_embedding_report_free(char* report) { std::free(report); }

FAKE_EXPORT std::uint64_t quadrel_text_embedding_begin() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.open != 0) return 0;
  s.open = s.nextJob++;
  s.cancelled = false;
  record(s, "begin", s.open);
  return s.open;
}

FAKE_EXPORT std::int32_t quadrel_text_embedding_cancelled(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.touchPath.empty() && ++s.cancelTests == s.touchOn) {
    struct stat st {};
    if (::stat(s.touchPath.c_str(), &st) == 0) {
      struct utimbuf times {};
      times.actime = st.st_atime;
      times.modtime = st.st_mtime + 1;
      ::utime(s.touchPath.c_str(), &times);
    }
  }
  return job != s.open || s.cancelled ? 1 : 0;
}

FAKE_EXPORT void quadrel_text_embedding_cancel(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "cancel", job);
  if (job == s.open) s.cancelled = true;
}

FAKE_EXPORT char* quadrel_text_embedding_process(std::uint64_t job, const std::uint8_t*, std::size_t model_len,
                                                 const std::int64_t* ids, const std::uint32_t* counts,
                                                 const std::uint32_t* starts, const std::uint32_t* ends,
                                                 std::size_t count, std::int32_t threads, bool query) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value call = Value::object();
  call.set("fn", "process");
  call.set("job", job);
  call.set("model_bytes", static_cast<std::uint64_t>(model_len));
  call.set("windows", static_cast<std::uint64_t>(count));
  call.set("threads", threads);
  call.set("query", query);
  Value rows = Value::array();
  for (std::size_t i = 0; i < count; ++i) {
    Value row = Value::array();
    for (std::uint32_t k = 0; k < counts[i]; ++k) row.push(ids[i * 256 + k]);
    // The slots after the window's ids are zero.
    bool padded = true;
    for (std::size_t k = counts[i]; k < 256; ++k) padded = padded && ids[i * 256 + k] == 0;
    Value window = Value::object();
    window.set("ids", std::move(row));
    window.set("padded", padded);
    window.set("start_byte", starts[i]);
    window.set("end_byte", ends[i]);
    rows.push(std::move(window));
  }
  call.set("rows", std::move(rows));
  s.calls.push(std::move(call));
  Answer next{false, defaultAnswer(starts, ends, count, query)};
  if (!s.answers.empty()) {
    next = std::move(s.answers.front());
    s.answers.pop_front();
  }
  return next.null ? nullptr : handOut(s, next.text);
}

FAKE_EXPORT void quadrel_text_embedding_prepared_done(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "prepared_done", job);
}

FAKE_EXPORT void quadrel_text_embedding_finish(std::uint64_t job) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "finish", job);
  if (job == s.open) s.open = 0;
}

FAKE_EXPORT void quadrel_text_embedding_free(char* text) {
  if (text == nullptr) return;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    ++s.freed;
  }
  std::free(text);
}
