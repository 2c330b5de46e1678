/*
 * Checks that the trust records refuse what departs from their shape and that a snapshot survives
 * being written and read back. Both tests read from JSON text instead of values built by hand, so
 * number forms and repeated members pass through the parser first.
 */
#include "account_trust/trust_snapshot.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace core::account_trust {
namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot stand in a function that
// returns one. On a parse failure the default value lets the caller go on, while the recorded
// failure still fails the test, even for a case that expects a refusal.
json::Value parsed(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(TrustSnapshotRecords, BindingsReadStrictly) {
  // The generation must be a whole number from 0 to 18446744073709551615, which is 2^64 - 1. The
  // repeated "device_id" is refused although both values agree, and the array although its values
  // are in the right order.
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"device_id":"d","endpoint_id":"e","generation":0})", true},
      {R"({"device_id":"d","endpoint_id":"e","generation":18446744073709551615})", true},
      {R"({"device_id":"d","endpoint_id":"e","generation":-1})", false},
      {R"({"device_id":"d","endpoint_id":"e","generation":1.5})", false},
      {R"({"device_id":"d","endpoint_id":"e","generation":1,"note":1})", false},
      {R"({"device_id":"d","endpoint_id":"e"})", false},
      {R"({"device_id":"d","device_id":"d","endpoint_id":"e","generation":1})", false},
      {R"(["d","e",1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(read_trust_binding(parsed(c.text))), c.reads) << c.text;
}

// The written form is what the engine stores and reads back, members in
// declared order, the version a number and the devices an array.
TEST(TrustSnapshotRecords, ASnapshotIsWrittenInDeclaredOrderAndReadsBack) {
  AccountTrustSnapshot snapshot;
  snapshot.service = "https://accounts.example.com/";
  snapshot.account_id = "a";
  snapshot.own = {"a", "d", "e"};
  // The two devices differ in every field, so a swapped order or a lost revoked mark shows in the
  // text.
  snapshot.devices = {{{"d", "e", 3}, false}, {{"o", "f", 0}, true}};
  const auto text = json::write(account_trust_snapshot_value(snapshot));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":1,"service":"https://accounts.example.com/","account_id":"a",)"
            R"("own":{"account_id":"a","device_id":"d","endpoint_id":"e"},"devices":[)"
            R"({"binding":{"device_id":"d","endpoint_id":"e","generation":3},"revoked":false},)"
            R"({"binding":{"device_id":"o","endpoint_id":"f","generation":0},"revoked":true}]})");
  const auto read = read_account_trust_snapshot(parsed(text->c_str()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, snapshot);
  // An empty list has to be written as [] and not left out, since the reader requires "devices".
  const auto empty = json::write(account_trust_snapshot_value(AccountTrustSnapshot{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ends_with(R"("devices":[]})")) << *empty;
  // A missing "revoked" is refused and does not fall back to the struct's default of false.
  EXPECT_FALSE(read_trust_device(parsed(R"({"binding":{"device_id":"d","endpoint_id":"e","generation":1}})")));
}

}  // namespace
}  // namespace core::account_trust
