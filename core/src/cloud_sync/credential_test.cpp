/*
 * Tests the credential checks, the JSON records and the comparisons built on them. The validity
 * tests start from a credential that passes, change it in one way per case and compare the
 * verdict. The record tests read JSON text, write it back and compare the exact bytes, because the
 * digest and the fingerprint are hashes of such text.
 */
#include "cloud_sync/credential.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"

namespace core::cloud_sync {
namespace {

// Shared by the integration and the credentials, so they belong together until a case changes one
// of them.
constexpr const char* kGrant = "0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b";

// Only the provider and the grant take part in is_valid_credential; the id and the enabled flag
// just fill the record.
CloudIntegration integration(CloudProvider provider) {
  CloudIntegration out;
  out.id = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
  out.provider = provider;
  out.grant_id = kGrant;
  out.enabled = true;
  return out;
}

// Valid as it stands for a Google Drive integration. The slashes in the token are fine, since a
// refresh token is limited only in length and control characters.
CloudCredential drive_credential() {
  CloudCredential credential;
  credential.grant_id = kGrant;
  credential.provider = CloudProvider::GoogleDrive;
  credential.registration_id = "registration 1";
  credential.credential_version = 1;
  credential.refresh_token = "1//refresh-token";
  return credential;
}

// Built from the drive credential, whose refresh token has to go because an iCloud credential with
// one is refused. The environment is none of the known words, so the passing cases also show that
// validity does not depend on it.
CloudCredential icloud_credential() {
  CloudCredential credential = drive_credential();
  credential.provider = CloudProvider::ICloud;
  credential.refresh_token.clear();
  CloudKitCredential cloudkit;
  cloudkit.container = std::string(kCloudKitContainer);
  cloudkit.environment = "anything at all";
  // Holds '!' and '~', the lowest and highest characters a CloudKit token may have.
  cloudkit.api_token = "api!token~";
  cloudkit.web_auth_token = "web_auth#token";
  credential.cloudkit = cloudkit;
  return credential;
}

using Change = std::function<void(CloudCredential&, CloudIntegration&)>;
// The change may alter the credential, its integration or both; `valid` is the verdict expected
// afterwards.
struct Case {
  const char* name;
  Change change;
  bool valid;
};

// Makes a fresh credential and integration for each case, so no change reaches the next one. The
// name is printed when the verdict differs.
void check(const std::vector<Case>& cases, CloudCredential (*make)(), CloudProvider provider) {
  for (const auto& c : cases) {
    CloudCredential credential = make();
    CloudIntegration owner = integration(provider);
    c.change(credential, owner);
    EXPECT_EQ(is_valid_credential(credential, owner), c.valid) << c.name;
  }
}

TEST(CloudCredential, RefreshTokenProviders) {
  // The lengths are tried on both sides of each limit, 256 and 257 for the registration, 4096 and
  // 4097 for the token. The bytes C2 9B are the control U+009B in UTF-8, while 9B alone is not
  // UTF-8 at all; both are refused. The "ö" in the last token text is no control character and
  // passes.
  check(
      {
          {"as made", [](CloudCredential&, CloudIntegration&) {}, true},
          {"other grant of the integration",
           [](CloudCredential&, CloudIntegration& i) {
             // Differs in the first digit only and is still a UUID, so it is the comparison that
             // refuses it.
             i.grant_id = "1b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b";
           },
           false},
          {"same grant written in upper case",
           [](CloudCredential& c, CloudIntegration&) {
             // The same UUID value, but the grants are compared as text.
             c.grant_id = "0B8F5C3E-2A71-4D6E-8F90-1C2D3E4F5A6B";
           },
           false},
          {"other provider",
           [](CloudCredential&, CloudIntegration& i) { i.provider = CloudProvider::OneDrive; },
           false},
          {"grant not a UUID",
           [](CloudCredential& c, CloudIntegration& i) { c.grant_id = i.grant_id = "grant"; },
           false},
          {"empty registration",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id.clear(); }, false},
          {"registration of 256",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id = std::string(256, 'r'); },
           true},
          {"registration of 257",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id = std::string(257, 'r'); },
           false},
          {"registration with newline",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id = "reg\n"; }, false},
          {"registration with C1 control",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id = "reg\xC2\x9B"; },
           false},
          {"registration not UTF-8",
           [](CloudCredential& c, CloudIntegration&) { c.registration_id = "reg\x9B"; }, false},
          {"version 0",
           [](CloudCredential& c, CloudIntegration&) { c.credential_version = 0; }, false},
          {"empty refresh token",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token.clear(); }, false},
          {"refresh token of 4096",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token = std::string(4096, 't'); },
           true},
          {"refresh token of 4097",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token = std::string(4097, 't'); },
           false},
          {"refresh token with DEL",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token += '\x7F'; }, false},
          {"refresh token with blank and non-ASCII",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token = "tök en"; }, true},
          {"carries a cloudkit part",
           [](CloudCredential& c, CloudIntegration&) {
             // The refresh token is still good here, so the CloudKit part alone causes the
             // refusal.
             c.cloudkit = icloud_credential().cloudkit;
           },
           false},
      },
      drive_credential, CloudProvider::GoogleDrive);
}

