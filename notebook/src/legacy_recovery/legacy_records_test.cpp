/*
 * Checks which JSON texts the command decoder and the archive reader accept, and the exact text
 * the archive writer produces. Both tests build their inputs around one sample head, so a refusal
 * can be put down to the part written around it.
 */
#include "legacy_recovery/legacy_records.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::legacy_recovery {
namespace {

// Has its five members in the order the writer uses, with the null spelled out, because the
// archive test expects this very text back.
const std::string kHead = R"({"id":"6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":3,"note_hash":null,"audio":[],"deleted":false})";

// The text must be valid JSON. A repeated member and an oversized number pass the parser, so their
// refusal comes from the decoder.
core::json::Decoded<LegacyRecoveryCommand> decode(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return decode_command(*value);
}

TEST(LegacyRecoveryCommand, DecodesExactlyOneMemberPerAction) {
  // Among the edge cases, 9223372036854775808 is one more than the largest signed 64-bit integer,
  // and 5.0 is refused although its value is whole. The case with "extra" cuts the closing brace
  // off the sample head to add a sixth member.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"action":"list"})", true},
      {R"({"action":"list","after":null})", true},
      {R"({"action":"list","after":-1})", true},
      {R"({"action":"list","after":"5"})", false},
      {R"({"action":"list","after":5.0})", false},
      {R"({"action":"list","after":9223372036854775808})", false},
      {R"({"action":"get","id":"x","after":1})", false},
      {R"({"action":"get"})", false},
      {R"({"action":"get","id":"x","id":"y"})", false},
      {R"({"action":"get","id":5})", false},
      {R"({"action":"Get","id":"x"})", false},
      {R"({"action":2,"id":"x"})", false},
      {R"(["get","x"])", false},
      {R"({"id":"x","action":"dismiss"})", true},
      {R"({"action":"keep_copy","id":""})", true},
      {R"({"action":"inspect_head","head":)" + kHead + "}", true},
      {R"({"action":"retain","head":{"id":"a","version":1,"audio":[],"deleted":true}})", true},
      {R"({"action":"inspect_head","head":)" + kHead.substr(0, kHead.size() - 1) + R"(,"extra":1}})", false},
      {R"({"action":"retain","head":["a",1,null,[],false]})", false},
      {R"({"action":"retain","head":{"id":"a","version":-1,"audio":[],"deleted":false}})", false},
      {R"({"action":"retain"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.ok) << c.text;

  auto list = decode(R"({"action":"list","after":5})");
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<action::List>(*list).after, 5);
  auto first = decode(R"({"action":"list","after":null})");
  // A null cursor reads as no cursor, the same as leaving it out.
  EXPECT_FALSE(std::get<action::List>(*first).after);
  auto inspect = decode(R"({"action":"inspect_head","head":{"id":"a","version":1,"audio":["d"],"deleted":false}})");
  ASSERT_TRUE(inspect);
  // A head without note_hash is accepted and reads as having none.
  EXPECT_FALSE(std::get<action::InspectHead>(*inspect).head.note_hash);
}

TEST(LegacyRecoveryArchive, WrittenInDeclaredOrderAndReadStrictly) {
  // Members out of order, a negative time and no copy_id are all accepted. Writing the record back
  // puts the members in declared order and adds copy_id as null.
  const std::string stored = R"({"status":"pending","created_at_unix_ms":-5,"title":"T","head":)" + kHead + "}";
  auto archive = read_archive(*core::json::parse(stored));
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->copy_id);
  EXPECT_EQ(*core::json::write(archive_to_value(*archive)),
            R"({"head":)" + kHead + R"(,"title":"T","created_at_unix_ms":-5,"status":"pending","copy_id":null})");

  auto kept = read_archive(*core::json::parse(R"({"head":)" + kHead +
                                              R"(,"title":"T","created_at_unix_ms":1,"status":"kept",)"
                                              R"("copy_id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"})"));
  ASSERT_TRUE(kept);
  // The id was given in upper case and comes back in lower case, so either spelling names the same
  // note.
  EXPECT_EQ(core::domain::format_uuid(*kept->copy_id), "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");

  // Each text breaks one rule: letter case of the status, an unknown member, a missing time, a
  // repeated title, two malformed copy ids, and an array instead of an object.
  const std::string refused[] = {
      R"({"head":)" + kHead + R"(,"title":"T","created_at_unix_ms":1,"status":"Kept"})",
      R"({"head":)" + kHead + R"(,"title":"T","created_at_unix_ms":1,"status":"pending","x":1})",
      R"({"head":)" + kHead + R"(,"title":"T","status":"pending"})",
      R"({"head":)" + kHead + R"(,"title":"T","title":"U","created_at_unix_ms":1,"status":"pending"})",
      R"({"head":)" + kHead + R"(,"title":"T","created_at_unix_ms":1,"status":"kept","copy_id":"0a1b2c3d4e5f406182739 4a5b6c7d8e9"})",
      R"({"head":)" + kHead + R"(,"title":"T","created_at_unix_ms":1,"status":"kept","copy_id":"{0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9}"})",
      R"(["pending"])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_archive(*core::json::parse(text))) << text;
}

}  // namespace
}  // namespace zelvan::legacy_recovery
