// What every exported function shares: the guard that maps exceptions to
// status codes and the per-thread last error, the reader of size-versioned
// input records, and count-then-fill outputs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "vocet_speech.h"

namespace vocet_speech::asr {

// Replaces the calling thread's last error text.
void set_last_error(std::string_view text);
const char* last_error();

// Sets the text and answers status 1: for checks that fail without an exception.
int32_t invalid_argument(std::string_view text);

// Runs an export's body; the body returns its status (0 normally). What
// escapes it becomes status 2 (allocation failure), 1 (invalid argument) or
// 3 (anything else) with its text.
template <class Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_last_error("out of memory");
    return VOCET_SPEECH_OUT_OF_MEMORY;
  } catch (const std::invalid_argument& e) {
    set_last_error(e.what());
    return VOCET_SPEECH_INVALID_ARGUMENT;
  } catch (const std::exception& e) {
    const char* what = e.what();
    set_last_error(what != nullptr && what[0] != '\0' ? what : "unknown error");
    return VOCET_SPEECH_FAILED;
  } catch (...) {
    set_last_error("unknown error");
    return VOCET_SPEECH_FAILED;
  }
}

// Reads a caller's record of type R whose first field is its uint64_t size:
// a field counts only when the size covers it whole.
template <class R>
class RecordReader {
  static_assert(std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R>);

 public:
  explicit RecordReader(const R* record) {
    if (record == nullptr) {
      return;
    }
    std::memcpy(&size_, record, sizeof size_);
    std::memcpy(&data_, record, std::min<uint64_t>(size_, sizeof(R)));
  }

  template <class T>
  bool covers(T R::* field) const {
    const R probe{};
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*field)) -
                                                 reinterpret_cast<const char*>(&probe));
    return size_ >= offset + sizeof(T);
  }

  // The field, or the default when not covered or refused by `accept`.
  template <class T, class Accept>
  T value(T R::* field, T fallback, Accept accept) const {
    return covers(field) && accept(data_.*field) ? data_.*field : fallback;
  }
  // Numbers where 0 or less keeps the default.
  template <class T>
  T positive(T R::* field, T fallback) const {
    return value(field, fallback, [](T v) { return v > 0; });
  }
  template <class T>
  T any(T R::* field, T fallback) const {
    return value(field, fallback, [](T) { return true; });
  }
  // UTF-8 text; null or empty keeps the default.
  std::string text(const char* R::* field, std::string fallback) const {
    const char* p = any<const char*>(field, nullptr);
    return p != nullptr && p[0] != '\0' ? std::string(p) : fallback;
  }
  // A nested record, read under the same rule (null keeps all its defaults).
  template <class N>
  RecordReader<N> nested(const N* R::* field) const {
    return RecordReader<N>(any<const N*>(field, nullptr));
  }

 private:
  uint64_t size_ = 0;
  R data_{};
};

// Count-then-fill: the count is always written; with a buffer, the items are
// copied when they fit, else status 1 "capacity too small (need N)".
template <class T, class Count>
int32_t fill_counted(std::span<const T> items, T* out, Count capacity, Count* count) {
  *count = static_cast<Count>(items.size());
  if (out == nullptr) {
    return VOCET_SPEECH_OK;
  }
  if (static_cast<std::size_t>(capacity) < items.size()) {
    return invalid_argument("capacity too small (need " + std::to_string(items.size()) + ")");
  }
  std::copy(items.begin(), items.end(), out);
  return VOCET_SPEECH_OK;
}

}  // namespace vocet_speech::asr
