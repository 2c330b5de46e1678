// A native buffer allocator that keeps what each buffer held when it was
// released. Buffers may come from the storage worker's thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/native_bindings.h"

namespace zelvan::testing {

class RecordingBuffers final : public ui::NativeBufferAllocator {
 public:
  char* allocate(std::size_t size) override {
    std::lock_guard lock(mutex_);
    ++allocated_;
    return new char[size];
  }
  void release(char* buffer, std::size_t size) override {
    std::lock_guard lock(mutex_);
    released_.emplace_back(buffer, buffer + size);
    delete[] buffer;
  }

  int allocated() {
    std::lock_guard lock(mutex_);
    return allocated_;
  }
  std::vector<std::vector<char>> released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Every released buffer held only zeros.
  bool allZero() {
    std::lock_guard lock(mutex_);
    return std::all_of(released_.begin(), released_.end(), [](const std::vector<char>& bytes) {
      return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    allocated_ = 0;
    released_.clear();
  }

 private:
  std::mutex mutex_;
  int allocated_ = 0;
  std::vector<std::vector<char>> released_;
};

}  // namespace zelvan::testing
