/*
 * Pins down the text forms of a link view and of the two listing tokens: what reads, what is
 * refused and the exact text written back. The tests start from a valid text or struct and change
 * one thing at a time, so a refusal points at a single rule. For the tokens there are two layers:
 * the plain readers check form alone, while the take-back calls also compare the token with the
 * provider or scope and the namespace in use and bound its sizes. kLinkText and kScope are the
 * shared valid starting points, and tests copy them before changing them.
 */
#include "cloud_sync/cloud_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/testing/json_text.h"

namespace core::cloud_sync {
namespace {

using core::json::testing::parsed;
using core::json::testing::written;

// Members stand in the order the writer uses, since the first test compares written text with this
// one. Only "uploaded" is in the array form, to show that a position nested in a link reads either
// way.
const std::string kLinkText =
    R"({"integration":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","provider":"icloud",)"
    R"("grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e","enabled":false},)"
    R"("key_id":"0f8fad5b-d9cb-469f-a165-70867728950e","outgoing":true,"active":true,)"
    R"("data_namespace":"d","receipt_namespace":"r","prepared":{"sequence":3,"offset":4096},)"
    R"("uploaded":[2,0],"acknowledged":{"sequence":1,"offset":0}})";

TEST(CloudLinkViewTest, ReadsInAnyOrderAndWritesInDeclaredOrder) {
  json::Value reversed = parsed(kLinkText);
  // Turns round the outer members only; those inside "integration" and the positions keep their
  // order.
  std::reverse(reversed.as_object().begin(), reversed.as_object().end());
  auto a = read_link_view(parsed(kLinkText));
  auto b = read_link_view(reversed);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->uploaded, (CloudPosition{2, 0}));
  EXPECT_EQ(listed_namespace(*a), "r");
  std::string expected = kLinkText;
  // Positions are written as objects whichever form was read, so the five characters [2,0] are the
  // only part of the text that changes on the way through.
  expected.replace(expected.find("[2,0]"), 5, R"({"sequence":2,"offset":0})");
  EXPECT_EQ(written(link_view_to_value(*b)), expected);

  auto incoming = *a;
  // The listed namespace follows the direction: the outgoing link gave its receipt namespace "r",
  // and the same link turned incoming gives its data namespace "d".
  incoming.outgoing = false;
  EXPECT_EQ(listed_namespace(incoming), "d");

  // The search text carries the member's name because key_id holds the same UUID, and the trailing
  // comma so that the erased text is still valid JSON. The refusal then comes from the absent
  // member and not from broken syntax.
  const std::string grant = R"("grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)";
  std::string without_grant = kLinkText;
  without_grant.erase(without_grant.find(grant), grant.size());
  std::string extra = kLinkText;
  extra.insert(extra.size() - 1, R"(,"peer":1)");
  std::string missing = kLinkText;
  // 14 is the length of the member with its leading comma, which again leaves valid JSON behind.
  missing.erase(missing.find(R"(,"active":true)"), 14);
  for (const std::string& text : {without_grant, extra, missing}) {
    EXPECT_FALSE(read_link_view(parsed(text))) << text;
  }
}

const CredentialScope kScope{"iCloud.app.quadrel", "production", std::string(64, 'e')};

TEST(ListingTokenTest, WrittenCompactAndReadWithWhiteSpaceAround) {
  const Cursor cursor{CloudProvider::OneDrive, "ns", "page-2"};
  EXPECT_EQ(cursor_text(cursor), R"({"provider":"onedrive","namespace":"ns","continuation":"page-2"})");
  const PageCursor page{kScope, "ns", "marker"};
  EXPECT_EQ(page_cursor_text(page),
            R"({"scope":{"container":"iCloud.app.quadrel","environment":"production","api_token_sha256":")" +
                std::string(64, 'e') + R"("},"namespace":"ns","continuation":"marker"})");
  // White space may stand before or after the token, and the array form reads to the same cursor
  // as the object.
  for (const std::string& text : {cursor_text(cursor), cursor_text(cursor) + "\n", " \t\r\n" + cursor_text(cursor),
                                  std::string(R"(["onedrive","ns","page-2"])")}) {
    auto read = read_cursor_text(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, cursor);
  }
  EXPECT_EQ(*read_page_cursor_text(page_cursor_text(page) + " "), page);
  // Anything but white space after the token refuses it, even a second complete JSON value such as
  // {}. The others break one rule each: a short array, a provider name in the wrong case, an
  // unknown key, a repeated key and no text at all.
  for (const std::string& text :
       {cursor_text(cursor) + "x", cursor_text(cursor) + "{}", std::string(R"(["onedrive","ns"])"),
        std::string(R"({"provider":"OneDrive","namespace":"ns","continuation":"c"})"),
        std::string(R"({"provider":"onedrive","namespace":"ns","continuation":"c","extra":1})"),
        std::string(R"({"provider":"onedrive","namespace":"ns","namespace":"ns","continuation":"c"})"),
        std::string("")}) {
    EXPECT_FALSE(read_cursor_text(text)) << text;
  }
}

