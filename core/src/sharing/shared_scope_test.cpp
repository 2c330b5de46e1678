/*
 * Pins down the JSON forms of share scopes and media chunks by parsing text, reading the record
 * and comparing it or writing it back. Many cases start from one valid member list and add, repeat
 * or replace a piece, so that a refusal comes from that one change.
 */
#include "sharing/shared_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"
#include "sharing/transfer_steps.h"

namespace core::sharing {
namespace {

// Has no braces, so that a case can add members to it, and leaves out include_media, the one
// member that may be absent. The generation is 2^64 - 1, the largest unsigned 64-bit value, which
// a detour through a double would lose.
const std::string kMembers =
    R"("recipient_email":"ana@example.test","share_id":"s-1","owner_account":"owner",)"
    R"("recipient_account":"friend","resource_kind":"note",)"
    R"("resource_id":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}","generation":18446744073709551615,)"
    R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re")";

// Give it well-formed JSON: the value is dereferenced right after the check. A broken record rule
// comes back as a failure for the caller to test.
json::Decoded<SharedScope> read_text(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_shared_scope(*value);
}

std::string written(const SharedScope& scope) { return json::write(shared_scope_value(scope)).value(); }

TEST(SharedScopeRecord, ReadsEveryFormAndWritesTheCanonicalOne) {
  const auto scope = read_text("{" + kMembers + "}");
  ASSERT_TRUE(scope.has_value());
  EXPECT_FALSE(scope->include_media);
  EXPECT_EQ(scope->generation, 18446744073709551615ULL);
  // Media off: the member is left out; the UUID comes back lower case.
  const std::string text = written(*scope);
  EXPECT_EQ(text.find("include_media"), std::string::npos);
  EXPECT_NE(text.find(R"("resource_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")"), std::string::npos);
  ASSERT_TRUE(read_text(text).has_value());
  EXPECT_EQ(*read_text(text), *scope);

  SharedScope with_media = *scope;
  with_media.include_media = true;
  // rfind with position 0 looks at the start alone, so this is a prefix test: include_media comes
  // first when it is written.
  EXPECT_EQ(written(with_media).rfind(R"({"include_media":true,"recipient_email")", 0), 0u);
  EXPECT_EQ(*read_text(written(with_media)), with_media);

  // Values stand in declared order, so the leading true is include_media and the 0 is generation.
  // The UUID has no hyphens here, a form that is read too.
  const auto array = read_text(
      R"([true,"a@b.c","s","o","r","notebook","0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",0,"od","oe","rd","re"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->include_media);
  EXPECT_EQ(array->generation, 0u);
}

// The repeated share_id has the same value twice and is still refused. The short array has eleven
// values where twelve are needed, and null does not stand for an absent media flag.
TEST(SharedScopeRecord, RefusesEveryBrokenRule) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown member", "{" + kMembers + R"(,"note":1})"},
      {"repeated member, same value", "{" + kMembers + R"(,"share_id":"s-1"})"},
      {"missing member", R"({"share_id":"s"})"},
      {"media flag null", "{" + kMembers + R"(,"include_media":null})"},
      {"media flag as number", "{" + kMembers + R"(,"include_media":1})"},
      {"array one short", R"([true,"a@b.c","s","o","r","note","0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",1,"od","oe","rd"])"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_text(c.text).has_value()) << c.name;
  }
  // One member's value replaced by a value of the wrong kind or range.
  const struct {
    std::string_view value;
    std::string_view replacement;
  } replaced[] = {
      {"18446744073709551615", "-1"},  {"18446744073709551615", "1.5"},
      {"18446744073709551615", "1e3"}, {"18446744073709551615", "\"1\""},
      {"18446744073709551615", "18446744073709551616"}, {"\"ana@example.test\"", "null"},
      {"\"ana@example.test\"", "1"}, {"\"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}\"", "\"0a1b\""},
  };
  for (const auto& r : replaced) {
    std::string text = "{" + kMembers + "}";
    // Each value must occur in kMembers: otherwise find gives npos and replace throws. The
    // replacement 18446744073709551616 is one past the largest generation.
    text.replace(text.find(r.value), r.value.size(), r.replacement);
    EXPECT_FALSE(read_text(text).has_value()) << r.replacement;
  }
}

