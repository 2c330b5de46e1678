#include "text/secure.h"

#include <sodium.h>

namespace core::text {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe(std::string& text) {
  // The whole capacity: earlier, longer contents may still sit past size().
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace core::text