// The scope passes over keys it does not know; its environment is one of
// the two words.
TEST(ListingTokenTest, AScopeSkipsUnknownKeysAndNamesAnEnvironment) {
  const std::string digest = std::string(64, 'e');
  const auto with_scope = [](const std::string& scope) {
    return R"({"scope":)" + scope + R"(,"namespace":"ns","continuation":"marker"})";
  };
  // `environment` is raw JSON, so a word brings its own quotes and 1 makes a number. `extra` goes
  // in right after the digest's closing quote and therefore is either empty or starts with a
  // comma.
  const auto scope_of = [&digest](const std::string& environment, const std::string& extra) {
    return R"({"container":"iCloud.app.quadrel","environment":)" + environment + R"(,"api_token_sha256":")" +
           digest + "\"" + extra + "}";
  };
  const struct {
    const char* name;
    std::string scope;
    std::optional<std::string> environment;  // none: the token does not read
  } cases[] = {
      {"as written", scope_of(R"("production")", ""), "production"},
      {"development", scope_of(R"("development")", ""), "development"},
      {"an extra key", scope_of(R"("production")", R"(,"more":1)"), "production"},
      {"an extra object", scope_of(R"("development")", R"(,"more":{"a":[1]})"), "development"},
      {"a capital", scope_of(R"("Production")", ""), std::nullopt},
      {"another word", scope_of(R"("staging")", ""), std::nullopt},
      {"an empty word", scope_of(R"("")", ""), std::nullopt},
      {"a number", scope_of("1", ""), std::nullopt},
      {"a key twice", scope_of(R"("production")", R"(,"container":"x")"), std::nullopt},
      {"no environment", R"({"container":"iCloud.app.quadrel","api_token_sha256":")" + digest + "\"}", std::nullopt},
      {"no digest", R"({"container":"iCloud.app.quadrel","environment":"production"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_page_cursor_text(with_scope(c.scope));
    // Must stop the test on a mismatch: the lines below take the value out of c.environment, which
    // is present only when the two agree.
    ASSERT_EQ(read.has_value(), c.environment.has_value()) << c.name;
    if (!read) continue;
    // The whole scope is compared, so an extra key that was passed over leaves no trace in the
    // result.
    EXPECT_EQ(read->scope, (CredentialScope{"iCloud.app.quadrel", *c.environment, digest})) << c.name;
    EXPECT_EQ(read->name_space, "ns") << c.name;
  }
}

TEST(ListingTokenTest, TakingBackChecksProviderScopeNamespaceAndSizes) {
  // The result is an optional inside a result: the outer one says whether the token was accepted,
  // the inner one whether there was a token. No token is accepted and gives an empty inner value.
  EXPECT_EQ(*take_back_cursor(std::nullopt, CloudProvider::GoogleDrive, "ns"), std::nullopt);
  EXPECT_EQ(*take_back_page_cursor(std::nullopt, kScope, "ns"), std::nullopt);

  const auto cursor_of = [](CloudProvider provider, std::string name_space, std::string continuation) {
    return std::optional<std::string>(cursor_text({provider, std::move(name_space), std::move(continuation)}));
  };
  // 8192 characters is the longest continuation taken; the list below holds one of 8193.
  EXPECT_TRUE(take_back_cursor(cursor_of(CloudProvider::GoogleDrive, "ns", std::string(8192, 'c')),
                               CloudProvider::GoogleDrive, "ns"));
  // The padded token has a continuation of one character and white space after it, so it is its
  // whole length, over 16384, that refuses it.
  const std::optional<std::string> refused_cursors[] = {
      cursor_of(CloudProvider::OneDrive, "ns", "c"),           // another provider
      cursor_of(CloudProvider::GoogleDrive, "other", "c"),     // another namespace
      cursor_of(CloudProvider::GoogleDrive, "ns", ""),         // empty continuation
      cursor_of(CloudProvider::GoogleDrive, "ns", std::string(8193, 'c')),
      std::optional<std::string>(*cursor_of(CloudProvider::GoogleDrive, "ns", "c") + std::string(16384, ' ')),
      std::optional<std::string>("not json"),
  };
  for (const auto& token : refused_cursors) {
    EXPECT_FALSE(take_back_cursor(token, CloudProvider::GoogleDrive, "ns")) << *token;
  }

  const auto page_of = [](CredentialScope scope, std::string continuation) {
    return std::optional<std::string>(page_cursor_text({std::move(scope), "ns", std::move(continuation)}));
  };
  // Taken twice through a dereference below: once for the result, once for the optional token in
  // it.
  auto taken = take_back_page_cursor(page_of(kScope, std::string(8192, 'm')), kScope, "ns");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->continuation.size(), 8192U);
  CredentialScope development = kScope;
  development.environment = "development";
  CredentialScope other_token = kScope;
  other_token.api_token_sha256 = std::string(64, 'f');
  // Besides the size bound, a page marker may not be empty or hold a control character: a tab, DEL
  // and U+0085, written as the two bytes c2 85, are each refused. The last two tokens are well
  // formed but belong to a scope that differs from kScope in one member, the environment or the
  // token digest.
  const std::optional<std::string> refused_pages[] = {
      page_of(kScope, std::string(8193, 'm')), page_of(kScope, "a\tb"),      page_of(kScope, "a\x7f"),
      page_of(kScope, "a\xc2\x85"),            page_of(kScope, ""),          page_of(development, "m"),
      page_of(other_token, "m"),
  };
  for (const auto& token : refused_pages) {
    EXPECT_FALSE(take_back_page_cursor(token, kScope, "ns")) << *token;
  }
  // Bytes above 7f are fine in themselves: c3 a9 is the letter U+00E9, not a control character.
  EXPECT_TRUE(take_back_page_cursor(page_of(kScope, "caf\xc3\xa9"), kScope, "ns"));
  EXPECT_FALSE(take_back_page_cursor(page_of(kScope, "m"), kScope, "other"));
}

}  // namespace
}  // namespace core::cloud_sync
