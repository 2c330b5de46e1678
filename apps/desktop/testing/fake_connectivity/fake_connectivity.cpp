// A scripted stand-in for the connectivity library's transport functions.
//
// quadrel_fake_configure(script) starts a new record; the script's
// "command" and "poll" lists hold the texts those functions answer in turn
// (null answers a null pointer). Once a list is used up, a command answers
// {"ok":true} and a poll {"status":{"phase":"open"},"requests":[]}, or the
// closed status for a closed handle. quadrel_fake_report answers the record:
// {"commands":[{"handle","text"}], "polls":[handle], "closed":[handle],
// "returned": texts handed out, "freed": texts given back}.
//
// Built with ZELVAN_FAKE_SCRIPT_FILE it is a stand-in for the library under
// its own name, for runs of the whole program: it exports the five transport
// functions only, reads its script once from the file named by
// QUADREL_FAKE_TRANSPORT_SCRIPT, and when the script names a "log" file it
// appends every command there as one line {"handle","text"}.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#ifdef ZELVAN_FAKE_SCRIPT_FILE
#define FAKE_CONTROL extern "C"
#else
#define FAKE_CONTROL FAKE_EXPORT
#endif

using core::json::Value;

namespace {

struct State {
  std::mutex mutex;
  std::deque<Value> commandAnswers;
  std::deque<Value> pollAnswers;
  std::set<std::uint64_t> closed;
  Value record = Value::object();
  int returned = 0;
  int freed = 0;
  std::uint64_t nextHandle = 1;
  std::string logPath;
};

void configureLocked(State& s, const char* script);

State& state() {
  static State s;
#ifdef ZELVAN_FAKE_SCRIPT_FILE
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    std::string text = "{}";
    if (const char* path = std::getenv("QUADREL_FAKE_TRANSPORT_SCRIPT")) {
      std::ifstream file(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    configureLocked(s, text.c_str());
  });
#endif
  return s;
}

void logCommand(const State& s, const Value& call) {
  if (s.logPath.empty()) return;
  std::ofstream log(s.logPath, std::ios::app | std::ios::binary);
  log << *core::json::write(call) << "\n";
}

char* handOut(State& s, const Value& answer) {
  if (answer.is_null()) return nullptr;
  const std::string& text = answer.as_string();
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  ++s.returned;
  return copy;
}

Value next(std::deque<Value>& queue, Value fallback) {
  if (queue.empty()) return fallback;
  Value answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

}  // namespace

namespace {

void configureLocked(State& s, const char* script) {
  auto parsed = core::json::parse(script);
  s.commandAnswers.clear();
  s.pollAnswers.clear();
  s.closed.clear();
  s.returned = s.freed = 0;
  s.record = Value::object();
  s.record.set("commands", Value::array());
  s.record.set("polls", Value::array());
  s.record.set("closed", Value::array());
  s.logPath.clear();
  if (!parsed || !parsed->is_object()) return;
  for (auto [name, queue] : {std::pair{"command", &s.commandAnswers}, std::pair{"poll", &s.pollAnswers}}) {
    if (const Value* list = parsed->find(name); list != nullptr && list->is_array()) {
      for (const Value& answer : list->as_array()) queue->push_back(answer);
    }
  }
  if (const Value* log = parsed->find("log"); log != nullptr && log->is_string()) s.logPath = log->as_string();
}

}  // namespace

FAKE_CONTROL void quadrel_fake_configure(const char* script) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  configureLocked(s, script);
}

FAKE_CONTROL char* quadrel_fake_report() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value report = s.record;
  report.set("returned", s.returned);
  report.set("freed", s.freed);
  const std::string text = *core::json::write(report);
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

FAKE_CONTROL void quadrel_fake_report_free(char* text) { delete[] text; }

FAKE_EXPORT std::uint64_t quadrel_transport_create(const std::uint8_t* key, std::size_t size) {
  if (key == nullptr || size != 32) return 0;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.nextHandle++;
}

FAKE_EXPORT char* quadrel_transport_command(std::uint64_t handle, const char* text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value call = Value::object();
  call.set("handle", handle);
  call.set("text", text != nullptr ? Value(text) : Value());
  logCommand(s, call);
  s.record.find("commands")->push(std::move(call));
  return handOut(s, next(s.commandAnswers, "{\"ok\":true}"));
}

FAKE_EXPORT char* quadrel_transport_poll(std::uint64_t handle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.record.find("polls")->push(handle);
  const char* fallback = s.closed.count(handle) != 0 ? "{\"status\":{\"phase\":\"closed\"},\"requests\":[]}"
                                                     : "{\"status\":{\"phase\":\"open\"},\"requests\":[]}";
  return handOut(s, next(s.pollAnswers, fallback));
}

FAKE_EXPORT void quadrel_transport_free(char* text) {
  if (text == nullptr) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.freed;
  delete[] text;
}

FAKE_EXPORT void quadrel_transport_close(std::uint64_t handle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.closed.insert(handle);
  s.record.find("closed")->push(handle);
}
