// The engine's answer to a cloud integration request, as the host hands it
// to the connectivity library: an object tagged by "result".
#pragma once

#include "json/fields.h"
#include "json/value.h"

namespace core::cloud_sync {

inline constexpr std::string_view kIntegrationReplyResults[] = {
    "cloudkit_reserved", "cloudkit_busy", "cloudkit_settled", "step", "integrations", "credential", "ack"};

// The reply as given, when every member of its result is there with its
// kind and no other ("ack" passes others over); the reservation's members
// stand beside "result".
json::Decoded<json::Value> check_integration_reply(const json::Value& value);

}  // namespace core::cloud_sync