TEST(CloudCredential, ICloud) {
  // The same method for iCloud. A CloudKit token is held to stricter rules than a refresh token: a
  // blank or a non-ASCII letter is enough to refuse it.
  check(
      {
          {"as made", [](CloudCredential&, CloudIntegration&) {}, true},
          {"with a refresh token",
           [](CloudCredential& c, CloudIntegration&) { c.refresh_token = "x"; }, false},
          {"without cloudkit", [](CloudCredential& c, CloudIntegration&) { c.cloudkit.reset(); },
           false},
          {"other container",
           [](CloudCredential& c, CloudIntegration&) { c.cloudkit->container = "iCloud.app.other"; },
           false},
          {"api token with blank",
           [](CloudCredential& c, CloudIntegration&) { c.cloudkit->api_token = "api token"; },
           false},
          {"empty web token",
           [](CloudCredential& c, CloudIntegration&) { c.cloudkit->web_auth_token.clear(); },
           false},
          {"web token with non-ASCII",
           [](CloudCredential& c, CloudIntegration&) { c.cloudkit->web_auth_token = "wéb"; },
           false},
          {"api token of 16384",
           [](CloudCredential& c, CloudIntegration&) {
             // The longest token allowed, made of the highest character allowed.
             c.cloudkit->api_token = std::string(16384, '~');
           },
           true},
          {"api token of 16385",
           [](CloudCredential& c, CloudIntegration&) {
             // One byte too long. The character itself is allowed, so only the length can refuse
             // it.
             c.cloudkit->api_token = std::string(16385, '!');
           },
           false},
          {"empty environment",
           [](CloudCredential& c, CloudIntegration&) { c.cloudkit->environment.clear(); }, true},
      },
      icloud_credential, CloudProvider::ICloud);
}

// Assignment is written by hand with one step per member, and a forgotten member would keep its
// old value. The target therefore starts out different, without a CloudKit part, and is compared
// member by member afterwards.
TEST(CloudCredential, AssignmentCarriesEveryMember) {
  const CloudCredential source = icloud_credential();
  CloudCredential target = drive_credential();
  target.registration_id = "other";
  target.credential_version = 9;
  // The source is const, so the parameter of the assignment is a copy and the swaps leave the
  // source alone.
  target = source;
  EXPECT_EQ(target.grant_id, source.grant_id);
  EXPECT_EQ(target.provider, CloudProvider::ICloud);
  EXPECT_EQ(target.registration_id, source.registration_id);
  EXPECT_EQ(target.credential_version, source.credential_version);
  EXPECT_EQ(target.refresh_token, "");
  // Stops the test here if the part is missing, since the next lines dereference it.
  ASSERT_TRUE(target.cloudkit);
  EXPECT_EQ(target.cloudkit->container, source.cloudkit->container);
  EXPECT_EQ(target.cloudkit->environment, source.cloudkit->environment);
  EXPECT_EQ(target.cloudkit->api_token, source.cloudkit->api_token);
  EXPECT_EQ(target.cloudkit->web_auth_token, source.cloudkit->web_auth_token);
  EXPECT_TRUE(is_valid_credential(target, integration(CloudProvider::ICloud)));
}

