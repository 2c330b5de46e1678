/*
 * Composes log lines and passes them to whatever callback ggml currently holds, falling back to
 * standard error when there is none. Once installed, the sink here is that callback and filters by
 * level, using a per-thread flag to decide on continuation lines. The string formatter is
 * independent of both.
 */
#include "runtime/ggml/logging.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace ggml_runtime {

namespace {

constexpr int kShortMessage = 1024;
constexpr std::size_t kLineBuffer = 4096;
constexpr std::size_t kShortLine = 2048;

// Whether the last message this thread handled was written.
thread_local bool last_written = false;

void write_text(const char* text) {
  if (text == nullptr) {
    return;
  }
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void log_message(ggml_log_level level, const char* file, int line, const char* function, const char* fmt, ...) {
  char message[kShortMessage];
  std::va_list args;
  va_start(args, fmt);
  // A va_list is used up by the first vsnprintf, so a second pass for long messages needs its own
  // copy.
  std::va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  std::vector<char> long_message;
  const char* text = message;
  // The returned length leaves out the terminator, so 1023 characters fit and 1024 do not. A
  // formatting failure is negative, counts as fitted and becomes an empty text below.
  const bool fitted = needed < kShortMessage;
  if (!fitted) {
    long_message.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(long_message.data(), long_message.size(), fmt, again);
    text = long_message.data();
  }
  va_end(again);
  if (needed < 0) {
    text = "";
  }

  char composed[kLineBuffer];
  // The limit covers prefix and message together: 2047 characters for a message that fitted, 4095
  // otherwise. The rest is cut off.
  std::snprintf(composed, fitted ? kShortLine : kLineBuffer, "%s:%d:<%s> %s", file, line, function, text);

  ggml_log_callback callback = nullptr;
  void* user_data = nullptr;
  ggml_log_get(&callback, &user_data);
  if (callback != nullptr) {
    callback(level, composed, user_data);
  } else {
    // Without a callback every level is written, as the filter sits in log_sink.
    write_text(composed);
  }
}

std::string format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  GGML_ASSERT(size >= 0 && size < INT_MAX);
  std::string out(static_cast<std::size_t>(size), '\0');
  // The extra byte is the terminator, which lands on the string's own closing null.
  const int size2 = std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  GGML_ASSERT(size2 == size);
  return out;
}

void log_sink(ggml_log_level level, const char* text, void* /*user_data*/) {
  // Must be tested first: CONT ranks above ERROR in ggml's enum, so the comparison below would
  // take every continuation for an error.
  if (level == GGML_LOG_LEVEL_CONT) {
    if (last_written) {
      write_text(text);
    }
    return;
  }
  last_written = level >= GGML_LOG_LEVEL_ERROR;
  if (last_written) {
    write_text(text);
  }
}

void install_log_sink() {
  static std::mutex mutex;
  static std::atomic<bool> installed{false};
  // A second caller waits until the callback is in place. Later calls do nothing, even if another
  // callback has replaced the sink.
  std::lock_guard<std::mutex> lock(mutex);
  bool expected = false;
  if (installed.compare_exchange_strong(expected, true)) {
    ggml_log_set(log_sink, nullptr);
  }
}

}  // namespace ggml_runtime
