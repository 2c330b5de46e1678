#include "domain/endpoint_key.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>

namespace core::domain {
namespace {

// Keys that passed the point check already. The check is a full scalar
// multiplication, its answer depends on the key alone, and every record or
// job a peer sends asks it again for the same few keys: the last ones found
// valid are remembered (never an invalid one, which is answered from
// scratch each time).
class ValidKeys {
 public:
  bool holds(const EndpointKey& key) {
    const std::lock_guard lock(mutex_);
    return std::find(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_), key) !=
           keys_.begin() + static_cast<std::ptrdiff_t>(count_);
  }

  void add(const EndpointKey& key) {
    const std::lock_guard lock(mutex_);
    keys_[next_] = key;
    next_ = (next_ + 1) % keys_.size();
    count_ = std::min(count_ + 1, keys_.size());
  }

 private:
  std::mutex mutex_;
  std::array<EndpointKey, 32> keys_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

ValidKeys& valid_keys() {
  static ValidKeys keys;
  return keys;
}

}  // namespace

Expected<EndpointKey, EndpointKeyError> parse_endpoint_key(std::string_view endpoint_id, text::HexCase digits) {
  EndpointKey key{};
  if (!text::from_hex(endpoint_id, key, digits)) return fail(EndpointKeyError::NotHex);
  if (valid_keys().holds(key)) return key;
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return fail(EndpointKeyError::NotAPoint);
  }
  valid_keys().add(key);
  return key;
}

}  // namespace core::domain
