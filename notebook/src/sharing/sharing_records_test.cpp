/*
 * Pins down how the sharing records are read, written and checked: grants, media chunks, transfer
 * steps and commands. The tests mostly start from a text or record that is accepted and change one
 * detail at a time, so that a refusal can be put down to that detail. Texts go through parsed() to
 * reach a reader, and records go through written() to be compared as exact text. The tables pair
 * an input with its expected outcome and print the input when the two disagree.
 */
#include "sharing/sharing_records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <variant>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::sharing {
namespace {

using core::json::Value;

using core::json::testing::parsed;
using core::json::testing::written;

// The same id that kGrantCore spells as 32 capital digits, here in the lower-case hyphenated form
// that the writer gives.
constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The members without their braces, so that a case can append more of them before closing the
// object. The later replacement of the owner flag relies on the exact text "owner":true standing
// in here.
const std::string kGrantCore =
    R"("share_id":"s","account":"a","owner_account":"a","resource_kind":"note",)"
    R"("resource_id":"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D","recipient_email":"x@y.z","generation":1,)"
    R"("owner":true,"revoked":false)";

TEST(GrantRecord, DefaultsUnknownKeysAndTheWrittenForm) {
  // Older texts lack the two last keys; a later key is passed over and dropped.
  const auto grant = read_grant(parsed("{" + kGrantCore + R"(,"later":{"x":[1]}})"));
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->include_media);
  EXPECT_FALSE(grant->publisher_endpoint);
  // The capital id comes out lower-case and hyphenated, "later" is gone, and the missing endpoint
  // is written as null instead of being left out.
  EXPECT_EQ(written(grant_value(*grant)),
            R"({"share_id":"s","account":"a","owner_account":"a","resource_kind":"note",)"
            R"("resource_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","recipient_email":"x@y.z","generation":1,)"
            R"("owner":true,"revoked":false,"include_media":false,"publisher_endpoint":null})");

  // Escapes: quotation mark, backslash, the five short forms, other controls
  // as lower-case \u00xx; nothing else, UTF-8 as it stands.
  Grant odd = *grant;
  // The slash is no hexadecimal digit, so it ends the \x7f escape. It is also one of the
  // characters that must come out unescaped.
  odd.recipient_email = std::string("\"\\\b\t\n\f\r") + '\x1f' + "\x7f/é";
  odd.publisher_endpoint = "e";
  const std::string text = written(grant_value(odd));
  EXPECT_NE(text.find(R"("recipient_email":"\"\\\b\t\n\f\r\u001f)" "\x7f/é\""), std::string::npos) << text;
  EXPECT_EQ(*read_grant(parsed(text)), odd);

  // An array gives the values in member order. These nine end with revoked, so the two last
  // members take their defaults here as well.
  const auto array = read_grant(parsed(R"(["s","a","a","note",")" + std::string(kId) +
                                       R"(","",1,false,false])"));
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->owner);
}

TEST(GrantRecord, RefusesWrongKindsAndRepeats) {
  // In order: a repeated key, null for a flag that may be absent but not null, a number as
  // endpoint, missing members, and an array of eight values, one short of the nine required.
  const std::string cases[] = {
      "{" + kGrantCore + R"(,"share_id":"s"})",
      "{" + kGrantCore + R"(,"include_media":null})",
      "{" + kGrantCore + R"(,"publisher_endpoint":3})",
      R"({"share_id":"s"})",
      R"(["s","a","a","note",")" + std::string(kId) + R"(","",1,false])",
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_grant(parsed(text))) << text;
  for (const char* owner : {"1", "\"true\"", "null"}) {
    std::string text = "{" + kGrantCore + "}";
    // The find cannot stop at "owner_account", since it looks for the closing quotation mark.
    // "owner": is 8 characters long, so the 4 characters after it are the word true.
    text.replace(text.find("\"owner\":true") + 8, 4, owner);
    EXPECT_FALSE(read_grant(parsed(text))) << text;
  }
}

// Changes the case of a hexadecimal text but not its value, to show that the comparison is by
// exact text. A text of digits alone has no letter to change and fails the test instead of passing
// unchanged.
void upper_first_letter(std::string& hex) {
  const auto letter = hex.find_first_of("abcdef");
  ASSERT_NE(letter, std::string::npos);
  hex[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(hex[letter])));
}

// Audio with a start of 500 and no file name. Its 8 bytes are an even count, as 16-bit samples
// need, and the fixed arguments give the same chunk at each call.
SharedMediaChunk audio_chunk() {
  return build_chunk(Uuid{1}, SharedMediaKind::AudioPcm16, Uuid{2}, 3, std::string(8, 'a'), std::nullopt,
                     "audio/pcm", 500);
}

