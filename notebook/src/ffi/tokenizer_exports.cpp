// The text tokenizer's exports. They take no engine lock and need no open
// notebook; no failure crosses them.
#include "ffi/response.h"
#include "text_tokenizer/text_tokenizer.h"
#include "zelvan_notebook.h"

using namespace zelvan;

extern "C" {

char* zelvan_text_tokenize(uint64_t job, const char* tokenizer_path, const uint8_t* text, uint64_t text_len,
                           bool short_input, int32_t (*is_cancelled)(uint64_t job)) {
  try {
    return ffi::hand_out(text_tokenizer::tokenize(job, tokenizer_path, reinterpret_cast<const char*>(text), text_len,
                                                  short_input, is_cancelled));
  } catch (...) {
    try {
      return ffi::hand_out(R"({"error":"runtime_unavailable"})");
    } catch (...) {
      return nullptr;
    }
  }
}

void zelvan_text_tokenizer_clear(void) {
  try {
    text_tokenizer::clear_tokenizer();
  } catch (...) {
  }
}

}  // extern "C"