TEST(SharedScopeRecord, ObjectOnlyFormRefusesTheArrayAndKeepsTheObjectRules) {
  const std::string array =
      R"([false,"","","","","","0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",1,"","","",""])";
  // Accepted without the restriction, so the refusal on the next line is due to the form and not
  // to the contents.
  ASSERT_TRUE(read_text(array).has_value());
  EXPECT_FALSE(read_shared_scope(*json::parse(array), ScopeForm::ObjectOnly).has_value());
  // Empty texts are texts; only the kinds are checked.
  const std::string empty_texts =
      R"({"recipient_email":"","share_id":"","owner_account":"","recipient_account":"","resource_kind":"",)"
      R"("resource_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","generation":1.0,"owner_device":"",)"
      R"("owner_endpoint":"","recipient_device":"","recipient_endpoint":""})";
  // A generation of 1.0 is refused though it is a whole number. The same text with 7 in its place
  // then passes, which shows that the empty texts were not the cause.
  EXPECT_FALSE(read_shared_scope(*json::parse(empty_texts), ScopeForm::ObjectOnly).has_value()) << "1.0";
  std::string whole = empty_texts;
  whole.replace(whole.find("1.0"), 3, "7");
  const auto scope = read_shared_scope(*json::parse(whole), ScopeForm::ObjectOnly);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->generation, 7u);
  EXPECT_EQ(*scope, *read_text(whole));
  for (const char* other : {"null", "\"scope\"", "7"}) {
    EXPECT_FALSE(read_shared_scope(*json::parse(other), ScopeForm::ObjectOnly).has_value()) << other;
  }
}

// A media chunk's members with the two optional ones left out.
const std::string kChunkMembers =
    R"("id":"c1","document_id":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}","kind":"attachment",)"
    R"("source_id":"urn:uuid:1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","sequence":2,"bytes":10,"sha256":"d",)"
    R"("media_type":"image/png")";

json::Decoded<SharedMediaChunk> read_chunk(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_media_chunk(*value);
}

TEST(SharedMediaChunkRecord, ReadsAnyIdFormAndWritesEveryKeyOnce) {
  // An optional member left out and one given as null read alike, and both are written as null,
  // unlike include_media, which is left out when false.
  for (const std::string& text : {"{" + kChunkMembers + "}",
                                  "{" + kChunkMembers + R"(,"file_name":null,"start_ns":null})"}) {
    const auto chunk = read_chunk(text);
    ASSERT_TRUE(chunk.has_value()) << text;
    EXPECT_FALSE(chunk->file_name) << text;
    EXPECT_FALSE(chunk->start_ns) << text;
    EXPECT_EQ(json::write(media_chunk_value(*chunk)).value(),
              R"({"id":"c1","document_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"attachment",)"
              R"("source_id":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","sequence":2,"bytes":10,"sha256":"d",)"
              R"("file_name":null,"media_type":"image/png","start_ns":null})")
        << text;
  }
  // Swaps the braced document id for 32 bare hex digits: the first piece ends after the opening
  // quote, and the + 2 skips the brace and quote that closed the old value.
  const auto plain = read_chunk("{" + kChunkMembers.substr(0, kChunkMembers.find("{0A")) +
                                R"(0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D")" +
                                kChunkMembers.substr(kChunkMembers.find("}\",") + 2) + "}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->document_id, read_chunk("{" + kChunkMembers + "}")->document_id);

  // The pieces are cut by searching the text, so "attachment" (10 letters) and "10" must first
  // occur at the kind and the byte count. Putting either one earlier in kChunkMembers would change
  // what these cases test.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"a kind of its own", "{" + kChunkMembers.substr(0, kChunkMembers.find("attachment")) + "video" +
                                kChunkMembers.substr(kChunkMembers.find("attachment") + 10) + "}"},
      {"an unknown key", "{" + kChunkMembers + R"(,"x":1})"},
      {"a key twice", "{" + kChunkMembers + R"(,"bytes":10})"},
      {"a negative size", "{" + kChunkMembers.substr(0, kChunkMembers.find("10")) + "-1" +
                              kChunkMembers.substr(kChunkMembers.find("10") + 2) + "}"},
      {"a document id that is no UUID", "{" + kChunkMembers.substr(0, kChunkMembers.find("{0A")) + "doc\"" +
                                            kChunkMembers.substr(kChunkMembers.find("}\",") + 2) + "}"},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_chunk(c.text).has_value()) << c.name << ": " << c.text;
}

}  // namespace
}  // namespace core::sharing