TEST(MediaChunk, MadeChunksPassAndAnyChangeFails) {
  const SharedMediaChunk audio = audio_chunk();
  // The opposite of the audio chunk: a file name and no start. The quotation marks and the tab in
  // the name put escaping into the round trip.
  const SharedMediaChunk attachment = build_chunk(Uuid{1}, SharedMediaKind::Attachment, Uuid{4}, 0, "pdf bytes",
                                                  std::string("a \"b\"\t.pdf"), "application/pdf", std::nullopt);
  for (const SharedMediaChunk& chunk : {audio, attachment}) {
    EXPECT_TRUE(validate_chunk(chunk, 1 << 20));
    const auto back = read_media_chunk(parsed(written(media_chunk_value(chunk))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, chunk);
    EXPECT_TRUE(validate_chunk(*back, 1 << 20));
  }
  // The second argument is an inclusive limit on the size: 8 bytes pass under 8 and fail under 7.
  EXPECT_TRUE(validate_chunk(audio, 8));
  EXPECT_FALSE(validate_chunk(audio, 7));

  using Change = void (*)(SharedMediaChunk&);
  // The first changes leave the id as built or alter just its case. Those marked "id remade"
  // compute it again from the changed chunk, so a stale id cannot be the reason for the refusal
  // and the rule named in the entry has to be. Setting bytes to 10 keeps the length even, which
  // keeps the odd-length rule out of that case.
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"one more byte", [](SharedMediaChunk& c) { c.bytes = 10; }},
      {"another sequence", [](SharedMediaChunk& c) { c.sequence = 4; }},
      {"a file name", [](SharedMediaChunk& c) { c.file_name = "x"; }},
      {"digest case", [](SharedMediaChunk& c) { upper_first_letter(c.sha256); }},
      {"id case", [](SharedMediaChunk& c) { upper_first_letter(c.id); }},
      {"odd audio length, id remade", [](SharedMediaChunk& c) { c.bytes = 7; c.id = media_chunk_id(c); }},
      {"audio without start, id remade", [](SharedMediaChunk& c) { c.start_ns.reset(); c.id = media_chunk_id(c); }},
      {"audio of another type, id remade",
       [](SharedMediaChunk& c) { c.media_type = "audio/wav"; c.id = media_chunk_id(c); }},
      {"attachment with a start, id remade",
       [](SharedMediaChunk& c) { c.kind = SharedMediaKind::Attachment; c.id = media_chunk_id(c); }},
      {"short digest, id remade", [](SharedMediaChunk& c) { c.sha256.pop_back(); c.id = media_chunk_id(c); }},
  };
  for (const auto& change : changes) {
    // A fresh copy for each entry, so that changes do not add up.
    SharedMediaChunk chunk = audio;
    change.change(chunk);
    EXPECT_FALSE(validate_chunk(chunk, 1 << 20)) << change.name;
  }
}

TEST(MediaChunk, ReadingIsStrict) {
  const std::string text = written(media_chunk_value(audio_chunk()));
  // Another text form of a UUID reads as the same id and writes back in the
  // lower-case form the digest was taken over.
  const std::string document = "01000000-0000-0000-0000-000000000000";
  std::string braces = text;
  // The first match is the document id: Uuid{1} has 1 as its first byte and zeros after it, which
  // is written as 01000000 and so on.
  braces.replace(braces.find(document), document.size(), "{01000000-0000-0000-0000-000000000000}");
  const auto read = read_media_chunk(parsed(braces));
  ASSERT_TRUE(read) << braces;
  EXPECT_EQ(written(media_chunk_value(*read)), text);
  EXPECT_TRUE(validate_chunk(*read, 1 << 20));

  std::string capital = text;
  // Searching for the whole kind avoids the media type, which also begins with "audio". Replacing
  // 5 characters then gives "Audio_pcm16".
  capital.replace(capital.find("audio_pcm16"), 5, "Audio");
  std::string short_kind = text;
  short_kind.replace(short_kind.find("audio_pcm16"), 11, "audio_pcm");
  std::string extra = text;
  // Inserts before the closing brace. A chunk with an unknown member is refused, whereas a grant
  // passes over it.
  extra.insert(extra.size() - 1, R"(,"x":1)");
  for (const std::string& bad : {capital, short_kind, extra}) {
    EXPECT_FALSE(read_media_chunk(parsed(bad))) << bad;
  }
}

