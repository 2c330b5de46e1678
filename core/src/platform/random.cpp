/*
 * Fills a span from libsodium, or from a test's source while one is set; that source runs with the
 * mutex held, so it must not call random_bytes.
 */
#include "platform/random.h"

#include <sodium.h>

#include <mutex>

namespace core::platform {
namespace {

std::mutex g_random_override_mutex;
testing::RandomSource g_random_override;

bool sodium_ready() {
  // sodium_init gives 1 when it was already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  {
    std::lock_guard lock(g_random_override_mutex);
    if (g_random_override) return g_random_override(out);
  }
  if (!sodium_ready()) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

namespace testing {
ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(g_random_override_mutex);
  g_random_override = std::move(source);
}
ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(g_random_override_mutex);
  g_random_override = nullptr;
}
}  // namespace testing

}  // namespace core::platform