TEST(AnyNotLowerHex64, FindsTheFirstMisfit) {
  const std::string good(64, 'a');
  // Covers a list with nothing in it, the digits, a capital letter, texts of 63 and 65 characters,
  // and a "g" just past the last hexadecimal digit. The misfit may stand first or last in the
  // list.
  const struct {
    std::vector<std::string> texts;
    bool any;
  } cases[] = {
      {{}, false},
      {{good, std::string(64, '0')}, false},
      {{good, std::string(64, 'A')}, true},
      {{std::string(63, 'a'), good}, true},
      {{good + "0"}, true},
      {{std::string(63, 'a') + "g"}, true},
      {{""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_not_lower_hex64(c.texts), c.any);
  }
}

TEST(CredentialRecords, ReadStrictlyAndWriteTheDigestedText) {
  // The parse result is dereferenced unchecked, so every text passed in must be well-formed JSON;
  // the refusals below come from the records, not from the parser.
  const auto parsed = [](std::string_view text) { return *json::parse(text); };
  // The grant "g" is no UUID and the container is not the allowed one, yet the record reads: it
  // judges shape, not validity. The provider comes in its object form.
  auto credential = read_credential(parsed(
      R"({"grant_id":"g","provider":{"icloud":null},"registration_id":"r","credential_version":2,"refresh_token":"",)"
      R"("cloudkit":{"container":"c","environment":"development","api_token":"a\"b","web_auth_token":"w"}})"));
  ASSERT_TRUE(credential);
  const std::string text = *json::write(credential_to_value(*credential));
  // The provider is written back as a plain word whichever form was read, and the quote inside the
  // API token is escaped again.
  EXPECT_EQ(text, R"({"grant_id":"g","provider":"icloud","registration_id":"r","credential_version":2,)"
                  R"("refresh_token":"","cloudkit":{"container":"c","environment":"development","api_token":"a\"b",)"
                  R"("web_auth_token":"w"}})");
  // Ties the digest to exactly the text above, so a change in member order or escaping would show
  // here.
  EXPECT_EQ(credential_digest(*credential), text::sha256_hex(text));
  // An array of five leaves "cloudkit" off, and one of six may give it as null.
  EXPECT_TRUE(read_credential(parsed(R"(["g","onedrive","r",1,"t"])")));
  EXPECT_TRUE(read_credential(parsed(R"(["g","onedrive","r",1,"t",null])")));
  // In turn: an array one value short of five, a negative version, a provider word in the wrong
  // case and a member the record does not declare.
  for (const char* refused : {
           R"(["g","onedrive","r",1])",
           R"({"grant_id":"g","provider":"onedrive","registration_id":"r","credential_version":-1,"refresh_token":"t"})",
           R"({"grant_id":"g","provider":"OneDrive","registration_id":"r","credential_version":1,"refresh_token":"t"})",
           R"({"grant_id":"g","provider":"onedrive","registration_id":"r","credential_version":1,"refresh_token":"t","x":1})",
       }) {
    EXPECT_FALSE(read_credential(parsed(refused))) << refused;
  }
  // Upper-case digits without hyphens are read and kept in the hyphenated lower-case form.
  auto read = read_integration(parsed(R"(["9D8C7B6A5F4E4D3C8B2A190817161514","icloud","g",false])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "9d8c7b6a-5f4e-4d3c-8b2a-190817161514");
  EXPECT_FALSE(read_integration(parsed(R"({"id":"x","provider":"icloud","grant_id":"g","enabled":false})")));
}

TEST(CredentialRecords, IntegrationsReadStrictlyInAnyOrderAndWriteInTheirOwn) {
  const auto parsed = [](std::string_view text) { return *json::parse(text); };
  constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The first three texts give the same integration with members in another order, a braced
  // upper-case id and a urn:uuid id. The others have an undeclared member, lack "enabled",
  // misspell the provider's case or give the id twice; the repeat is refused even though both
  // values are equal.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"enabled":true,"grant_id":"g","provider":"onedrive","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
      {R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","provider":"onedrive","grant_id":"g","enabled":true})", true},
      {R"({"id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","provider":"onedrive","grant_id":"g","enabled":true})",
       true},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","provider":"onedrive","grant_id":"g","enabled":true,"x":1})",
       false},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","provider":"onedrive","grant_id":"g"})", false},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","provider":"OneDrive","grant_id":"g","enabled":true})", false},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("provider":"onedrive","grant_id":"g","enabled":true})",
       false},
  };
  for (const Case& c : cases) {
    const auto read = read_integration(parsed(c.text));
    // Must be an ASSERT: a text that is wrongly refused ends the test before the result is used.
    ASSERT_EQ(bool(read), c.reads) << c.text;
    if (read) {
      // One expected text serves all accepted forms, which shows that the input's order and id
      // spelling do not survive reading.
      EXPECT_EQ(json::write(integration_to_value(*read)).value_or(""),
                R"({"id":")" + std::string(kId) + R"(","provider":"onedrive","grant_id":"g","enabled":true})");
    }
  }
  // "cloudkit" null is none, and left out when written; versions are
  // non-negative integers.
  const auto without = read_credential(parsed(
      R"({"grant_id":"g","provider":"onedrive","registration_id":"r","credential_version":0,"refresh_token":"t","cloudkit":null})"));
  // Version 0 passes the record, although is_valid_credential would refuse it.
  ASSERT_TRUE(without);
  EXPECT_EQ(json::write(credential_to_value(*without)).value_or(""),
            R"({"grant_id":"g","provider":"onedrive","registration_id":"r","credential_version":0,"refresh_token":"t"})");
  // A fraction is not a version, even though it is a JSON number.
  EXPECT_FALSE(read_credential(parsed(
      R"({"grant_id":"g","provider":"onedrive","registration_id":"r","credential_version":1.5,"refresh_token":"t"})")));
}

