/*
 * Tests the JSON written for integration commands, one command's way back through the reader, and
 * which replies are accepted. Expected texts are compared whole, so an added, missing or renamed
 * member shows up as a failure.
 */
#include "cloud_sync/integration_requests.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace core::cloud_sync {
namespace {

// Filled in member order: account, device, endpoint, as the first expected text below shows.
const PeerScope kScope{"acc", "dev", "end"};

// Sorting the members keeps the expected texts independent of the order in which a description
// lists them.
std::string sorted_text(const json::Value& value) { return *json::write(value, json::MemberOrder::Sorted); }

TEST(IntegrationRequests, WrittenForTheHostWithTheActionAndItsMembers) {
  EXPECT_EQ(sorted_text(integration_command_to_value(integration_actions::List{kScope})),
            R"({"action":"list","scope":{"account_id":"acc","device_id":"dev","endpoint_id":"end"}})");

  integration_actions::Configure configure{kScope, {}, {}};
  configure.integration.id = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
  const json::Value written = integration_command_to_value(configure);
  // An unset part of the credential is left out altogether, not written as null.
  EXPECT_EQ(written.find("credential")->find("cloudkit"), nullptr);

  // One command is used for both kinds: with no successor set, a "response" still writes null,
  // while "not_sent" writes no successor at all.
  CloudKitSettle settle;
  settle.scope = kScope;
  settle.outcome.kind = OutcomeKind::Response;
  EXPECT_EQ(sorted_text(*integration_command_to_value(settle).find("outcome")), R"({"kind":"response","successor":null})");
  settle.outcome.kind = OutcomeKind::NotSent;
  EXPECT_EQ(sorted_text(*integration_command_to_value(settle).find("outcome")), R"({"kind":"not_sent"})");

  // What is written reads back.
  auto read = read_integrations_command(integration_command_to_value(settle));
  // Must be an ASSERT, as the next line dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<CloudKitSettle>(*read).scope, kScope);
}

// The refused cases differ from accepted ones by little: a member too many or too few, -1 for an
// unsigned number, "Step" for "step", a repeated "result". Arrays must have the exact length as
// well, so one number after "cloudkit_busy" reads, and none or two do not.
TEST(IntegrationRequests, RepliesReadByTheirResultOnly) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"result":"ack"})", true},
      {R"({"result":"ack","anything":[1]})", true},
      {R"({"result":"cloudkit_busy","retry_after_ms":1500})", true},
      {R"({"result":"cloudkit_busy","retry_after_ms":1500,"more":true})", false},
      {R"({"result":"cloudkit_busy","retry_after_ms":-1})", false},
      {R"({"result":"cloudkit_settled","credential_version":2,"available":true})", true},
      {R"({"result":"cloudkit_settled","credential_version":2})", false},
      {R"({"result":"cloudkit_reserved","request_id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff","generation":3,)"
       R"("credential_version":2,"web_auth_token":"w","lease_until_ms":9})", true},
      {R"({"result":"cloudkit_reserved","reservation":{}})", false},
      {R"({"result":"integrations","integrations":[]})", true},
      {R"({"result":"step","more":false})", true},
      {R"({"result":"Step","more":false})", false},
      {R"({"more":false})", false},
      {R"(["ack"])", true},
      {R"(["cloudkit_busy",1500])", true},
      {R"(["cloudkit_busy"])", false},
      {R"(["cloudkit_busy",1500,1])", false},
      {R"(["cloudkit_settled",2,true])", true},
      {R"({"result":"ack","result":"ack"})", false},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each text has to be well-formed JSON; a bad
    // case must fail in the reply check, not in the parser. Printing the text tells which case
    // failed.
    EXPECT_EQ(bool(check_integration_reply(*json::parse(c.text))), c.reads) << c.text;
  }
  // Either form is handed on as the object, in declared order.
  const auto busy = check_integration_reply(*json::parse(R"(["cloudkit_busy",1500])"));
  ASSERT_TRUE(busy);
  // If writing fails, the empty fallback makes the comparison fail instead of dereferencing an
  // error.
  EXPECT_EQ(json::write(*busy).value_or(""), R"({"result":"cloudkit_busy","retry_after_ms":1500})");
}

}  // namespace
}  // namespace core::cloud_sync
