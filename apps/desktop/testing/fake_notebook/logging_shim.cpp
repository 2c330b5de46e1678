// The notebook engine's exports, forwarded to the real engine library and
// logged in order: one JSON object a line in the file named by
// ZELVAN_NOTEBOOK_LOG ({"fn":"call","text":command}, {"fn":"open"},
// {"fn":"close"}, {"fn":"capture_priority","reserved":flag}). The open
// request holds the notebook key and is never written. The engine is
// ZELVAN_NOTEBOOK_FORWARD, else libzelvan_notebook.so beside this library.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "json/value.h"
#include "json/write.h"
#include "zelvan_notebook.h"

namespace {

// Each export finds its namesake in the real engine by name and passes arguments and result
// through unchanged. The exports that log write their line before the real call, so the entry is
// there even when that call blocks or crashes. The engine is opened on the first forwarded call,
// once for the process even when threads race, and is not closed here.
void* real_engine() {
  static void* handle = [] {
    std::string path;
    if (const char* forward = std::getenv("ZELVAN_NOTEBOOK_FORWARD"); forward != nullptr && *forward != '\0') {
      path = forward;
    } else {
      Dl_info self{};
      // The address of a function in this library makes dladdr name the file this library was
      // loaded from.
      if (dladdr(reinterpret_cast<void*>(&real_engine), &self) == 0 || self.dli_fname == nullptr) std::abort();
      path = self.dli_fname;
      // "/opt/t/shim.so" becomes "/opt/t/libzelvan_notebook.so". Without a slash, npos + 1 wraps
      // to 0 and the bare name is left to dlopen's search.
      path = path.substr(0, path.rfind('/') + 1) + "libzelvan_notebook.so";
    }
    // RTLD_LOCAL keeps the engine's exports, named like the ones here, out of the global symbol
    // scope; RTLD_NOW makes unresolved functions fail here instead of in a later call.
    void* opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      std::fprintf(stderr, "logging shim: %s\n", dlerror());
      std::abort();
    }
    return opened;
  }();
  return handle;
}

// The first argument only supplies the function type for the cast.
template <class F>
F forward(F, const char* name) {
  // Searching the engine's handle, not the default scope, keeps the name from resolving to this
  // library's own export.
  void* address = dlsym(real_engine(), name);
  if (address == nullptr) std::abort();
  return reinterpret_cast<F>(address);
}

// The static keeps one lookup per export, made at its first call, so an export the engine lacks
// aborts only when used.
#define FORWARD(name) static const auto real = forward(&::name, #name)

void log(core::json::Value entry) {
  static std::mutex mutex;
  const char* path = std::getenv("ZELVAN_NOTEBOOK_LOG");
  if (path == nullptr || *path == '\0') return;
  const std::string line = *core::json::write(entry) + "\n";
  std::lock_guard lock(mutex);
  // Opening in append mode and closing per entry puts each line in the file before the real call
  // starts.
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

core::json::Value entry(const char* fn) {
  core::json::Value value = core::json::Value::object();
  value.set("fn", fn);
  return value;
}

}  // namespace

extern "C" {

char* zelvan_open(const char* request) {
  FORWARD(zelvan_open);
  log(entry("open"));
  return real(request);
}

char* zelvan_call(const char* command) {
  FORWARD(zelvan_call);
  core::json::Value line = entry("call");
  // A null command is logged as "", but the engine still receives the null.
  line.set("text", command != nullptr ? command : "");
  log(std::move(line));
  return real(command);
}

char* zelvan_close(void) {
  FORWARD(zelvan_close);
  log(entry("close"));
  return real();
}

// Text handed out by the engine goes back to the engine's own release function, not to this
// library's allocator.
void zelvan_free(char* text) {
  FORWARD(zelvan_free);
  real(text);
}

char* zelvan_text_tokenize(uint64_t job, const char* tokenizer_path, const uint8_t* text, uint64_t text_len,
                           bool short_input, int32_t (*is_cancelled)(uint64_t job)) {
  FORWARD(zelvan_text_tokenize);
  return real(job, tokenizer_path, text, text_len, short_input, is_cancelled);
}

void zelvan_text_tokenizer_clear(void) {
  FORWARD(zelvan_text_tokenizer_clear);
  real();
}

uint64_t zelvan_transport_identity(uint64_t (*create)(const uint8_t* secret, size_t length)) {
  FORWARD(zelvan_transport_identity);
  return real(create);
}

void zelvan_capture_priority(bool reserved) {
  FORWARD(zelvan_capture_priority);
  core::json::Value line = entry("capture_priority");
  line.set("reserved", reserved);
  log(std::move(line));
  real(reserved);
}

uint8_t zelvan_work_class(const char* op, const char* action) {
  FORWARD(zelvan_work_class);
  return real(op, action);
}

// The handle is the engine's number; no state is kept for it here, and the calls that take it are
// not logged.
uint64_t zelvan_llm_begin(void) {
  FORWARD(zelvan_llm_begin);
  return real();
}

void zelvan_llm_cancel(uint64_t handle) {
  FORWARD(zelvan_llm_cancel);
  real(handle);
}

void zelvan_llm_allow_part(uint64_t handle, uint32_t part) {
  FORWARD(zelvan_llm_allow_part);
  real(handle, part);
}

uint32_t zelvan_llm_progress(uint64_t handle) {
  FORWARD(zelvan_llm_progress);
  return real(handle);
}

char* zelvan_llm_snapshot(uint64_t handle) {
  FORWARD(zelvan_llm_snapshot);
  return real(handle);
}

void zelvan_llm_end(uint64_t handle) {
  FORWARD(zelvan_llm_end);
  real(handle);
}

char* zelvan_llm_generate(uint64_t handle, const char* request) {
  FORWARD(zelvan_llm_generate);
  return real(handle, request);
}

}  // extern "C"
