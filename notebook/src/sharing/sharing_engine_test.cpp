// The family "sharing" through the engine's C interface: what a caller
// sees for commands that do not read, and for the actions answered at once.
#include <gtest/gtest.h>

#include <string>

#include "documents/testing/engine_calls.h"

namespace zelvan::sharing {
namespace {

class SharingEngineTest : public test_support::EngineCallsTest {
 protected:
  std::string sharing(const std::string& inner) { return code(R"({"op":"sharing","command":)" + inner + "}"); }
};

TEST_F(SharingEngineTest, MalformedCommandsAreRefusedAsAContractFault) {
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const std::string& inner :
       {std::string(R"({"action":"revoke","share_id":"s","x":1})"), std::string(R"({"action":"revoke"})"),
        R"({"action":"authorize","include_media":null,"share_id":"s","resource_kind":"note","resource_id":")" + id +
            R"(","recipient_email":"e"})",
        std::string(R"({"action":"transfer","scope":{},"command":{"action":"snapshot"}})"),
        std::string(R"({"action":"Revoke","share_id":"s"})")}) {
    const Value answer = raw(R"({"op":"sharing","command":)" + inner + "}");
    EXPECT_EQ(answer.find("error")->find("code")->as_string(), "invalid_request") << inner;
    EXPECT_EQ(answer.find("error")->find("message")->as_string(), "invalid JSON contract") << inner;
  }
  // A well formed transfer never runs here; an unknown share revokes at once.
  const std::string scope =
      R"({"recipient_email":"a@b.c","share_id":"s","owner_account":"o","recipient_account":"r",)"
      R"("resource_kind":"note","resource_id":")" + id + R"(","generation":1,)"
      R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";
  EXPECT_EQ(sharing(R"({"action":"transfer","scope":)" + scope + R"(,"command":{"action":"snapshot","x":1}})"),
            "authentication_failed");
  EXPECT_EQ(test_support::text_of(ok(R"({"op":"sharing","command":{"action":"revoke","share_id":"s"}})")), R"({"revoked":true})");
  EXPECT_EQ(sharing(R"({"action":"list","extra":true})"), "invalid_request");  // no account is signed in
}

}  // namespace
}  // namespace zelvan::sharing
