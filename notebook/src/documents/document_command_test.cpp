/*
 * Checks the command and change record decoders from JSON text to typed result. The command tests
 * fill a fixed id into short JSON samples, decode them and compare the chosen alternative and its
 * fields, or expect a refusal. The change records are decoded directly, because their array forms
 * have stricter length rules than those of the commands.
 */
#include "documents/document_command.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::documents {
namespace {

namespace action = document_action;

constexpr const char* kId = "5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c";

using core::json::testing::parsed;

core::json::Decoded<DocumentCommand> decode(std::string_view text) { return decode_document_command(parsed(text)); }

// Replaces each "ID" with kId, searching from the start again after every replacement. The loop
// ends because kId itself contains no "ID". The search is case-sensitive, so keys such as "id" and
// "block_id" stay as they are, but a sample can't use upper-case "ID" for anything else.
std::string with_id(std::string text) {
  for (std::size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, kId);
  return text;
}

TEST(DocumentCommandForms, EquivalentFormsDecodeAlike) {
  const std::string get = with_id(R"({"op":"get","id":"ID"})");
  // The ignored "block_id":7 would be a wrong kind in an action that names block_id; here it
  // passes because get doesn't look at it. The last three entries show that upper case, missing
  // hyphens, braces and a urn prefix all give the same id.
  const char* same[] = {
      R"({"id":"ID","op":"get"})",                        // op last
      R"({"op":1,"id":"ID"})",                            // index tag
      R"({"op":"get","id":"ID","title":null,"block_id":7})",  // ignored keys
      R"(["get","ID"])",
      R"([1,"ID"])",
      R"({"op":"get","id":"5B0E2A9C-3F4D-4E8A-9C1B-2D3E4F5A6B7C"})",
      R"({"op":"get","id":"5b0e2a9c3f4d4e8a9c1b2d3e4f5a6b7c"})",
      R"({"op":"get","id":"{5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c}"})",
      R"({"op":"get","id":"urn:uuid:5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"})",
  };
  const auto expected = decode(get);
  ASSERT_TRUE(expected);
  for (const char* text : same) {
    SCOPED_TRACE(text);
    const auto got = decode(with_id(text));
    ASSERT_TRUE(got) << got.error().detail;
    // Checked first because std::get throws when the variant holds another alternative.
    ASSERT_EQ(got->action.index(), 1u);
    EXPECT_EQ(std::get<action::Get>(got->action).id, std::get<action::Get>(expected->action).id);
  }
}

TEST(DocumentCommandForms, DefaultsAndOptionalFields) {
  // The array forms hold the tag alone, so both members of List fall back to their initializers.
  for (const char* text : {R"({"op":"list"})", R"(["list"])", R"([0])"}) {
    const auto list = decode(text);
    ASSERT_TRUE(list) << text;
    EXPECT_EQ(std::get<action::List>(list->action).query, "");
    EXPECT_EQ(std::get<action::List>(list->action).filter, LibraryFilter{});
  }
  // Absent, null and a shortened array are three ways to give no notebook_id.
  for (const char* text : {R"({"op":"create","title":"T","now_ms":-5})",
                           R"({"op":"create","title":"T","now_ms":-5,"notebook_id":null})",
                           R"(["create","T",-5])"}) {
    const auto create = decode(text);
    ASSERT_TRUE(create) << text;
    EXPECT_EQ(std::get<action::Create>(create->action).now_ms, -5);
    EXPECT_FALSE(std::get<action::Create>(create->action).notebook_id);
  }
  // The null keeps the place of before_id, so that 3 is read as now_ms.
  const auto move = decode(with_id(R"(["move_block","ID",null,3])"));
  ASSERT_TRUE(move);
  EXPECT_FALSE(std::get<action::MoveBlock>(move->action).before_id);
  // The second sample is one string made of two adjoining literals. It writes the kind as an
  // object with the name as its key and null as its content, which reads like the plain name
  // "file".
  for (const char* text : {R"({"op":"begin_attachment","id":"ID","file_name":"a","media_type":"b","kind":"file"})",
                           R"({"op":"begin_attachment","id":"ID","file_name":"a","media_type":"b",)"
                           R"("kind":{"file":null},"byte_length":null})"}) {
    const auto begin = decode(with_id(text));
    ASSERT_TRUE(begin) << text;
    EXPECT_EQ(std::get<action::BeginAttachment>(begin->action).kind, AttachmentKind::File);
    EXPECT_FALSE(std::get<action::BeginAttachment>(begin->action).byte_length);
  }
  // An empty object is also accepted as the content of a named scope, and the unknown "other" is
  // passed over inside the nested filter just as at the top level.
  const auto filter = decode(R"({"op":"list","query":"x","filter":{"scope":{"trash":{}},"sort":"title",)"
                             R"("tags":["a"],"pinned":null,"other":1}})");
  ASSERT_TRUE(filter);
  const LibraryFilter& f = std::get<action::List>(filter->action).filter;
  EXPECT_EQ(f.scope, LibraryScope::Trash);
  EXPECT_EQ(f.sort, LibrarySort::Title);
  EXPECT_EQ(f.tags, std::vector<std::string>{"a"});
  // The array form works for a nested record inside an object command: [false,true] fills before
  // and then value.
  const auto organize = decode(with_id(R"({"op":"organize","id":"ID","now_ms":1,)"
                                       R"("patch":{"pinned":[false,true],"trashed":null,"add_tags":["t"]}})"));
  ASSERT_TRUE(organize);
  const OrganizationPatch& patch = std::get<action::Organize>(organize->action).patch;
  EXPECT_EQ(patch.pinned, (DocumentFieldChange{false, true}));
  EXPECT_FALSE(patch.trashed);
  EXPECT_EQ(patch.add_tags, std::vector<std::string>{"t"});
}

TEST(DocumentCommandForms, RefusedForms) {
  // Most samples differ from a valid command in one respect. For example, 19 is one past the last
  // action position, 1.0 is no integer tag, "extra" is one element too many for get, and
  // 9223372036854775808 is one more than a signed 64-bit now_ms can hold. Null is refused for
  // "query" and "filter", which may only be left out.
  const char* refused[] = {
      R"("get")",
      R"([])",
      R"({"id":"ID"})",
      R"({"op":"get","op":"get","id":"ID"})",
      R"({"op":"get"})",
      R"({"op":"get","id":"ID","id":"ID"})",
      R"({"op":"Get","id":"ID"})",
      R"({"op":19,"id":"ID"})",
      R"({"op":-1,"id":"ID"})",
      R"({"op":1.0,"id":"ID"})",
      R"({"op":null,"id":"ID"})",
      R"({"op":"get","id":"not-a-uuid"})",
      R"({"op":"get","id":null})",
      R"(["get","ID","extra"])",
      R"(["move_block","ID",5])",
      R"({"op":"remove_block","block_id":"ID","expected_version":1,"removed":1,"now_ms":1})",
      R"({"op":"remove_block","block_id":"ID","expected_version":-1,"removed":true,"now_ms":1})",
      R"({"op":"remove_block","block_id":"ID","expected_version":1.5,"removed":true,"now_ms":1})",
      R"({"op":"begin_attachment","id":"ID","file_name":"a","media_type":"b","kind":"File"})",
      R"({"op":"begin_attachment","id":"ID","file_name":"a","media_type":"b","kind":{"file":1}})",
      R"({"op":"begin_attachment","id":"ID","file_name":"a","media_type":"b","kind":"file","byte_length":-1})",
      R"({"op":"list","query":null})",
      R"({"op":"list","filter":null})",
      R"({"op":"list","filter":{"scope":"Library"}})",
      R"({"op":"list","filter":{"sort":"updated","sort":"title"}})",
      R"({"op":"organize","id":"ID","now_ms":1,"patch":{"pinned":[true]}})",
      R"({"op":"organize","id":"ID","now_ms":1,"patch":{"pinned":{"before":0,"value":1}}})",
      R"({"op":"organize","id":"ID","now_ms":1,"patch":{"pinned":{"value":true}}})",
      R"({"op":"organize","id":"ID","now_ms":1,"patch":null})",
      R"({"op":"create","title":"T","now_ms":9223372036854775808})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode(with_id(text)));
  }
}

TEST(ChangeRecords, ReadByTheirOwnRules) {
  EXPECT_EQ(*decode_document_field_change(parsed("[true,false]")), (DocumentFieldChange{true, false}));
  EXPECT_EQ(*decode_document_field_change(parsed(R"({"value":true,"before":false,"x":1})")),
            (DocumentFieldChange{false, true}));
  // In turn: too short, too long, "before" missing, numbers in place of booleans, and no record at
  // all.
  for (const char* text : {"[true]", "[false,true,true]", R"({"value":true})", R"({"before":0,"value":1})", "null"}) {
    EXPECT_FALSE(decode_document_field_change(parsed(text))) << text;
  }

  const std::string id = kId;
  for (const std::string& text : {R"({"document_id":")" + id + R"("})",
                                   R"({"document_id":")" + id + R"(","before":null,"title":"x"})",
                                   R"([")" + id + R"(",null])"}) {
    const auto change = decode_membership_change(parsed(text));
    ASSERT_TRUE(change) << text;
    EXPECT_FALSE(change->before);
  }
  // The one-element array fails although an object without "before" was read above, since the
  // array form demands both places. The other sample gives document_id twice.
  for (const std::string& text : {R"([")" + id + R"("])", R"({"document_id":")" + id + R"(","document_id":")" + id +
                                                            R"("})"}) {
    EXPECT_FALSE(decode_membership_change(parsed(text))) << text;
  }

  const auto output = decode_output_field_change(parsed(R"({"before":1.5,"value":[1,2]})"));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->value, parsed("[1,2]"));
  // A null "before" counts as given, unlike the missing one in the next check.
  EXPECT_TRUE(decode_output_field_change(parsed(R"({"before":null,"value":"text"})")));
  EXPECT_FALSE(decode_output_field_change(parsed(R"({"value":"text"})")));
}

}  // namespace
}  // namespace zelvan::documents
