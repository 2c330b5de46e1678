// Test support: the cloud sync commands and replies as texts, in the
// writer's form (tag first, members in declared order, lower-case
// hyphenated UUIDs), one per variant in declared order, and texts that
// break the form.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_sync/control_offer.h"
#include "json/testing/json_text.h"

namespace core::cloud_sync::testing {

using core::json::testing::written;

// Has letters among its digits, so a test can tell whether capitals were turned into lower case.
inline constexpr const char* kId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Differs from kId so that an integration id and a key id put in each other's place change the
// text. It also serves as the grant id.
inline constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Callers pass a different character for each role ('1' and '2' for the two namespaces of an
// offer, 'b' for an object id), so mixed-up fields show in a comparison.
inline std::string hex64(char c) { return std::string(64, c); }

// The parts one after another (GCC 12 warns falsely on short chains of +).
inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

inline std::string integration_text() {
  return joined({R"({"id":")", kId, R"(","provider":"onedrive","grant_id":")", kKey, R"(","enabled":true})"});
}

// Unlike the other texts here, this one is produced by offer_to_value. A round trip through it
// shows that the offer's reader and writer agree with each other, not that the member names have a
// particular spelling.
inline std::string offer_text() {
  CloudControlOffer offer;
  // Filled by position: id, provider, grant, enabled, with the same values as integration_text().
  offer.integration = {kId, CloudProvider::OneDrive, kKey, true};
  offer.sender = {"account", "device-a", "endpoint-a"};
  offer.recipient = {"account", "device-b", "endpoint-b"};
  // Dereferenced unchecked, so kKey must remain a valid UUID.
  offer.key_id = *domain::parse_uuid(kKey);
  // With the '=' added below this makes 44 characters, the padded base64 length of 32 bytes: ten
  // groups of four for 30 bytes, then three characters and one pad for the last two.
  offer.key = std::string(43, 'A');
  offer.key += '=';
  offer.data_namespace = hex64('1');
  offer.receipt_namespace = hex64('2');
  offer.credential.grant_id = kKey;
  offer.credential.provider = CloudProvider::OneDrive;
  offer.credential.registration_id = "registration";
  offer.credential.credential_version = 3;
  offer.credential.refresh_token = "refresh";
  // Must stay set: the size test lengthens this revision to grow the offer. The null case is
  // covered by ack_text().
  offer.received_direct = DirectReceipt{7, "revision"};
  return written(offer_to_value(offer));
}

inline std::string ack_text() {
  return joined({R"({"integration_id":")", kId, R"(","key_id":")", kKey, R"(","received_direct":null})"});
}

// The flag lets a list hold two elements that differ, so a reader that repeated or swapped them
// would be noticed.
inline std::string object_text(bool uploaded) {
  return joined({R"({"integration_id":")", kId, R"(","key_id":")", kKey, R"(","namespace":")", hex64('a'),
                 R"(","channel":"receipt","object_id":")", hex64('b'), R"(","bytes":44,"uploaded":)",
                 uploaded ? "true" : "false", "}"});
}

// Carries no "uploaded" member, unlike object_text(), and uses the largest 64-bit size and the
// other channel.
inline std::string gc_object_text() {
  return joined({R"({"integration_id":")", kId, R"(","key_id":")", kKey, R"(","namespace":")", hex64('a'),
                 R"(","channel":"delta","object_id":")", hex64('c'), R"(","bytes":18446744073709551615})"});
}

// The three positions have different sequences and offsets (3 and 4096, 2 and 0, 1 and 32768), and
// the two flags are opposite, so no two of them can be exchanged unseen.
inline std::string link_text() {
  return joined({R"({"integration":)", integration_text(), R"(,"key_id":")", kKey,
                 R"(","outgoing":true,"active":false,"data_namespace":")", hex64('1'), R"(","receipt_namespace":")",
                 hex64('2'),
                 R"(","prepared":{"sequence":3,"offset":4096},"uploaded":{"sequence":2,"offset":0},)"
                 R"("acknowledged":{"sequence":1,"offset":32768}})"});
}

