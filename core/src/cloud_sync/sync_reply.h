// The engine's answers to the cloud commands, inside the record reply
// "cloud": an object tagged by "result" (the variant's members beside it),
// or an array of the result and its members in declared order. Readers take
// the members in any order; writers put the result first and the members in
// declared order, an optional member that is none as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud_sync/cloud_links.h"
#include "cloud_sync/cloud_objects.h"
#include "cloud_sync/control_offer.h"
#include "cloud_sync/credential.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::cloud_sync {

namespace cloud_results {
struct Integrations {
  std::vector<CloudIntegration> integrations;
};
struct Offer {
  CloudControlOffer offer;
};
struct ControlAck {
  CloudControlAck ack;
};
struct Links {
  std::vector<CloudLinkView> links;
};
struct Status {
  std::uint64_t pending_objects = 0;
  std::uint64_t received_objects = 0;
  std::uint64_t waiting_records = 0;
};
struct Prepared {
  std::optional<CloudObject> object;
  bool more = false;
};
struct Objects {
  std::vector<CloudObject> objects;
};
struct ObjectsPage {
  std::vector<CloudObject> objects;
  std::optional<std::uint64_t> next;
};
struct Known {
  bool known = false;
  bool receipt_queued = false;
};
struct Garbage {
  std::vector<CloudGcObject> objects;
  std::optional<std::uint64_t> next;
};
struct GarbagePermit {
  CloudGcObject object;
};
struct Part {
  std::string data;  // standard base64 with padding
  bool eof = false;
};
struct Offset {
  std::uint64_t bytes = 0;
};
struct Received {
  bool duplicate = false;
  bool more = false;
};
struct Step {
  bool more = false;
};
struct Ack {};
}  // namespace cloud_results

// In declared order: the variant's index is the result's position.
using CloudReply =
    std::variant<cloud_results::Integrations, cloud_results::Offer, cloud_results::ControlAck, cloud_results::Links,
                 cloud_results::Status, cloud_results::Prepared, cloud_results::Objects, cloud_results::ObjectsPage,
                 cloud_results::Known, cloud_results::Garbage, cloud_results::GarbagePermit, cloud_results::Part,
                 cloud_results::Offset, cloud_results::Received, cloud_results::Step, cloud_results::Ack>;

inline constexpr std::string_view kCloudResults[] = {
    "integrations", "offer", "control_ack", "links",          "status", "prepared", "objects",  "objects_page",
    "known",        "garbage", "garbage_permit", "part",      "offset", "received", "step",     "ack"};

// "ack" passes over every other member; every other result takes exactly
// its own members, each once, all required but "object" of "prepared" and
// "next" of "objects_page" and "garbage". A bad element refuses its list
// and the reply with it.
json::Decoded<CloudReply> read_cloud_reply(const json::Value& value);
// Result first, then the members in declared order. The value of an
// "offer" holds its key and credential: wipe its strings once written out.
json::Value cloud_reply_to_value(const CloudReply& reply);
// The same as compact text (the bytes of a message).
std::string cloud_reply_text(const CloudReply& reply);

}  // namespace core::cloud_sync
