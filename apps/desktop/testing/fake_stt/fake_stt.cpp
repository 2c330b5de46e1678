// A scripted stand-in for the speech-to-text library, recording what it is
// asked and counting the texts it hands out and gets back.
//
// zelvan_fake_stt_configure takes a JSON object and starts a new record:
//   "answers": the answers of zelvan_stt_request in turn; a string is the
//     text returned, null returns a null pointer, "block" waits until
//     zelvan_stt_abort and then answers {"@type":"error","message":"aborted"}.
//     Without answers left, {"@type":"text","text":"","language":null}.
// zelvan_fake_stt_report answers {"requests": the request texts, "returned",
// "freed", "foreign_frees" (texts freed that it did not hand out), "aborts",
// "releases"}, released with zelvan_fake_stt_report_free.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

#define FAKE_STT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using core::json::Value;

struct Scripted {
  enum class Kind { text, null, block } kind = Kind::text;
  std::string text;
};

struct FakeSttState {
  std::mutex mutex;
  std::condition_variable aborted;
  std::deque<Scripted> answers;
  Value requests = Value::array();
  std::set<char*> handedOut;
  std::uint64_t returned = 0;
  std::uint64_t freed = 0;
  std::uint64_t foreignFrees = 0;
  std::uint64_t aborts = 0;
  std::uint64_t releases = 0;
  bool abortPending = false;
};

FakeSttState& fakeStt() {
  static FakeSttState s;
  return s;
}

char* copyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

FAKE_STT_EXPORT void zelvan_fake_stt_configure(const char* script) {
  FakeSttState& s = fakeStt();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.requests = Value::array();
  s.returned = s.freed = s.foreignFrees = s.aborts = s.releases = 0;
  s.abortPending = false;
  const auto parsed = core::json::parse(script);
  if (!parsed || !parsed->is_object()) return;
  const Value* answers = parsed->find("answers");
  if (answers == nullptr || !answers->is_array()) return;
  for (const Value& answer : answers->as_array()) {
    if (answer.is_null()) {
      s.answers.push_back({Scripted::Kind::null, {}});
    } else if (answer.is_string() && answer.as_string() == "block") {
      s.answers.push_back({Scripted::Kind::block, {}});
    } else if (answer.is_string()) {
      s.answers.push_back({Scripted::Kind::text, answer.as_string()});
    }
  }
}

FAKE_STT_EXPORT char* zelvan_fake_stt_report() {
  FakeSttState& s = fakeStt();
  std::lock_guard lock(s.mutex);
  Value report = Value::object();
  report.set("requests", s.requests);
  report.set("returned", s.returned);
  report.set("freed", s.freed);
  report.set("foreign_frees", s.foreignFrees);
  report.set("aborts", s.aborts);
  report.set("releases", s.releases);
  return copyOut(*core::json::write(report));
}

FAKE_STT_EXPORT void zelvan_fake_stt_report_free(char* text) { std::free(text); }

FAKE_STT_EXPORT char* zelvan_stt_request(const char* request) {
  FakeSttState& s = fakeStt();
  std::unique_lock lock(s.mutex);
  s.requests.push(std::string(request));
  Scripted answer{Scripted::Kind::text, R"({"@type":"text","text":"","language":null})"};
  if (!s.answers.empty()) {
    answer = s.answers.front();
    s.answers.pop_front();
  }
  if (answer.kind == Scripted::Kind::null) return nullptr;
  if (answer.kind == Scripted::Kind::block) {
    s.aborted.wait(lock, [&] { return s.abortPending; });
    s.abortPending = false;
    answer.text = R"({"@type":"error","message":"aborted"})";
  }
  char* out = copyOut(answer.text);
  s.handedOut.insert(out);
  ++s.returned;
  return out;
}

FAKE_STT_EXPORT void zelvan_stt_free(char* text) {
  FakeSttState& s = fakeStt();
  std::lock_guard lock(s.mutex);
  if (s.handedOut.erase(text) == 1) {
    ++s.freed;
    std::free(text);
  } else {
    ++s.foreignFrees;
  }
}

FAKE_STT_EXPORT void zelvan_stt_abort(void) {
  FakeSttState& s = fakeStt();
  std::lock_guard lock(s.mutex);
  ++s.aborts;
  s.abortPending = true;
  s.aborted.notify_all();
}

FAKE_STT_EXPORT void zelvan_stt_release(void) {
  FakeSttState& s = fakeStt();
  std::lock_guard lock(s.mutex);
  ++s.releases;
}
