// A scripted stand-in for the notebook engine library: the same exports,
// answering what a test scripted and recording what it was given.
//
// zelvan_fake_configure takes a JSON object:
//   "open", "call", "close", "generate", "snapshot": lists of answers, one
//     taken per call of that export; a string is the text returned, null
//     returns a null pointer. Once a list is used up the export answers its
//     default: open a default configuration, call {"ok":true,"data":
//     {"command": the command}}, close {"ok":true,"data":null}, generate
//     {"drafts":[]}, snapshot null.
//   "tokenize": answers of zelvan_text_tokenize in turn; the text "wait"
//     polls the cancel test until it answers non-zero, then answers
//     {"error":"cancelled"}. The default is one window [101,104,102] over the
//     whole text. Calls are recorded as {"fn":"tokenize","text","short"}.
//   "work_classes": {"op/action": class}; unlisted pairs are class 0.
//   "identity": true when the engine has a device identity to hand out.
// Configuring starts a new record. zelvan_fake_report answers the record:
//   {"calls":[{"fn","text"}...], "returned": texts handed out,
//    "freed": non-null texts given back, "priority": [flags in order],
//    "identity_create": the address handed to zelvan_transport_identity,
//    "llm": [{"fn","handle",("part")}...]}
// and is released with zelvan_fake_report_free.
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "zelvan_notebook.h"

extern "C" {
ZELVAN_EXPORT void zelvan_fake_configure(const char* script);
ZELVAN_EXPORT char* zelvan_fake_report(void);
ZELVAN_EXPORT void zelvan_fake_report_free(char* report);
ZELVAN_EXPORT uint64_t quadrel_transport_create(const uint8_t* secret, size_t length);
}

namespace {

using core::json::Value;

constexpr const char* kDefaultConfig =
    R"({"data":{"asr_threads":2,"channels":1,"chunk_duration_ms":1000,"compression_level":3,)"
    R"("max_chunk_bytes":1048576,"max_context_tokens":4096,"max_object_bytes":67108864,)"
    R"("minimum_free_storage_bytes":1073741824,"note_chunk_bytes":12000,"sample_rate_hz":16000},"ok":true})";

struct Answer {
  bool null = false;
  std::string text;
};

struct State {
  std::mutex mutex;
  std::map<std::string, std::deque<Answer>> answers;
  std::map<std::string, std::uint8_t> workClasses;
  bool identity = false;
  Value calls = Value::array();
  Value priority = Value::array();
  Value llm = Value::array();
  std::uint64_t returned = 0;
  std::uint64_t freed = 0;
  std::uint64_t identityCreate = 0;
};

State& state() {
  static State s;
  return s;
}

char* hand_out(State& s, const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  ++s.returned;
  return out;
}

// The next scripted answer of an export, else its default.
char* answer(const char* fn, const char* text, const std::string& fallback, bool fallbackNull = false) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value call = Value::object();
  call.set("fn", fn);
  if (text != nullptr) call.set("text", text);
  s.calls.push(std::move(call));
  auto& queue = s.answers[fn];
  Answer next{fallbackNull, fallback};
  if (!queue.empty()) {
    next = std::move(queue.front());
    queue.pop_front();
  }
  return next.null ? nullptr : hand_out(s, next.text);
}

void record_llm(const char* fn, std::uint64_t handle, const Value* part = nullptr) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value entry = Value::object();
  entry.set("fn", fn);
  entry.set("handle", handle);
  if (part != nullptr) entry.set("part", *part);
  s.llm.push(std::move(entry));
}

}  // namespace

