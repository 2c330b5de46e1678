#include "lib/relay_wire.h"

#include <algorithm>
#include <string_view>

namespace quadrel::lib::relay_wire {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'R', 'L', '1'};
constexpr std::string_view kRegistrationContext = "quadrel relay registration 1";

std::vector<std::uint8_t> head(Kind kind, std::size_t reserve) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeadBytes + reserve);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(static_cast<std::uint8_t>(kind));
  return out;
}

template <std::size_t N>
void put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
std::span<const std::uint8_t> take(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& into) {
  std::copy_n(from.begin(), N, into.begin());
  return from.subspan(N);
}

// A message of fixed-size fields: the kind, then the fields in order.
template <std::size_t... N>
std::vector<std::uint8_t> fixed(Kind kind, const std::array<std::uint8_t, N>&... fields) {
  auto out = head(kind, (N + ...));
  (put(out, fields), ...);
  return out;
}

// The kind, the id, then the bytes.
std::vector<std::uint8_t> with_id(Kind kind, const Id& id, std::span<const std::uint8_t> bytes) {
  auto out = head(kind, kIdBytes + bytes.size());
  put(out, id);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

std::optional<Message> parse(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeadBytes || !std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) return std::nullopt;
  Message message;
  const std::uint8_t kind = datagram[4];
  auto rest = datagram.subspan(kHeadBytes);
  switch (kind) {
    case static_cast<std::uint8_t>(Kind::Hello):
      if (rest.size() != kIdBytes + kTransactionBytes) return std::nullopt;
      take(take(rest, message.id), message.transaction);
      break;
    case static_cast<std::uint8_t>(Kind::Challenge):
      if (rest.size() != kTransactionBytes + kNonceBytes) return std::nullopt;
      take(take(rest, message.transaction), message.nonce);
      break;
    case static_cast<std::uint8_t>(Kind::Registered):
      if (rest.size() != kIdBytes + kTransactionBytes + kNonceBytes) return std::nullopt;
      take(take(take(rest, message.id), message.transaction), message.nonce);
      break;
    case static_cast<std::uint8_t>(Kind::Register):
      if (rest.size() != kIdBytes + kNonceBytes + kSignatureBytes) return std::nullopt;
      take(take(take(rest, message.id), message.nonce), message.signature);
      break;
    case static_cast<std::uint8_t>(Kind::Send):
    case static_cast<std::uint8_t>(Kind::Deliver):
      if (rest.size() <= kIdBytes) return std::nullopt;
      message.payload = take(rest, message.id);
      break;
    default:
      return std::nullopt;
  }
  message.kind = static_cast<Kind>(kind);
  return message;
}

std::vector<std::uint8_t> hello(const Id& id, const Transaction& transaction) {
  return fixed(Kind::Hello, id, transaction);
}

std::vector<std::uint8_t> challenge(const Transaction& transaction, const Nonce& nonce) {
  return fixed(Kind::Challenge, transaction, nonce);
}

std::vector<std::uint8_t> register_message(const Id& id, const Nonce& nonce, const Signature& signature) {
  return fixed(Kind::Register, id, nonce, signature);
}

std::vector<std::uint8_t> registered(const Id& id, const Transaction& transaction, const Nonce& nonce) {
  return fixed(Kind::Registered, id, transaction, nonce);
}

std::vector<std::uint8_t> forward(Kind kind, const Id& id, std::span<const std::uint8_t> datagram) {
  return with_id(kind, id, datagram);
}

std::vector<std::uint8_t> registration_text(const Id& id, const Nonce& nonce) {
  std::vector<std::uint8_t> out(kRegistrationContext.begin(), kRegistrationContext.end());
  put(out, id);
  put(out, nonce);
  return out;
}

}  // namespace quadrel::lib::relay_wire
