/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece, and turns bytes into
 * hexadecimal text and back. One-shot and streamed hashing share one algorithm object, fetched on
 * first use, and the process aborts if it cannot be had. A stream owns its OpenSSL context through
 * an untyped pointer; a move hands it over and leaves null, which update and finish answer by
 * opening a new context.
 */
#include "text/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "platform/openssl.h"

namespace core::text {

namespace {
// The SHA-256 implementation, looked up once: finding it by name takes a
// lock and a search of the providers, more than hashing a short text.
const EVP_MD* sha256_method() {
  // Concurrent first callers wait for this one initialisation, and openssl_ready() runs before the
  // fetch. The object is never freed, so threads still hashing while the process exits keep a
  // valid pointer.
  static EVP_MD* const method =
      platform::openssl_ready() ? EVP_MD_fetch(nullptr, "SHA2-256", nullptr) : nullptr;
  // Without its digest nothing the engine stores can be checked.
  if (method == nullptr) std::abort();
  return method;
}
}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, sha256_method(), nullptr) != 1) std::abort();
  return out;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0x7e gives '7', then 14 gives 'e'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

namespace {
EVP_MD_CTX* started_context() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Without memory for a digest context nothing the engine does can go on.
  if (context == nullptr || EVP_DigestInit_ex(context, sha256_method(), nullptr) != 1) std::abort();
  return context;
}
}  // namespace

Sha256Stream::Sha256Stream() : context_(started_context()) {}

Sha256Stream::~Sha256Stream() {
  if (context_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // Moving a stream onto itself must not free the context it is about to keep.
  if (this != &other) {
    if (context_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (context_ == nullptr) context_ = started_context();
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
  if (context_ == nullptr) context_ = started_context();
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  Sha256 out;
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, out.data(), &size);
  // A finalised context takes no more data until it is initialised again; doing so here reuses the
  // allocation for the next digest.
  EVP_DigestInit_ex(context, sha256_method(), nullptr);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

bool from_hex(std::string_view text, std::span<std::uint8_t> out, HexCase digits) {
  // Also turns away odd lengths and keeps the index 2 * i + 1 inside the text; empty text with an
  // empty `out` succeeds.
  if (text.size() != 2 * out.size()) return false;
  const auto value = [digits](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (digits == HexCase::Either && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "7e" gives 7 << 4 | 14, which is 126.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace core::text
