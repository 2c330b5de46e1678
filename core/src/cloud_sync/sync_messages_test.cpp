/*
 * Checks the cloud commands and replies against texts: each variant is read in two member orders
 * and must come back in one written form, looser spellings must settle on that same form, and
 * broken texts must be refused. The texts come from sync_texts.h in declared order, so a text's
 * position doubles as the expected variant index. The last test pads messages one character at a
 * time and compares within_control_bound with the length of the text really written, on both sides
 * of kControlMessageBound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_sync/control_bound.h"
#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "cloud_sync/testing/sync_texts.h"
#include "json/testing/json_text.h"

namespace core::cloud_sync {
namespace {

using core::json::testing::parsed;
using core::json::testing::written;
using namespace core::cloud_sync::testing;

// The same text with the members of its top level in reverse order, so the
// tag comes last and every field stands somewhere else.
std::string reversed(const std::string& text) {
  // Works on the parsed members, which keep their order, so {"result":"step","more":true} turns
  // into {"more":true,"result":"step"}. Nested objects, such as an offer, keep their own order.
  json::Value value = parsed(text);
  std::reverse(value.as_object().begin(), value.as_object().end());
  return written(value);
}

TEST(CloudSyncMessages, EveryVariantRoundTripsInTheWrittenForm) {
  const std::vector<std::string> commands = command_texts();
  // Without equal counts, a variant added with no text would go untested and the loop would still
  // pass.
  ASSERT_EQ(commands.size(), std::size(kCloudActions));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Both orders are compared with commands[i], so the reversed text must be written back in
    // declared order, not as it was given.
    for (const std::string& text : {commands[i], reversed(commands[i])}) {
      auto command = read_cloud_command(parsed(text));
      ASSERT_TRUE(command) << text << ": " << command.error().detail;
      // Ties the text, the name table and the variant together: "status" stands at 5 in all three,
      // and an entry moved in just one of them fails here.
      EXPECT_EQ(command->index(), i) << text;
      EXPECT_EQ(written(cloud_command_to_value(*command)), commands[i]);
      EXPECT_EQ(cloud_command_text(*command), commands[i]);
    }
  }
  const std::vector<std::string> replies = reply_texts();
  ASSERT_EQ(replies.size(), std::size(kCloudResults));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    for (const std::string& text : {replies[i], reversed(replies[i])}) {
      auto reply = read_cloud_reply(parsed(text));
      ASSERT_TRUE(reply) << text << ": " << reply.error().detail;
      EXPECT_EQ(reply->index(), i) << text;
      EXPECT_EQ(written(cloud_reply_to_value(*reply)), replies[i]);
      EXPECT_EQ(cloud_reply_text(*reply), replies[i]);
    }
  }
}

TEST(CloudSyncMessages, OtherFormsReadAsTheWrittenOne) {
  // The UUID of kId in capitals. With it go the form without hyphens, the braced form and the URN
  // form, and all four must be written as kId itself.
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string canonical = std::string(R"({"action":"status","integration_id":")") + kId + R"("})";
  for (const std::string& id : {upper, std::string("6f9619ff8b86d011b42d00c04fc964ff"), "{" + upper + "}",
                                "urn:uuid:" + std::string(kId)}) {
    auto command = read_cloud_command(parsed(R"({"integration_id":")" + id + R"(","action":"status"})"));
    ASSERT_TRUE(command) << id;
    EXPECT_EQ(written(cloud_command_to_value(*command)), canonical);
  }
  // A channel given as the object of its one key reads as its text.
  const std::string receive = R"({"action":"receive_begin","integration_id":")" + std::string(kId) + R"(","key_id":")" +
                              std::string(kId) + R"(","channel":)";
  const std::string receive_tail = R"(,"object_id":"x","bytes":44})";
  // The "links" and "control_list" cases show that ignored members are not even looked at: the
  // integration_id of 7 is no UUID, yet the command reads. A missing "after" is written out as
  // null.
  const struct {
    std::string given;
    std::string written;
  } cases[] = {
      {receive + R"({"receipt":null})" + receive_tail, receive + R"("receipt")" + receive_tail},
      {receive + R"({"delta":null})" + receive_tail, receive + R"("delta")" + receive_tail},
      {R"({"action":"links","note":1})", R"({"action":"links"})"},
      {R"({"action":"control_list","integration_id":7})", R"({"action":"control_list"})"},
      {R"(["links"])", R"({"action":"links"})"},
      {R"({"action":"garbage_list","limit":5,"integration_id":")" + std::string(kId) + R"("})",
       R"({"action":"garbage_list","integration_id":")" + std::string(kId) + R"(","after":null,"limit":5})"},
      {R"(["read",")" + std::string(kId) + R"(","x",0])",
       R"({"action":"read","integration_id":")" + std::string(kId) + R"(","object_id":"x","offset":0})"},
  };

  for (const auto& c : cases) {
    auto command = read_cloud_command(parsed(c.given));
    ASSERT_TRUE(command) << c.given;
    EXPECT_EQ(written(cloud_command_to_value(*command)), c.written);
  }
  // The offset case is the largest 64-bit value, 2^64 - 1. It comes back digit for digit only if
  // the number never passes through a double, which would round it.
  const struct {
    std::string given;
    std::string written;
  } replies[] = {
      {R"({"result":"ack","note":1})", R"({"result":"ack"})"},
      {R"({"more":false,"result":"prepared"})", R"({"result":"prepared","object":null,"more":false})"},
      {R"({"result":"prepared","object":null,"more":false})", R"({"result":"prepared","object":null,"more":false})"},
      {R"({"result":"objects_page","objects":[]})", R"({"result":"objects_page","objects":[],"next":null})"},
      {R"({"result":"garbage","objects":[],"next":null})", R"({"result":"garbage","objects":[],"next":null})"},
      {R"(["offset",18446744073709551615])", R"({"result":"offset","bytes":18446744073709551615})"},
      {R"(["prepared",null,true])", R"({"result":"prepared","object":null,"more":true})"},
  };
  for (const auto& c : replies) {
    auto reply = read_cloud_reply(parsed(c.given));
    ASSERT_TRUE(reply) << c.given;
    EXPECT_EQ(written(cloud_reply_to_value(*reply)), c.written);
  }
}

// Each text goes through parsed() first, so it has to be valid JSON; the refusal tested is the one
// by the command or reply reader.
TEST(CloudSyncMessages, MessagesBreakingTheFormAreRefusedWhole) {
  for (const std::string& text : refused_command_texts()) {
    EXPECT_FALSE(read_cloud_command(parsed(text))) << text;
  }
  for (const std::string& text : refused_reply_texts()) {
    EXPECT_FALSE(read_cloud_reply(parsed(text))) << text;
  }
}


// Each message grown by one text member until its written form is `size`
// bytes; escaped bytes count as written (a control byte takes six).
struct GrownMessage {
  const char* label;
  std::function<std::size_t(std::size_t)> written_size;  // of the message padded by n bytes
  std::function<bool(std::size_t)> within;               // the bound's answer for it
};

// Written size grows in a straight line, bare + n * per_byte, so the largest padding that fits can
// be computed instead of searched for.
TEST(CloudSyncMessages, TheControlBoundCountsTheWrittenTextToTheByte) {
  const auto part = [](std::size_t n) {
    return CloudCommand(cloud_actions::ReceivePart{*domain::parse_uuid(kId), hex64('b'), 0, std::string(n, 'x')});
  };
  const auto reply = [](std::size_t n) { return CloudReply(cloud_results::Part{std::string(n, 'y'), true}); };
  // A newline has to be escaped in JSON, so one added character costs more than one written byte;
  // a bound that counted raw characters would fail here. Dereferencing received_direct relies on
  // offer_text() filling it in.
  const auto offer = [](std::size_t n) {
    CloudControlOffer grown = *read_offer(parsed(offer_text()));
    grown.received_direct->revision_id += std::string(n, '\n');
    return grown;
  };
  const GrownMessage messages[] = {
      {"command", [&](std::size_t n) { return cloud_command_text(part(n)).size(); },
       [&](std::size_t n) { return within_control_bound(part(n)); }},
      {"reply", [&](std::size_t n) { return cloud_reply_text(reply(n)).size(); },
       [&](std::size_t n) { return within_control_bound(reply(n)); }},
      {"offer with escaped bytes", [&](std::size_t n) { return written(offer_to_value(offer(n))).size(); },
       [&](std::size_t n) { return within_control_bound(offer(n)); }},
  };
  for (const GrownMessage& m : messages) {
    const std::size_t bare = m.written_size(0);
    const std::size_t per_byte = m.written_size(1) - bare;
    // Rounds down: with 100 bytes of room and 6 bytes per character, 16 characters fit (96 bytes)
    // and the 17th goes over (102). The subtraction is unsigned, so the bare message must itself
    // be within the bound.
    const std::size_t fitting = (kControlMessageBound - bare) / per_byte;
    // Confirms that growth is still even at the edge, which the computed padding depends on.
    ASSERT_EQ(m.written_size(fitting) + per_byte, m.written_size(fitting + 1)) << m.label;
    const struct {
      std::size_t padding;
      bool within;
    } sizes[] = {{0, true}, {fitting, true}, {fitting + 1, false}, {fitting * 20, false}};
    for (const auto& size : sizes) {
      // The expectation is taken from the real text first, so a wrong entry in the table stops the
      // test before the bound's own answer is judged.
      const bool expected = m.written_size(size.padding) <= kControlMessageBound;
      ASSERT_EQ(expected, size.within) << m.label << " " << size.padding;
      EXPECT_EQ(m.within(size.padding), size.within) << m.label << " " << size.padding;
    }
  }
  // The exact bound, with a value whose size is chosen to the byte.
  for (const std::size_t total : {kControlMessageBound - 1, kControlMessageBound, kControlMessageBound + 1}) {
    json::Value value = json::Value::object();
    // The frame {"m":""} is 8 bytes long, so total - 8 letters, none of them escaped, give exactly
    // total bytes. The bound is inclusive: a text of just that size still passes.
    value.set("m", json::Value(std::string(total - 8, 'z')));  // {"m":"..."}
    ASSERT_EQ(written(value).size(), total);
    EXPECT_EQ(within_control_bound(value), total <= kControlMessageBound) << total;
  }
}

}  // namespace
}  // namespace core::cloud_sync
