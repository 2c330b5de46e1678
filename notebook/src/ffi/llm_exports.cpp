// The zelvan_llm_* exports. No failure crosses them: a generation answers
// "generation_failed", the others do nothing or answer their empty form.
#include "ffi/response.h"
#include "local_llm/handles.h"
#include "local_llm/runtime.h"
#include "zelvan_notebook.h"

using namespace zelvan;

extern "C" {

// Answers 0 when starting throws. Like its siblings it catches everything, because callers enter
// through C linkage and an exception must not unwind into them.
uint64_t zelvan_llm_begin(void) {
  try {
    return local_llm::begin_generation();
  } catch (...) {
    return 0;
  }
}

void zelvan_llm_cancel(uint64_t handle) {
  try {
    local_llm::cancel_generation(handle);
  } catch (...) {
  }
}

void zelvan_llm_allow_part(uint64_t handle, uint32_t part) {
  try {
    local_llm::allow_part(handle, part);
  } catch (...) {
  }
}

uint32_t zelvan_llm_progress(uint64_t handle) {
  try {
    return local_llm::generation_progress(handle);
  } catch (...) {
    return 0;
  }
}

// The text belongs to the caller, who releases it with zelvan_free. Null can also come from
// hand_out, when the text holds a NUL byte or memory runs out.
char* zelvan_llm_snapshot(uint64_t handle) {
  try {
    return ffi::hand_out(local_llm::generation_snapshot(handle));
  } catch (...) {
    return nullptr;
  }
}

void zelvan_llm_end(uint64_t handle) {
  try {
    local_llm::end_generation(handle);
  } catch (...) {
  }
}

char* zelvan_llm_generate(uint64_t handle, const char* request) {
  try {
    return ffi::hand_out(local_llm::generate(handle, request));
  } catch (...) {
    // The literal is copied through hand_out rather than returned directly, since the caller frees
    // what it gets and static storage cannot be freed.
    return ffi::hand_out(R"({"error":"generation_failed"})");
  }
}

char* zelvan_llm_probe(void) {
  try {
    return ffi::hand_out(local_llm::probe());
  } catch (...) {
    return ffi::hand_out(R"({"gpu_available":false,"error":"backend_initialization"})");
  }
}

}  // extern "C"
