/*
 * Keeps one error text per thread, replaced by each failure reported on that thread and handed to
 * C callers as a plain pointer.
 */
#include "api/c_api.h"

namespace vocet_speech::asr {

namespace {

std::string& thread_error() {
  thread_local std::string text;
  return text;
}

}  // namespace

void set_last_error(std::string_view text) {
  try {
    thread_error().assign(text);
  } catch (const std::bad_alloc&) {
    thread_error() = "out of memory";
  }
}

// The pointer holds only until this thread sets another error or ends.
const char* last_error() { return thread_error().c_str(); }

int32_t invalid_argument(std::string_view text) {
  set_last_error(text);
  return VOCET_SPEECH_INVALID_ARGUMENT;
}

}  // namespace vocet_speech::asr

extern "C" {

const char* vocet_speech_asr_last_error(void) { return vocet_speech::asr::last_error(); }

const char* vocet_speech_asr_version(void) { return "vocet-speech-asr 0.2.0"; }

}
