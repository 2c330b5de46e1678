// The Ed25519 public key a peer endpoint id names, read from its text of 64
// hexadecimal digits (or, for the peer network, also from its unpadded
// base32). The engine and the connectivity library read endpoint ids
// through these parsers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/expected.h"
#include "text/digest.h"

namespace core::domain {

using EndpointKey = std::array<std::uint8_t, 32>;

enum class EndpointKeyError : std::uint8_t {
  NotHex,     // not 64 hexadecimal digits of the allowed case
  NotAPoint,  // no valid curve point, or one of small order
  NotBase32,  // at another length than 64: not the unpadded base32 of 32 bytes
};

// The key, when `endpoint_id` is 64 hexadecimal digits (lower case only, or
// either case as `digits` says) of a valid curve point that is not of small
// order. Keys found valid recently are remembered, so repeated checks of the
// same few peers skip the point check.
Expected<EndpointKey, EndpointKeyError> parse_endpoint_key(std::string_view endpoint_id,
                                                           text::HexCase digits = text::HexCase::LowerOnly);
// The key as the peer network reads an endpoint id: 64 hexadecimal digits of
// either case, or at any other length the unpadded base32 (RFC 4648
// alphabet, letters of either case, the bits past the key zero) of the 32
// bytes; a valid point as above either way.
Expected<EndpointKey, EndpointKeyError> parse_endpoint_id(std::string_view endpoint_id);

}  // namespace core::domain