extern "C" {

void zelvan_fake_configure(const char* script) {
  auto parsed = core::json::parse(script != nullptr ? script : "{}");
  if (!parsed || !parsed->is_object()) std::abort();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.workClasses.clear();
  s.identity = false;
  s.calls = Value::array();
  s.priority = Value::array();
  s.llm = Value::array();
  s.returned = s.freed = s.identityCreate = 0;
  for (const auto& [name, value] : parsed->as_object()) {
    if (name == "work_classes") {
      for (const auto& [pair, klass] : value.as_object())
        s.workClasses[pair] = static_cast<std::uint8_t>(*klass.to_u64());
    } else if (name == "identity") {
      s.identity = value.as_bool();
    } else {
      auto& queue = s.answers[name];
      for (const Value& item : value.as_array()) {
        queue.push_back(item.is_null() ? Answer{true, {}} : Answer{false, item.as_string()});
      }
    }
  }
}

char* zelvan_fake_report(void) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value report = Value::object();
  report.set("calls", s.calls);
  report.set("returned", s.returned);
  report.set("freed", s.freed);
  report.set("priority", s.priority);
  report.set("identity_create", s.identityCreate);
  report.set("llm", s.llm);
  const std::string text = *core::json::write(report);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void zelvan_fake_report_free(char* report) { std::free(report); }

uint64_t quadrel_transport_create(const uint8_t* secret, size_t length) {
  return secret != nullptr && length == 32 ? 0x51 : 0;
}

char* zelvan_open(const char* request) { return answer("open", request, kDefaultConfig); }

char* zelvan_call(const char* command) {
  return answer("call", command, std::string(R"({"data":{"command":)") + command + R"(},"ok":true})");
}

char* zelvan_close(void) { return answer("close", nullptr, R"({"data":null,"ok":true})"); }

char* zelvan_text_tokenize(uint64_t job, const char*, const uint8_t* text, uint64_t text_len, bool short_input,
                           int32_t (*is_cancelled)(uint64_t job)) {
  const std::string given(reinterpret_cast<const char*>(text), text_len);
  std::string reply;
  bool null = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Value call = Value::object();
    call.set("fn", "tokenize");
    call.set("text", given);
    call.set("short", short_input);
    s.calls.push(std::move(call));
    auto& queue = s.answers["tokenize"];
    if (queue.empty()) {
      reply = R"({"windows":[{"ids":[101,104,102],"start_byte":0,"end_byte":)" + std::to_string(text_len) +
              R"(}],"bytes":)" + std::to_string(text_len) + "}";
    } else {
      null = queue.front().null;
      reply = std::move(queue.front().text);
      queue.pop_front();
    }
  }
  if (reply == "wait") {
    // A long tokenization, stopped only by its cancel test (bounded to ten seconds).
    for (int i = 0; i < 10000 && is_cancelled(job) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reply = R"({"error":"cancelled"})";
  }
  if (null) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return hand_out(s, reply);
}

void zelvan_text_tokenizer_clear(void) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Value call = Value::object();
  call.set("fn", "tokenizer_clear");
  s.calls.push(std::move(call));
}

void zelvan_free(char* text) {
  if (text == nullptr) return;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.freed;
  }
  std::free(text);
}

uint64_t zelvan_transport_identity(uint64_t (*create)(const uint8_t* secret, size_t length)) {
  bool identity = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.identityCreate = reinterpret_cast<std::uintptr_t>(create);
    identity = s.identity;
  }
  if (!identity || create == nullptr) return 0;
  std::uint8_t secret[32];
  std::memset(secret, 0x2a, sizeof secret);
  return create(secret, sizeof secret);
}

void zelvan_capture_priority(bool reserved) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.priority.push(reserved ? 1 : 0);
}

uint8_t zelvan_work_class(const char* op, const char* action) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto found = s.workClasses.find(std::string(op) + "/" + action);
  return found == s.workClasses.end() ? 0 : found->second;
}

uint64_t zelvan_llm_begin(void) {
  record_llm("begin", 0);
  return 1;
}

void zelvan_llm_cancel(uint64_t handle) { record_llm("cancel", handle); }

void zelvan_llm_allow_part(uint64_t handle, uint32_t part) {
  const Value value(part);
  record_llm("allow_part", handle, &value);
}

uint32_t zelvan_llm_progress(uint64_t handle) {
  record_llm("progress", handle);
  return 7;
}

char* zelvan_llm_snapshot(uint64_t handle) {
  record_llm("snapshot", handle);
  return answer("snapshot", nullptr, {}, true);
}

void zelvan_llm_end(uint64_t handle) { record_llm("end", handle); }

char* zelvan_llm_generate(uint64_t handle, const char* request) {
  record_llm("generate", handle);
  return answer("generate", request, R"({"drafts":[]})");
}

}  // extern "C"