TEST(SharedTransferCommand, ReadsEveryRule) {
  const std::string chunk = written(media_chunk_value(audio_chunk()));
  // The same entry as the ten values of its members in their order.
  std::string chunk_values;
  // A named value outlives the loop over its members, which a temporary in the loop header need
  // not do.
  const Value chunk_object = parsed(chunk);
  for (const core::json::Member& member : chunk_object.as_object()) {
    chunk_values += (chunk_values.empty() ? "[" : ",") + written(member.value);
  }
  chunk_values += "]";
  // Snapshot ignores members it does not know, while finish refuses them. Counts must be plain
  // unsigned integers: 18446744073709551615, the largest 64-bit value, reads, but 1e3 does not,
  // although it equals 1000. A digest is taken as any text at this stage.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"action":"snapshot","version":3,"anything":[1]})", true},
      {R"({"action":"finish","version":1})", true},
      {R"({"action":"finish","version":1,"id":"x"})", false},
      {R"({"action":"part","version":1})", false},
      {R"({"action":"part","version":1,"part":0,"part":1})", false},
      {R"({"action":"part","version":0,"part":18446744073709551615})", true},
      {R"({"action":"part","version":-1,"part":0})", false},
      {R"({"action":"part","version":1.5,"part":0})", false},
      {R"({"action":"part","version":1e3,"part":0})", false},
      {R"({"action":"part","version":"1","part":0})", false},
      {R"({"action":"begin","version":1,"bytes":2,"digest":"not checked here"})", true},
      {R"({"action":"receive","version":1,"offset":0,"data":null})", false},
      {R"({"action":"media_register","version":1,"media":[]})", true},
      {R"({"action":"media_register","version":1,"media":[)" + chunk + "]}", true},
      {R"({"action":"media_register","version":1,"media":null})", false},
      {R"({"action":"media_register","version":1,"media":{}})", false},
      {R"({"action":"media_register","version":1,"media":[)" + chunk + R"(,{"id":"x"}]})", false},
      {R"({"action":"media_part","version":1,"id":"x","part":2})", true},
      {R"({"action":"Snapshot"})", false},
      {R"({"action":" snapshot"})", false},
      {R"({"action":"snapshot","action":"snapshot"})", false},
      {R"({"version":1})", false},
      // Steps and media entries are objects, never arrays of their values.
      {R"(["finish",1])", false},
      {R"(["snapshot"])", false},
      {R"({"action":"media_register","version":1,"media":[)" + chunk_values + "]}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_shared_transfer(parsed(c.text)).has_value(), c.ok) << c.text;
  }
  // The action stands last here, so the reader must find it before it can interpret the members in
  // front of it.
  const auto part = read_shared_transfer(parsed(R"({"part":7,"version":2,"action":"part"})"));
  ASSERT_TRUE(part);
  EXPECT_EQ(std::get<transfer::Part>(*part).part, 7u);
}

// A complete scope apart from include_media. The transfer case that reads with it shows that this
// member may be absent.
const std::string kScope =
    R"({"recipient_email":"a@b.c","share_id":"s","owner_account":"o","recipient_account":"r",)"
    R"("resource_kind":"note","resource_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","generation":1,)"
    R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";

TEST(SharedCommandReader, ReadsEveryRule) {
  // List tolerates unknown and even repeated members, while revoke refuses both. Empty strings and
  // generation 0 get through, so reading checks form and not meaning. A command may be an array of
  // values, unlike a transfer step, and a step that does not read makes the whole transfer command
  // fail.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"action":"list","x":1,"x":2})", true},
      {R"({"action":"revoke","share_id":"s"})", true},
      {R"({"action":"revoke","share_id":"s","x":1})", false},
      {R"({"action":"revoke"})", false},
      {R"({"share_id":"s"})", false},
      {R"({"action":"revoke","action":"revoke","share_id":"s"})", false},
      {R"({"action":"remove","share_id":"s"})", false},
      {R"({"action":"authorize","share_id":"","resource_kind":"note","resource_id":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}","recipient_email":""})",
       true},
      {R"({"action":"authorize","include_media":null,"share_id":"s","resource_kind":"note","resource_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","recipient_email":"e"})",
       false},
      {R"({"action":"accept","share_id":"s","owner_account":"o","resource_kind":"note","resource_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","generation":0})",
       true},
      {R"({"action":"media_list","share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","after":-1})", false},
      {R"({"action":"media_read","share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","id":"m","part":3.0})",
       false},
      {R"({"action":"get","owner_account":"o","document_id":"0a1b"})", false},
      {R"({"action":"transfer","scope":)" + kScope + R"(,"command":{"action":"finish","version":1}})", true},
      {R"({"action":"transfer","scope":)" + kScope + R"(,"command":{"action":"finish"}})", false},
      {R"({"action":"transfer","scope":{},"command":{"action":"snapshot"}})", false},
      {R"(["revoke","s"])", true},
      {R"({"action":"media_read","share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","id":"m","part":0,"after":0})",
       false},
      {R"({"action":"media_list","Share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","after":0})", false},
      {R"({"action":"media_list","share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","after":0,"part":1})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_shared_command(parsed(c.text)).has_value(), c.ok) << c.text;
  }
  const auto authorize = decode_shared_command(parsed(
      R"({"share_id":"s","resource_kind":"note","resource_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","recipient_email":"e","action":"authorize"})"));
  ASSERT_TRUE(authorize);
  EXPECT_FALSE(std::get<actions::Authorize>(*authorize).include_media);
  // Null counts as absent for expected_version, whereas the table above shows it refused for
  // include_media.
  const auto with_null = decode_shared_command(parsed(
      R"({"action":"media_list","share_id":"s","document_id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","after":0,"expected_version":null})"));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(std::get<actions::MediaList>(*with_null).expected_version);
}

}  // namespace
}  // namespace zelvan::sharing