// Every command in the writer's form: action first, members in declared
// order, lower-case hyphenated UUIDs, "after" null when none.
inline std::vector<std::string> command_texts() {
  // A bare member without braces or commas; each entry below adds its own. The std::string is
  // needed because two character pointers cannot be added.
  const std::string id = std::string(R"("integration_id":")") + kId + R"(")";
  const std::string object = R"("object_id":")" + hex64('b') + R"(")";
  // The order must be that of kCloudActions, since the round trip expects the variant index to
  // equal the position here. "after" is null in one entry and 0 in another, which keeps "from the
  // start" apart from a real position of zero.
  return {
      R"({"action":"control_list"})",
      R"({"action":"control_offer",)" + id + "}",
      R"({"action":"control_accept","offer":)" + offer_text() + "}",
      R"({"action":"control_confirm","ack":)" + ack_text() + "}",
      R"({"action":"links"})",
      R"({"action":"status",)" + id + "}",
      R"({"action":"prepare",)" + id + "}",
      R"({"action":"outgoing",)" + id + "}",
      R"({"action":"read",)" + id + "," + object + R"(,"offset":32768})",
      R"({"action":"uploaded",)" + id + "," + object + "}",
      R"({"action":"receive_begin",)" + id + R"(,"key_id":")" + kKey + R"(","channel":"receipt",)" + object +
          R"(,"bytes":1048576})",
      R"({"action":"receive_part",)" + id + "," + object + R"(,"offset":65536,"data":"AAAA"})",
      R"({"action":"receive_cancel",)" + id + "," + object + "}",
      R"({"action":"receive_finish",)" + id + "," + object + "}",
      R"({"action":"apply",)" + id + "}",
      R"({"action":"collect_ready",)" + id + "}",
      R"({"action":"collect",)" + id + "," + object + "}",
      R"({"action":"reconcile_direct",)" + id + R"(,"limit":32})",
      R"({"action":"replay_known_delta",)" + id + R"(,"key_id":")" + kKey + R"(",)" + object + R"(,"bytes":44})",
      R"({"action":"maintenance_receipts",)" + id + R"(,"after":null,"limit":2})",
      R"({"action":"garbage_list",)" + id + R"(,"after":0,"limit":18446744073709551615})",
      R"({"action":"garbage_authorize",)" + id + "," + object + "}",
      R"({"action":"garbage_deleted",)" + id + "," + object + "}",
  };
}

// Ordered like kCloudResults for the same reason as the commands. "next" appears once as 9 and
// once as null, and the largest 64-bit number stands among the counters.
inline std::vector<std::string> reply_texts() {
  return {
      R"({"result":"integrations","integrations":[)" + integration_text() + "," + integration_text() + "]}",
      R"({"result":"offer","offer":)" + offer_text() + "}",
      R"({"result":"control_ack","ack":)" + ack_text() + "}",
      R"({"result":"links","links":[)" + link_text() + "]}",
      R"({"result":"status","pending_objects":1,"received_objects":2,"waiting_records":18446744073709551615})",
      R"({"result":"prepared","object":)" + object_text(false) + R"(,"more":true})",
      R"({"result":"objects","objects":[)" + object_text(true) + "," + object_text(false) + "]}",
      R"({"result":"objects_page","objects":[)" + object_text(false) + R"(],"next":9})",
      R"({"result":"known","known":true,"receipt_queued":false})",
      R"({"result":"garbage","objects":[)" + gc_object_text() + R"(],"next":null})",
      R"({"result":"garbage_permit","object":)" + gc_object_text() + "}",
      R"({"result":"part","data":"AAECAw==","eof":true})",
      R"({"result":"offset","bytes":32768})",
      R"({"result":"received","duplicate":false,"more":true})",
      R"({"result":"step","more":true})",
      R"({"result":"ack"})",
  };
}

// Commands that break the form: unknown, repeated or missing members, wrong
// tags, numbers not in digits, a channel that is neither its text nor the
// object of that one key holding null.
inline std::vector<std::string> refused_command_texts() {
  const std::string id = std::string(R"("integration_id":")") + kId + R"(")";
  // Puts the channel last, out of declared order, so that each case needs to add just a channel
  // value and the closing brace. Member order is free in the object form, so the order itself is
  // not what gets refused.
  const std::string receive = R"({"action":"receive_begin",)" + id + R"(,"key_id":")" + kKey +
                              R"(","object_id":"x","bytes":44,"channel":)";
  const std::string limit = R"({"action":"reconcile_direct",)" + id + R"(,"limit":)";
  // Some pairs mark a border. 18446744073709551616 is 2^64, one more than the field can hold. An
  // extra member is ignored for "links" in an object, yet ["links",1] is refused, and so is a
  // repeated "action". For "status" the array is refused both with one element too few and with
  // one too many.
  return {
      R"({"action":"status",)" + id + R"(,"note":1})",
      R"({"action":"status",)" + id + "," + id + "}",
      R"({"action":"status"})",
      R"({"integration_id":"x"})",
      R"({"action":"garbage"})",
      R"({"action":"Prepare",)" + id + "}",
      R"({"action":"links","action":"links"})",
      limit + "-1}",
      limit + "1.5}",
      limit + "1e3}",
      limit + R"("10"})",
      limit + "18446744073709551616}",
      receive + R"("Delta"})",
      receive + R"("data"})",
      receive + R"({"Delta":null}})",
      receive + R"({"delta":{}}})",
      receive + R"({"delta":null,"receipt":null}})",
      R"({"action":"status","integration_id":"not-a-uuid"})",
      R"({"action":"read",)" + id + R"(,"object_id":"x"})",
      R"(["status"])",
      R"(["status",")" + std::string(kId) + R"(",1])",
      R"(["links",1])",
      "[]",
      R"("links")",
  };
}

