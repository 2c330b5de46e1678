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

Expected<EndpointKey, EndpointKeyError> checked_point(const EndpointKey& key) {
  if (valid_keys().holds(key)) return key;
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return fail(EndpointKeyError::NotAPoint);
  }
  valid_keys().add(key);
  return key;
}

// 32 bytes take 52 base32 digits, whose last 4 bits are past the key.
constexpr std::size_t kBase32KeyDigits = 52;

int base32_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool from_base32(std::string_view text, EndpointKey& key) {
  if (text.size() != kBase32KeyDigits) return false;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (const char c : text) {
    const int digit = base32_digit(c);
    if (digit < 0) return false;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(digit);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key[out++] = static_cast<std::uint8_t>(buffer >> bits);
      buffer &= (1U << bits) - 1;
    }
  }
  return out == key.size() && buffer == 0;
}

}  // namespace

Expected<EndpointKey, EndpointKeyError> parse_endpoint_key(std::string_view endpoint_id, text::HexCase digits) {
  EndpointKey key{};
  if (!text::from_hex(endpoint_id, key, digits)) return fail(EndpointKeyError::NotHex);
  return checked_point(key);
}

Expected<EndpointKey, EndpointKeyError> parse_endpoint_id(std::string_view endpoint_id) {
  if (endpoint_id.size() == 2 * sizeof(EndpointKey)) return parse_endpoint_key(endpoint_id, text::HexCase::Either);
  EndpointKey key{};
  if (!from_base32(endpoint_id, key)) return fail(EndpointKeyError::NotBase32);
  return checked_point(key);
}

}  // namespace core::domain
