#include "cloud_sync/control_bound.h"

#include "json/write.h"

namespace core::cloud_sync {

namespace {

// The written form may hold a key or a credential: wiped once counted.
bool counted_and_wiped(json::Value written) {
  const bool within = within_control_bound(written);
  json::wipe_strings(written);
  return within;
}

}  // namespace

bool within_control_bound(const json::Value& message) { return json::written_within(message, kControlMessageBound); }

bool within_control_bound(const CloudCommand& command) { return counted_and_wiped(cloud_command_to_value(command)); }

bool within_control_bound(const CloudReply& reply) { return counted_and_wiped(cloud_reply_to_value(reply)); }

bool within_control_bound(const CloudControlOffer& offer) { return counted_and_wiped(offer_to_value(offer)); }

}  // namespace core::cloud_sync