TEST(CredentialRecords, WordsAndEscapesAreWrittenOneWayOnly) {
  CloudCredential credential;
  credential.grant_id = "g";
  credential.provider = CloudProvider::GoogleDrive;
  credential.registration_id = "r";
  credential.credential_version = 1;
  // Mixes characters that have a short escape, two other control characters, and DEL, a slash and
  // "é", which need no escape.
  credential.refresh_token = "a\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
  EXPECT_EQ(*json::write(credential_to_value(credential)),
            R"({"grant_id":"g","provider":"google_drive","registration_id":"r","credential_version":1,)"
            R"("refresh_token":"a\"\\/\b\t\n\f\r\u0001\u001f)" + std::string("\x7f\xc3\xa9\"}"));
  // The cast relies on the enumerators running from 0 in step with the words. Looping over the
  // list takes in a word added later.
  for (std::size_t i = 0; i < std::size(kCloudProviderWords); ++i) {
    CloudIntegration integration{"9d8c7b6a-5f4e-4d3c-8b2a-190817161514", static_cast<CloudProvider>(i), "g", true};
    auto back = read_integration(integration_to_value(integration));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->provider, integration.provider) << kCloudProviderWords[i];
  }
  // Each word must come back unchanged; the capitalised one after the loop must not read.
  for (const std::string_view word : kCloudKitEnvironmentWords) {
    EXPECT_EQ(*read_environment_word(json::Value(word)), word);
  }
  EXPECT_FALSE(read_environment_word(json::Value("Production")));
}

TEST(CredentialRecords, ReplacementIdentityAndTokenFingerprints) {
  // Version 1, the base for the comparisons below.
  const CloudCredential held = icloud_credential();
  CloudCredential other_token = held;
  // Only the web auth token differs now: the digest sees it, the CloudKit identity does not.
  other_token.cloudkit->web_auth_token = "other~token";
  EXPECT_NE(credential_digest(held), credential_digest(other_token));
  EXPECT_TRUE(same_cloudkit_identity(held, other_token));
  EXPECT_FALSE(credential_may_replace(held, other_token)) << "same version, another credential";
  // Replacing a credential with itself is allowed, so a repeated delivery does no harm to the
  // rule.
  EXPECT_TRUE(credential_may_replace(held, held));
  CloudCredential newer = other_token;
  // The same changed token that was refused at version 1 is accepted at version 2.
  newer.credential_version = 2;
  EXPECT_TRUE(credential_may_replace(held, newer));
  EXPECT_FALSE(credential_may_replace(newer, held)) << "a lower version";
  // The version is still higher, but another registration refuses it before versions are compared.
  newer.registration_id = "registration 2";
  EXPECT_FALSE(credential_may_replace(held, newer)) << "another registration";
  EXPECT_FALSE(same_cloudkit_identity(held, drive_credential()));

  // The quote in the token shows that the parts are hashed in their escaped JSON form.
  const auto fingerprint = token_fingerprint(held, "tok\"en");
  ASSERT_TRUE(fingerprint);
  // Spells out the hashed array by hand: grant, registration, container, environment, API token,
  // then the token passed in. The raw strings supply the brackets, quotes and commas between the
  // parts.
  EXPECT_EQ(*fingerprint, text::sha256_hex(R"([")" + std::string(kGrant) + R"(","registration 1",")" +
                                          std::string(kCloudKitContainer) + R"(","anything at all","api!token~","tok\"en"])"));
  CloudCredential bumped = held;
  bumped.credential_version = 9;
  EXPECT_EQ(token_fingerprint(bumped, "tok\"en"), fingerprint) << "the version takes no part";
  EXPECT_FALSE(token_fingerprint(drive_credential(), "t"));
}

}  // namespace
}  // namespace core::cloud_sync
