// Buffers that may hold key material or recorded audio are overwritten
// with zeros before their memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace core::text {

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
// Wipes a string's whole capacity, then empties it.
void wipe(std::string& text);

// An allocator that wipes what it hands back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A secret text held in a plain string (for the APIs that take one), wiped
// over its whole capacity when it goes.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string value) : text(std::move(value)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(text); }
};

}  // namespace core::text

namespace core {
// Zeroes a secret text in use and its whole allocated buffer, then empties it.
inline void wipe_text(std::string& text) { text::wipe(text); }
}  // namespace core
