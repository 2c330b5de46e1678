/*
 * Tests the reader that turns JSON into a CloudCommand: one table of accepted spellings, each with
 * the variant index it must give, and one of inputs that must be refused. Both go through a small
 * helper that parses the text first, so a case that is not JSON at all shows up as a mistake in
 * the test and not as a refusal. No store or device is involved.
 */
#include "cloud_sync/cloud_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/parse.h"

namespace zelvan::cloud_sync {
namespace {

namespace a = cloud_actions;

// A parse error is recorded as a test failure, and the reader then gets a default Value, so the
// remaining cases of a loop still run.
core::json::Decoded<CloudCommand> read(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return read_cloud_command(value ? *value : core::json::Value());
}

// The canonical spelling, lower case with hyphens, that the other accepted spellings must come
// back to.
constexpr std::string_view kId = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";

// `action` is the position of the alternative in the CloudCommand variant, so inserting an
// alternative in the middle shifts the numbers after it. Commands come as objects or as arrays
// with the action first and its fields in order. An id may be in upper case, without hyphens, in
// braces or with a urn:uuid: prefix. An action without fields ignores other keys of its object, as
// the first case shows.
TEST(CloudCommandReader, ReadsEveryActionInItsForms) {
  const struct {
    std::string text;
    std::size_t action;
  } cases[] = {
      {R"({"action":"links","integration_id":5,"x":[]})", 4},
      {R"(["control_list"])", 0},
      {R"({"integration_id":"9D8C7B6A-5F4E-4D3C-8B2A-190817161514","action":"status"})", 5},
      {R"({"action":"status","integration_id":"9d8c7b6a5f4e4d3c8b2a190817161514"})", 5},
      {R"({"action":"status","integration_id":"{9d8c7b6a-5f4e-4d3c-8b2a-190817161514}"})", 5},
      {R"({"action":"status","integration_id":"urn:uuid:9d8c7b6a-5f4e-4d3c-8b2a-190817161514"})", 5},
      {R"(["read","9d8c7b6a-5f4e-4d3c-8b2a-190817161514","ab",32768])", 8},
      {R"({"action":"receive_begin","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","channel":"receipt","object_id":"x","bytes":44})", 10},
      {R"({"action":"receive_part","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","object_id":"x","offset":0,"data":""})", 11},
      {R"({"action":"garbage_list","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","limit":32})", 20},
      {R"({"action":"maintenance_receipts","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","after":null,"limit":1})", 19},
      {R"({"action":"reconcile_direct","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","limit":0})", 17},
      {R"({"action":"garbage_deleted","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","object_id":"x"})", 22},
      {R"({"action":"control_confirm","ack":{"integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514"}})", 3},
  };
  for (const auto& c : cases) {
    auto command = read(c.text);
    ASSERT_TRUE(command) << c.text;
    EXPECT_EQ(command->index(), c.action) << c.text;
  }
  auto status = read(R"({"action":"status","integration_id":"urn:uuid:9D8C7B6A-5F4E-4D3C-8B2A-190817161514"})");
  EXPECT_EQ(core::domain::format_uuid(std::get<a::Status>(*status).integration_id), kId);
  auto page = read(R"({"action":"garbage_list","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","limit":3})");
  // A missing `after` stays distinct from an explicit 0 in the decoded command, although the
  // dispatcher treats the two alike.
  EXPECT_EQ(std::get<a::GarbageList>(*page).after, std::nullopt);
  auto from_zero = read(R"({"action":"garbage_list","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","after":0,"limit":3})");
  EXPECT_EQ(std::get<a::GarbageList>(*from_zero).after, 0u);
  auto begin = read(R"({"action":"receive_begin","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","channel":"receipt","object_id":"x","bytes":44})");
  EXPECT_EQ(std::get<a::ReceiveBegin>(*begin).channel, CloudChannel::Receipt);
  // A channel may also be written as an object with its name as the key and null as the value; the
  // refusals below include the same object with 1 in place of null.
  auto as_object = read(R"({"action":"receive_begin","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","channel":{"receipt":null},"object_id":"x","bytes":44})");
  ASSERT_TRUE(as_object);
  EXPECT_EQ(std::get<a::ReceiveBegin>(*as_object).channel, CloudChannel::Receipt);
}

TEST(CloudCommandReader, RefusesWhatDoesNotFitItsAction) {
  // Kept as a fragment so that a case can leave the id out or give it twice.
  const std::string id = R"("integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514")";
  // The cases cover missing, unknown and repeated keys, action names that differ in case or by a
  // space, an id one digit short, and numbers given as negative, fractional or text. An action
  // without fields is stricter as an array: ["links",1] is refused, while the object form passes
  // with extra keys.
  const std::string refused[] = {
      R"({"action":"status"})",
      "{" + id + R"(,"action":"status","limit":1})",
      "{" + id + "," + id + R"(,"action":"status"})",
      "{" + id + R"(,"action":"Status"})",
      "{" + id + R"(,"action":"status "})",
      "{" + id + "}",
      "{" + id + R"(,"action":"status","action":"status"})",
      R"({"action":"status","integration_id":5})",
      R"({"action":"status","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-19081716151"})",
      "{" + id + R"(,"action":"read","object_id":"x","offset":0,"limit":1})",
      "{" + id + R"(,"action":"read","object_id":"x"})",
      "{" + id + R"(,"action":"garbage_list","after":-1,"limit":1})",
      "{" + id + R"(,"action":"replay_known_delta","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","object_id":"x","bytes":44.0})",
      "{" + id + R"(,"action":"replay_known_delta","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","object_id":"x","bytes":"44"})",
      "{" + id + R"(,"action":"receive_begin","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","channel":"Delta","object_id":"x","bytes":44})",
      "{" + id + R"(,"action":"receive_begin","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","channel":{"receipt":1},"object_id":"x","bytes":44})",
      "{" + id + R"(,"action":"uploaded","object_id":null})",
      R"(["links",1])",
      R"(["status"])",
      R"({"action":"control_confirm","ack":{"integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","extra":1}})",
      R"({"action":1})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read(text)) << text;
}

}  // namespace
}  // namespace zelvan::cloud_sync
