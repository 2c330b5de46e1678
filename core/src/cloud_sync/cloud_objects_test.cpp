/*
 * Fixes the accepted and refused JSON of positions, channels, receipts and stored objects, and the
 * one form each is written in. The engine's readers are tried with arrays and alternative
 * spellings, the host's garbage reader with the narrower form it takes. The host tests build their
 * texts from one list of valid members through three helpers that reorder, replace or leave out a
 * member, so that each text differs from a good one in a known place. The written results are
 * compared as whole strings, which makes member order part of what is tested.
 */
#include "cloud_sync/cloud_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/testing/json_text.h"

namespace core::cloud_sync {
namespace {

using core::json::testing::parsed;
using core::json::testing::written;

TEST(CloudPositionTest, ReadsEitherFormAndWritesSequenceFirst) {
  for (const char* text : {R"({"offset":10,"sequence":5})", R"({"sequence":5,"offset":10})", "[5,10]"}) {
    auto position = read_position(parsed(text));
    ASSERT_TRUE(position) << text;
    EXPECT_EQ(*position, (CloudPosition{5, 10}));
    EXPECT_EQ(written(position_to_value(*position)), R"({"sequence":5,"offset":10})");
  }
  // One broken rule each: an extra or absent member, a negative or fractional number, a repeated
  // member, 2^64, which is one more than 64 bits hold, arrays too short and too long, and a bare
  // number.
  for (const char* text :
       {R"({"sequence":5,"offset":10,"extra":1})", R"({"sequence":5})", R"({"sequence":5,"offset":-1})",
        R"({"sequence":5,"offset":1.5})", R"({"sequence":5,"sequence":6,"offset":1})",
        R"({"sequence":18446744073709551616,"offset":0})", "[5]", "[5,10,1]", "5"}) {
    EXPECT_FALSE(read_position(parsed(text))) << text;
  }
  // 2^64 - 1, the largest value that fits, still reads.
  EXPECT_TRUE(read_position(parsed(R"({"sequence":18446744073709551615,"offset":0})")));
}

TEST(CloudPositionTest, OrdersBySequenceThenOffset) {
  EXPECT_LT((CloudPosition{5, 0}), (CloudPosition{5, 1}));
  EXPECT_LT((CloudPosition{5, 10}), (CloudPosition{5, 70000}));
  // The sequence decides first, so even a large offset in entry 5 comes before the start of entry
  // 6.
  EXPECT_LT((CloudPosition{5, 70000}), (CloudPosition{6, 0}));
}

TEST(CloudChannelTest, ReadsTheTwoNamesOrAOneMemberObject) {
  EXPECT_EQ(*read_channel(parsed(R"("delta")")), CloudChannel::Delta);
  EXPECT_EQ(*read_channel(parsed(R"({"receipt":null})")), CloudChannel::Receipt);
  EXPECT_EQ(written(channel_to_value(CloudChannel::Receipt)), R"("receipt")");
  // The numbers 0 and 1 are the enum's own values and are still refused: only names are read. The
  // object form needs exactly one member, with a known name and holding null.
  for (const char* text : {R"("Delta")", "0", "1", R"({"receipt":{}})", R"({"receipt":null,"delta":null})",
                           R"({"other":null})", "null", R"("")"}) {
    EXPECT_FALSE(read_channel(parsed(text))) << text;
  }
}

TEST(CloudObjectTest, StrictRecordsWrittenInDeclaredOrder) {
  // Uses the less usual spelling wherever there is a choice: a UUID in braces and capitals, one
  // without hyphens, and the channel as an object. The expected text below shows all three brought
  // to the plain form.
  const std::string object =
      R"({"integration_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","key_id":"0f8fad5bd9cb469fa16570867728950e",)"
      R"("namespace":")" + std::string(64, 'a') + R"(","channel":{"delta":null},"object_id":")" +
      std::string(64, 'b') + R"(","bytes":44,"uploaded":true})";
  auto read = read_cloud_object(parsed(object));
  ASSERT_TRUE(read);
  EXPECT_EQ(written(cloud_object_to_value(*read)),
            R"({"integration_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","key_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("namespace":")" + std::string(64, 'a') + R"(","channel":"delta","object_id":")" + std::string(64, 'b') +
                R"(","bytes":44,"uploaded":true})");
  // The same without "uploaded" is a garbage object, and not a cloud object.
  const std::string gc = written(gc_object_to_value(CloudGcObject{read->integration_id, read->key_id,
                                                                  read->name_space, CloudChannel::Receipt,
                                                                  read->object_id, 44}));
  EXPECT_TRUE(read_gc_object(parsed(gc)));
  EXPECT_FALSE(read_cloud_object(parsed(gc)));
  EXPECT_FALSE(read_gc_object(parsed(object)));
  // Cuts off the closing brace so that one more member can be added; being unknown, it refuses the
  // record.
  EXPECT_FALSE(read_cloud_object(parsed(object.substr(0, object.size() - 1) + R"(,"note":1})")));

  auto receipt = read_direct_receipt(parsed(R"({"revision_id":"r","sequence":3})"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(written(direct_receipt_to_value(*receipt)), R"({"sequence":3,"revision_id":"r"})");
  EXPECT_FALSE(read_direct_receipt(parsed(R"({"revision_id":"r","sequence":3,"x":1})")));
}

TEST(DirectReceiptRule, AReceiptIsReliedOnOnlyWithinItsBounds) {
  // 64 digits is the only length that passes, hence the cases with 63 and 65. The mixed digest
  // joins 16 digits to the remaining 48 to show that all of 0-9 and a-f are taken.
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::optional<DirectReceipt> receipt;
    bool valid;
  } cases[] = {
      {"none", std::nullopt, true},
      {"the first sequence", DirectReceipt{1, digest}, true},
      {"the last signed sequence", DirectReceipt{(1ULL << 63) - 1, "0123456789abcdef" + digest.substr(16)}, true},
      {"sequence 0", DirectReceipt{0, digest}, false},
      {"sequence 2^63", DirectReceipt{1ULL << 63, digest}, false},
      {"63 digits", DirectReceipt{1, digest.substr(1)}, false},
      {"65 digits", DirectReceipt{1, digest + "a"}, false},
      {"an upper-case digit", DirectReceipt{1, "A" + digest.substr(1)}, false},
      {"not hexadecimal", DirectReceipt{1, "g" + digest.substr(1)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_direct_receipt(c.receipt), c.valid) << c.name;
  // The reader takes what the rule refuses: the rule is the carrier's.
  const auto read = read_direct_receipt(parsed(R"({"sequence":0,"revision_id":"R"})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(is_valid_direct_receipt(*read));
}

// A garbage record of the host's cloud replies, its members in the order
// given, each "name":value text; an empty value leaves the member out.
std::string host_gc_text(std::vector<std::pair<std::string, std::string>> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;
    // More than the opening brace means that a member was written before this one. Counting
    // positions in the list instead would leave a stray comma when the first member is left out.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// Listed in the order and spelling the writer uses, as the round-trip test compares the text built
// from this list with the written record.
std::vector<std::pair<std::string, std::string>> host_gc_members() {
  return {{"integration_id", R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")"},
          {"key_id", R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
          {"namespace", R"(")" + std::string(64, 'a') + R"(")"},
          {"channel", R"("delta")"},
          {"object_id", R"(")" + std::string(64, 'b') + R"(")"},
          {"bytes", "44"}};
}

// An empty value leaves the member out. The name must be one of the list: any other changes
// nothing, and the caller would be testing the valid record.
std::string host_gc_with(const std::string& name, const std::string& value) {
  auto members = host_gc_members();
  for (auto& member : members) {
    if (member.first == name) member.second = value;
  }
  return host_gc_text(members);
}

TEST(HostGcObjectTest, ReadsTheObjectInAnyOrderAndWritesItCompact) {
  auto members = host_gc_members();
  const std::string declared = host_gc_text(members);
  std::reverse(members.begin(), members.end());
  const std::string reversed = host_gc_text(members);
  auto first = read_host_gc_object(parsed(declared));
  auto second = read_host_gc_object(parsed(reversed));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Written from the record read in reverse, yet equal to the text in declared order: the order of
  // reading is not kept.
  EXPECT_EQ(written(gc_object_to_value(*second)), declared);
}

TEST(HostGcObjectTest, TakesEveryUuidFormAndTheWholeSizeRange) {
  const std::string hyphenated = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // The four forms are bare digits, hyphenated, in braces and as a URN. The last three entries
  // vary only the case of the URN, whose prefix takes a path of its own before the UUID is read.
  const std::vector<std::string> forms = {
      R"("6F9619FF8B86D011B42D00C04FC964FF")",         R"("6F9619FF-8B86-D011-B42D-00C04FC964FF")",
      R"("{6f9619ff-8b86-d011-b42d-00c04fc964ff}")",   R"("urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")",
      R"("URN:UUID:6F9619FF-8B86-D011-B42D-00C04FC964FF")", R"("Urn:Uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")",
  };
  for (const std::string& form : forms) {
    for (const char* key : {"integration_id", "key_id"}) {
      auto read = read_host_gc_object(parsed(host_gc_with(key, form)));
      ASSERT_TRUE(read) << key << " " << form;
      // The other UUID of the record is a different one, so finding this text proves that the form
      // under test was read to the right value.
      EXPECT_NE(written(gc_object_to_value(*read)).find(hyphenated), std::string::npos);
    }
  }
  struct Taken {
    std::string name;
    std::string value;
  };
  // The reader checks kinds, not contents: an empty namespace and an object id in capitals, which
  // is no lower-case digest, both read. The sizes are the two ends of the unsigned 64-bit range.
  for (const Taken& t : std::vector<Taken>{{"bytes", "0"},
                                           {"bytes", "18446744073709551615"},
                                           {"channel", R"("receipt")"},
                                           {"namespace", R"("")"},
                                           {"object_id", R"(")" + std::string(64, 'B') + R"(")"}}) {
    EXPECT_TRUE(read_host_gc_object(parsed(host_gc_with(t.name, t.value)))) << t.name << " " << t.value;
  }
}

TEST(HostGcObjectTest, RefusesEveryBrokenRule) {
  // Inserting at 1 puts a member right after the opening brace. "1e3" is refused though it equals
  // 1000, as is a size given as text. The "uri:uuid:" entry has the full 45 characters of a URN,
  // so it fails on its prefix and not its length; the short key_id has 35 characters in place of
  // 36.
  std::vector<std::string> refused = {
      host_gc_text(host_gc_members()).insert(1, R"("uploaded":true,)"),
      host_gc_text(host_gc_members()).insert(1, R"("bytes":44,)"),
      host_gc_with("bytes", "-1"),
      host_gc_with("bytes", "1.5"),
      host_gc_with("bytes", "1e3"),
      host_gc_with("bytes", R"("10")"),
      host_gc_with("bytes", "18446744073709551616"),
      host_gc_with("channel", R"("Delta")"),
      host_gc_with("channel", R"({"delta":null})"),
      host_gc_with("channel", "0"),
      host_gc_with("integration_id", R"("urn:uuid:6f9619ff8b86d011b42d00c04fc964ff")"),
      host_gc_with("integration_id", R"("uri:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")"),
      host_gc_with("key_id", R"("0f8fad5b-d9cb-469f-a165-70867728950")"),
      host_gc_with("key_id", "7"),
      host_gc_with("namespace", "5"),
      "[" + host_gc_text(host_gc_members()) + "]",
      "null",
  };
  // Every member is required and none may be null, which adds two refusals for each of the six.
  for (const auto& [name, value] : host_gc_members()) {
    refused.push_back(host_gc_with(name, "null"));
    refused.push_back(host_gc_with(name, ""));  // missing
  }
  // The engine's array form.
  refused.push_back(R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff","0f8fad5b-d9cb-469f-a165-70867728950e","a","delta","b",1])");
  for (const std::string& text : refused) EXPECT_FALSE(read_host_gc_object(parsed(text))) << text;
  EXPECT_TRUE(read_gc_object(parsed(refused.back())));
}

}  // namespace
}  // namespace core::cloud_sync
