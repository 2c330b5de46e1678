/*
 * Tests the binding text, the link key, the JSON forms and the checks made on opening, all against
 * one fixed offer. Most cases build a delta or receipt with the helpers and send it through
 * round_trip, which seals as the production code does. The cases for broken rules seal by hand
 * under a chosen channel, so that decryption succeeds and the checks behind it have to refuse.
 * take_fragment is not exercised here.
 */
#include "cloud_sync/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/testing/json_text.h"
#include "text/base64.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;

using core::json::testing::parsed;
using core::json::testing::written;

// 32 bytes encode to 44 characters, the last one padding; the malformed keys below are cut from or
// altered in this text.
const std::string kKey = core::text::encode_base64(std::vector<std::uint8_t>(32, 9));

const Uuid kIntegrationId = *core::domain::parse_uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// The offer of the link; only its ids and parties bind payloads.
CloudControlOffer link() {
  // Every id differs from the others, the two accounts included, so a swapped or misplaced part
  // changes the binding and fails a comparison.
  CloudControlOffer offer;
  offer.integration.id = core::domain::format_uuid(kIntegrationId);
  offer.key_id = *core::domain::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  offer.sender = {"a", "b", "c"};
  offer.recipient = {"x", "d", "e"};
  return offer;
}

// The slices of entry `sequence` of `bytes` bytes from `offset` on, at most `limit`.
std::vector<Fragment> slices(std::uint64_t sequence, std::uint64_t bytes, std::uint64_t offset = 0,
                             std::size_t limit = 16) {
  std::vector<Fragment> out;
  // The limit stops the walk before the entry's end when it is reached first, which leaves an
  // unfinished entry.
  for (; offset < bytes && out.size() < limit; offset += kPieceBytes) {
    // Each slice is filled with its own index, so slices that trade places no longer compare
    // equal. The id only needs the shape of a digest; it is not computed from the bytes.
    const std::vector<std::uint8_t> piece(std::min<std::uint64_t>(bytes - offset, kPieceBytes),
                                          static_cast<std::uint8_t>(offset / kPieceBytes));
    out.push_back({sequence, std::string(64, 'f'), bytes, offset, core::text::encode_base64(piece)});
  }
  return out;
}

// The positions are taken as given and not derived from the parts, so a test can state any range
// it likes.
Delta delta_of(std::vector<Fragment> parts, CloudPosition from, CloudPosition to) {
  const CloudControlOffer parties = link();
  return Delta{1, kIntegrationId, parties.key_id, parties.sender, parties.recipient, from, to,
               std::move(parts)};
}

Receipt receipt() {
  const CloudControlOffer parties = link();
  // The roles are reversed against the offer: the offer's recipient acknowledges, so it is the
  // sender here.
  return Receipt{1, kIntegrationId, parties.key_id, parties.recipient, parties.sender,
                 std::string(64, 'b'), {2, 0}};
}

// Always seals for link() on the payload's own channel. `channel` and `opener` affect only the
// opening side, which is how the tests produce a mismatch.
EngineResult<Payload> round_trip(const Payload& payload, CloudChannel channel, const CloudControlOffer& opener = link()) {
  auto key = decode_link_key(kKey);
  EXPECT_TRUE(key);
  auto sealed = seal_cloud_payload(*key, link(), payload);
  EXPECT_TRUE(sealed);
  return open_cloud_payload(*key, opener, channel, *sealed);
}

EngineError::Variant failure_of(const EngineResult<Payload>& result) {
  EXPECT_FALSE(result);
  // LocalOnly stands for an unexpected success. No test expects it, so the caller's comparison
  // fails as well.
  return result ? EngineError::LocalOnly : result.error().variant;
}

TEST(PayloadBindingTest, NamesTheLinkInTheOffersRolesWithoutTheRecipientsAccount) {
  CloudControlOffer parties = link();
  const std::string expected =
      "quadrel.cloud.v1:6f9619ff-8b86-d011-b42d-00c04fc964ff:0f8fad5b-d9cb-469f-a165-70867728950e:a:b:c:d:e:receipt";
  EXPECT_EQ(payload_binding(parties, CloudChannel::Receipt), expected);
  // The recipient's account is not part of the binding, so changing it must leave the text alone.
  parties.recipient.account_id = "y";
  EXPECT_EQ(payload_binding(parties, CloudChannel::Receipt), expected);
  // Drops the 7 characters of "receipt" and puts the other channel's name in their place.
  EXPECT_EQ(payload_binding(parties, CloudChannel::Delta), expected.substr(0, expected.size() - 7) + "delta");
}

