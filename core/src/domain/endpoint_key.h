// The Ed25519 public key a peer endpoint id names, read from its text of 64
// hexadecimal digits. The engine and the connectivity library read endpoint
// ids through this one parser.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/expected.h"
#include "text/digest.h"

namespace core::domain {

using EndpointKey = std::array<std::uint8_t, 32>;

enum class EndpointKeyError : std::uint8_t {
  NotHex,    // not 64 hexadecimal digits of the allowed case
  NotAPoint, // no valid curve point, or one of small order
};

// The key, when `endpoint_id` is 64 hexadecimal digits (lower case only, or
// either case as `digits` says) of a valid curve point that is not of small
// order. Keys found valid recently are remembered, so repeated checks of the
// same few peers skip the point check.
Expected<EndpointKey, EndpointKeyError> parse_endpoint_key(std::string_view endpoint_id,
                                                           text::HexCase digits = text::HexCase::LowerOnly);

}  // namespace core::domain
