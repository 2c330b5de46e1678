/*
 * Tests reading and writing of UUID text, random ids and ids derived from content. Parsed ids are
 * compared through format_uuid, so those tests cover the parser and the formatter together. The
 * content ids are also compared with fixed texts, which catches a change in the canonical JSON or
 * in the bits set on the digest even when equal content still gives equal ids.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "domain/ids.h"
#include "json/parse.h"
#include "json/value.h"
#include "platform/random.h"

namespace core::domain {
namespace {

TEST(Uuid, AcceptedFormsAllGiveTheSameId) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* text : {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(format_uuid(*id), canonical);
  }
}

// Several of these have an accepted length and fail on one detail only. For example, the text
// ending in a hyphen has 36 characters but lacks its third separator, and braces around 32 plain
// digits make 34, which is not an accepted form.
TEST(Uuid, RefusedForms) {
  for (const char* text : {"", "name", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950g",
                           "0f8fad5b-d9cb-469fa165-70867728950e-", "{0f8fad5bd9cb469fa16570867728950e}",
                           "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", " 0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b+d9cb-469f-a165-70867728950e", "0f8fad5bd-9cb-469f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-a165-7086772895-0"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Uuid, EveryDigitInEitherCaseAndEveryPlaceOfAFault) {
  const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
  std::string upper = canonical;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digits are read eight at a time with letters folded to lower case, so both cases must give the
  // same bytes in every position.
  for (const std::string& text : {canonical, upper}) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(format_uuid(*id), canonical);
  }
  // A byte that is not a digit, or a hyphen out of place, is refused
  // wherever it stands, in both forms.
  const std::string simple = "00112233445566778899aabbccddeeff";
  for (const std::string& form : {canonical, simple}) {
    for (std::size_t at = 0; at < form.size(); ++at) {
      // Most of these border the digit ranges: '/' and ':' enclose '0' to '9', '@' and 'G' enclose
      // 'A' to 'F', and '`' and 'g' enclose 'a' to 'f'. '\xff' has the high bit set, which the
      // range test cannot handle and which is refused before it.
      for (const char bad : {'g', 'G', '-', ' ', '/', ':', '@', '`', '\0', '\xff'}) {
        // A hyphen put where one already stands would leave the text valid.
        if (form[at] == bad) continue;
        // A std::string keeps its length with '\0' inside, so the fault is tested at its place and
        // not as a shorter text.
        std::string text = form;
        text[at] = bad;
        EXPECT_FALSE(parse_uuid(text)) << text << " at " << at;
      }
    }
  }
}

TEST(NewId, IsARandomVersion4Uuid) {
  auto a = core::new_id();
  auto b = core::new_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Character 14 opens the third group and is the high half of byte 6, the version. Character 19
  // is the high half of byte 8, whose top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_EQ(format_uuid(*parse_uuid(*a)), *a);
}

// A failing random source must give no id at all, rather than one made from the zeroed buffer.
TEST(NewId, NothingWithoutRandomBytes) {
  platform::testing::ScopedRandomSource broken([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(core::new_id());
}

TEST(ContentId, NamesTheCompactTextWithVersionAndVariantBits) {
  json::Value value = json::Value::array();
  value.push("desktop-attachment-v1");
  value.push("0f8fad5b-d9cb-469f-a165-70867728950e");
  std::string digest;
  for (int i = 0; i < 32; ++i) digest += "ab";
  value.push(digest);
  value.push("eng");
  // SHA-256 of ["desktop-attachment-v1","0f8f...950e","abab...ab","eng"], cut to 16 bytes.
  const auto id = derive_content_id(value);
  ASSERT_TRUE(id);
  // The version shows as the 8 in "8cb9" and the variant as the first 9 in "99f6"; the other bits
  // come from the digest.
  EXPECT_EQ(format_uuid(*id), "5ca18cc9-22d1-8cb9-99f6-22a574ca55c4");
  EXPECT_EQ(derive_content_id(value), id) << "the same content, the same id";

  // Only the last element changes, so a different id shows that it takes part in the digest.
  value.as_array().back() = json::Value("deu");
  const auto other = derive_content_id(value);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);
  EXPECT_EQ(format_uuid(*other)[14], '8');
  EXPECT_NE(std::string("89ab").find(format_uuid(*other)[19]), std::string::npos);

}

// Canonical text: members sorted by name in byte order at every depth, a
// number that is not finite written as null.
TEST(ContentId, NamesObjectsByTheirCanonicalText) {
  const auto id_of = [](const char* text) { return derive_content_id(*json::parse(text)); };
  // The members are out of order at three depths, one of them inside an array. "é" sorts last
  // because its first UTF-8 byte, 0xC3, is above the ASCII letters.
  const auto id = id_of(R"({"b":1,"a":{"y":[1,{"q":2,"p":3}],"x":"t"},"\u00e9":null})");
  EXPECT_EQ(id_of(R"({"\u00e9":null,"a":{"x":"t","y":[1,{"p":3,"q":2}]},"b":1})"), id)
      << "the same content in another member order";
  // SHA-256 of {"a":{"x":"t","y":[1,{"p":3,"q":2}]},"b":1,"é":null}, cut to 16 bytes.
  EXPECT_EQ(format_uuid(*id), "9a012682-484e-88c4-a836-d5e7ef92a303");
  EXPECT_NE(id_of(R"({"a":{"x":"t","y":[{"p":3,"q":2},1]},"b":1,"é":null})"), id) << "arrays keep their order";

  // JSON text has no form for these numbers, so the array is built by hand. Its id must equal that
  // of [null,null], which shows that the fallback replaces each number and keeps its place.
  json::Value with_nan = json::Value::array();
  with_nan.push(json::Value::float64(std::nan("")));
  with_nan.push(json::Value::float64(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(derive_content_id(with_nan), id_of("[null,null]"));
}

}  // namespace
}  // namespace core::domain