TEST(LinkKeyTest, OnlyCanonicalBase64OfThirtyTwoBytes) {
  auto key = decode_link_key(kKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->max_object_bytes(), 983040u);
  EXPECT_EQ(key->compression_level(), 3);
  std::string stray = kKey;
  // Character 42 carries the last 4 bits of the key and 2 unused bits that must be zero. 'R' is
  // 17, or 010001, so its unused bits are 01 and the text is not canonical.
  stray[42] = 'R';  // bits beyond the 32nd byte
  // After the stray bits come a key without its padding, one byte too few, one byte too many, and
  // no text at all.
  for (const std::string& text : {stray, kKey.substr(0, 43), core::text::encode_base64(std::vector<std::uint8_t>(31, 1)),
                                  core::text::encode_base64(std::vector<std::uint8_t>(33, 1)), std::string()}) {
    auto refused = decode_link_key(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  }
}

TEST(PayloadRecordTest, TaggedAnywhereStrictAndWrittenKindFirst) {
  const Payload delta = delta_of(slices(1, 10), {1, 0}, {1, 10});
  const std::string text = written(payload_to_value(delta));
  // The 28 characters run up to the comma after the version, which pins both the place of "kind"
  // and the field that follows it.
  EXPECT_EQ(text.substr(0, 28), R"({"kind":"delta","version":1,)");
  EXPECT_EQ(*read_payload(parsed(text)), delta);
  // "kind" last reads the same; the array form too.
  auto moved = parsed(text);
  json::Object members(moved.as_object().begin() + 1, moved.as_object().end());
  members.push_back(moved.as_object().front());
  EXPECT_EQ(*read_payload(json::Value(members)), delta);
  // The array form has no names, so the values must follow "kind" in the order the record
  // declares.
  json::Array positional{json::Value("delta")};
  for (auto it = moved.as_object().begin() + 1; it != moved.as_object().end(); ++it) positional.push_back(it->value);
  EXPECT_EQ(*read_payload(json::Value(positional)), delta);

  const std::string receipt_text = written(payload_to_value(receipt()));
  EXPECT_EQ(*read_payload(parsed(receipt_text)), Payload(receipt()));
  // Inserts before the closing brace, so the result is still well-formed JSON and only the record
  // rules can refuse it.
  const auto with = [](std::string text, std::string_view member) {
    text.insert(text.size() - 1, member);
    return text;
  };
  // In order: an unknown member, a delta's member in a receipt, a second "kind", a kind in the
  // wrong case, no kind, and versions just above and below what 32 unsigned bits hold (4294967296
  // is 2^32).
  for (const std::string& bad :
       {with(text, R"(,"note":1)"), with(receipt_text, R"(,"from":{"sequence":0,"offset":0})"),
        with(text, R"(,"kind":"delta")"), text.substr(0, 9) + "Delta" + text.substr(14),
        R"({"version":1})" + std::string(), with(text, "").replace(text.find("\"version\":1"), 11, "\"version\":4294967296"),
        with(text, "").replace(text.find("\"version\":1"), 11, "\"version\":-1")}) {
    EXPECT_FALSE(read_payload(parsed(bad))) << bad;
  }
}

TEST(PayloadRecordTest, PendingRecordsAndCursorsSkipUnknownMembers) {
  auto pending = read_pending_record(parsed(
      R"({"revision":{"sequence":3,"id":"r","bytes":9},"extra":true,"peer":{"account_id":"a","device_id":"d","endpoint_id":"e"}})"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(written(pending_record_to_value(*pending)),
            R"({"peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},"revision":{"sequence":3,"id":"r","bytes":9}})");
  // The nested peer and revision accept the array form too, not just the outer record.
  EXPECT_EQ(*read_pending_record(parsed(R"([["a","d","e"],[3,"r",9]])")), *pending);
  EXPECT_FALSE(read_pending_record(parsed(R"({"peer":{"account_id":"a","device_id":"d","endpoint_id":"e"}})")));

  auto cursor = read_cursor(parsed(R"({"id":"r","sequence":4,"more":1})"));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(written(cursor_to_value(*cursor)), R"({"sequence":4,"id":"r"})");
  EXPECT_EQ(*read_cursor(parsed(R"([4,"r"])")), *cursor);
  // Ignoring unknown members does not extend to duplicates: a known member given twice is refused.
  EXPECT_FALSE(read_cursor(parsed(R"({"id":"r","id":"s","sequence":4})")));
}

TEST(CloudPayloadTest, AnEntryTravelsInSlicesAndOpensOnItsOwnLinkAndChannel) {
  // 70000 = 32768 + 32768 + 4464, so two full slices and a short one at offset 65536.
  const auto parts = slices(1, 70000);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].offset, 65536u);
  EXPECT_EQ(core::text::decode_base64(parts[2].data)->size(), 4464u);
  const Payload delta = delta_of(parts, {1, 0}, {1, 70000});
  auto opened = round_trip(delta, CloudChannel::Delta);
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(*opened, delta);
  EXPECT_EQ(*round_trip(receipt(), CloudChannel::Receipt), Payload(receipt()));

  // Another channel of the link, another key id with the same key bytes.
  EXPECT_EQ(failure_of(round_trip(delta, CloudChannel::Receipt)), EngineError::AuthenticationFailed);
  CloudControlOffer other = link();
  // The key bytes stay the same, so only the key id inside the binding can make the opening fail.
  other.key_id = *core::domain::parse_uuid("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(failure_of(round_trip(delta, CloudChannel::Delta, other)), EngineError::AuthenticationFailed);
}