// Replies that break the form, nested records and list elements included.
inline std::vector<std::string> refused_reply_texts() {
  // Cuts the object off just before "uploaded" and closes it again, leaving valid JSON that lacks
  // one required member.
  const std::string broken_object = object_text(true).substr(0, object_text(true).find(R"(,"uploaded")")) + "}";
  std::string with_peer = object_text(true);
  // Inserts before the last character, the closing brace, so the extra member lands inside the
  // object.
  with_peer.insert(with_peer.size() - 1, R"(,"peer":1)");
  std::string link_without_grant = link_text();
  const std::string grant = std::string(R"(,"grant_id":")") + kKey + R"(")";
  // Depends on link_text() spelling the grant exactly as above: if it were not found, erase would
  // throw std::out_of_range instead of leaving the text as it was.
  link_without_grant.erase(link_without_grant.find(grant), grant.size());
  // In two lists the broken element follows a good one, so a reader that checked just the first
  // would be caught. An empty object or null in place of a list is refused too, although
  // "objects":[] is accepted.
  return {
      R"({"result":"step","more":true,"note":1})",
      R"({"more":true})",
      R"({"result":"Status","pending_objects":1,"received_objects":2,"waiting_records":3})",
      R"({"result":"Ack"})",
      R"({"result":"Delta"})",
      R"({"result":"ack","result":"ack"})",
      R"({"result":"status","pending_objects":1,"received_objects":2})",
      R"({"result":"known","known":1,"receipt_queued":false})",
      R"({"result":"offset","bytes":-1})",
      R"({"result":"offset","bytes":1.5})",
      R"({"result":"offset","bytes":1e3})",
      R"({"result":"offset","bytes":"10"})",
      R"({"result":"step","more":true,"more":false})",
      R"({"result":"part","data":"AAAA"})",
      R"({"result":"objects","objects":[)" + object_text(true) + "," + broken_object + "]}",
      R"({"result":"objects","objects":[)" + with_peer + "]}",
      R"({"result":"prepared","object":)" + broken_object + R"(,"more":false})",
      R"({"result":"links","links":[)" + link_text() + "," + link_without_grant + "]}",
      R"({"result":"objects","objects":null})",
      R"({"result":"objects","objects":{}})",
      R"(["step"])",
      R"(["step",true,1])",
  };
}

}  // namespace core::cloud_sync::testing
