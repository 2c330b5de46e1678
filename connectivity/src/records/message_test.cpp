#include "records/message.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace quadrel::records {
namespace {

core::json::Decoded<Message> read_record_message_text(std::string_view text) {
  auto parsed = core::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return read_message(*parsed);
}

std::string record_message_text(const Message& message) { return *core::json::write(message_to_value(message)); }

TEST(RecordMessages, AreReadByTheirTagInAnyMemberOrder) {
  struct Case {
    std::string_view text;
    std::string_view written;  // empty: refused
  };
  const Case cases[] = {
      {R"({"message":"inventory","after":0})", R"({"message":"inventory","after":0})"},
      {R"({"message":"inventory","after":0,"cloud_control_version":null})", R"({"message":"inventory","after":0})"},
      {R"({"cloud_control_version":1,"after":7,"message":"inventory"})",
       R"({"message":"inventory","after":7,"cloud_control_version":1})"},
      {R"({"message":"inventory","after":7,"extra":true})", R"({"message":"inventory","after":7})"},
      {R"({"message":"inventory","after":18446744073709551615,"cloud_control_version":4294967295})",
       R"({"message":"inventory","after":18446744073709551615,"cloud_control_version":4294967295})"},
      {R"({"message":"inventory"})", ""},
      {R"({"message":"inventory","after":-1})", ""},
      {R"({"message":"inventory","after":1.0})", ""},
      {R"({"message":"inventory","after":1e2})", ""},
      {R"({"message":"inventory","after":18446744073709551616})", ""},
      {R"({"message":"inventory","after":"1"})", ""},
      {R"({"message":"inventory","after":1,"after":2})", ""},
      {R"({"message":"inventory","after":1,"cloud_control_version":4294967296})", ""},
      {R"({"message":"part","part":3,"id":"r1"})", R"({"message":"part","id":"r1","part":3})"},
      {R"({"message":"part","id":"r1"})", ""},
      {R"({"message":"part","id":7,"part":0})", ""},
      {R"({"message":"reply","reply":{"result":"ack"}})", R"({"message":"reply","reply":{"result":"ack"}})"},
      {R"({"message":"reply","reply":{"result":"offset","bytes":65536},"cloud_control_version":1})",
       R"({"message":"reply","reply":{"result":"offset","bytes":65536},"cloud_control_version":1})"},
      {R"({"message":"reply","reply":{"result":"cursor","sequence":4,"note":1}})",
       R"({"message":"reply","reply":{"result":"cursor","sequence":4,"note":1}})"},
      {R"({"message":"reply","reply":{"result":"Ack"}})", ""},
      {R"({"message":"reply","reply":{"result":"cursor","sequence":-1}})", ""},
      {R"({"message":"reply","reply":{"result":"inventory","revisions":[{"sequence":1,"id":"r"}]}})", ""},
      {R"({"message":"reply"})", ""},
      {R"({"message":"cloud_control","command":{"action":"control_list"}})",
       R"({"message":"cloud_control","command":{"action":"control_list"}})"},
      {R"({"message":"cloud_control","command":{"action":"unknown"}})", ""},
      {R"({"message":"cloud_control"})", ""},
      {R"({"message":"cloud_control_unavailable"})", R"({"message":"cloud_control_unavailable"})"},
      {R"({"message":"turn","after":1})", R"({"message":"turn"})"},
      {R"({"message":"done"})", R"({"message":"done"})"},
      {R"({"message":"Turn"})", ""},
      {R"({"message":"turn","message":"turn"})", ""},
      {R"({"after":1})", ""},
      {R"({"message":5})", ""},
      {R"(["turn"])", ""},
      {R"("turn")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    const auto read = read_record_message_text(c.text);
    ASSERT_EQ(read.has_value(), !c.written.empty()) << c.text;
    if (read) {
      EXPECT_EQ(record_message_text(*read), c.written) << c.text;
    }
  }
}

TEST(RecordMessages, AreWrittenTagFirstWithAbsentVersionsLeftOut) {
  const std::pair<Message, std::string_view> cases[] = {
      {messages::Inventory{5, std::nullopt}, R"({"message":"inventory","after":5})"},
      {messages::Inventory{5, 1U}, R"({"message":"inventory","after":5,"cloud_control_version":1})"},
      {messages::Part{"r", 2}, R"({"message":"part","id":"r","part":2})"},
      {messages::Turn{}, R"({"message":"turn"})"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(record_message_text(message), text);
}

}  // namespace
}  // namespace quadrel::records