TEST(CloudPayloadTest, PayloadsThatBreakTheLinksRulesAreRefused) {
  // Uses the binding of the given channel even if the payload belongs to the other one, which
  // seal_cloud_payload cannot do. The vault then opens the object, and a refusal has to come from
  // the checks on the payload.
  const auto sealed_as = [](const Payload& payload, CloudChannel channel) {
    auto key = decode_link_key(kKey);
    const std::string text = written(payload_to_value(payload));
    auto sealed = vault::seal_payload(*key, payload_binding(link(), channel),
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return open_cloud_payload(*key, link(), channel, *sealed);
  };
  Delta version_two = delta_of(slices(1, 10), {1, 0}, {1, 10});
  version_two.version = 2;
  Delta swapped = delta_of(slices(1, 10), {1, 0}, {1, 10});
  std::swap(swapped.sender, swapped.recipient);
  Receipt same_roles = receipt();
  std::swap(same_roles.sender, same_roles.recipient);
  Delta other_integration = delta_of(slices(1, 10), {1, 0}, {1, 10});
  // The key id serves as a well-formed integration id that is not the link's.
  other_integration.integration_id = other_integration.key_id;

  struct Case {
    const char* name;
    Payload payload;
    CloudChannel channel;
    EngineError::Variant expected;
  };
  // Each case breaks one rule and keeps the rest valid. Seventeen full fragments hold 17 * 43692 =
  // 742764 characters of base64, still under the 983040-byte payload cap, so it is the count that
  // gets them refused and not the size.
  const Case cases[] = {
      {"version 2", version_two, CloudChannel::Delta, EngineError::AuthenticationFailed},
      {"receipt on the data channel", receipt(), CloudChannel::Delta, EngineError::AuthenticationFailed},
      {"roles swapped", swapped, CloudChannel::Delta, EngineError::AuthenticationFailed},
      {"receipt in the offer's roles", same_roles, CloudChannel::Receipt, EngineError::AuthenticationFailed},
      {"another integration", other_integration, CloudChannel::Delta, EngineError::AuthenticationFailed},
      {"no fragment", delta_of({}, {7, 0}, {7, 0}), CloudChannel::Delta, EngineError::AuthenticationFailed},
      {"seventeen fragments", delta_of(slices(7, 17 * kPieceBytes, 0, 17), {7, 0}, {7, 17 * kPieceBytes}),
       CloudChannel::Delta, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    auto opened = sealed_as(c.payload, c.channel);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().variant, c.expected) << c.name;
  }
  // Sealed bytes that are not a payload.
  auto key = decode_link_key(kKey);
  // Authentic under key and binding but lacking every required delta field, so the failure is Json
  // and not AuthenticationFailed.
  const std::string text = R"({"kind":"delta"})";
  auto sealed = vault::seal_payload(*key, payload_binding(link(), CloudChannel::Delta),
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_EQ(failure_of(open_cloud_payload(*key, link(), CloudChannel::Delta, *sealed)), EngineError::Json);
}

}  // namespace
}  // namespace zelvan::cloud_sync
