/*
 * Pins the exact text of the direct formats and what their readers accept. The expected strings
 * are written out in full, since ids, content hashes and signatures depend on each byte of them.
 * The refusal cases mark the border between members that may be missing or unknown and input that
 * has to fail.
 */
#include "direct/formats.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::direct {
namespace {

using core::json::Value;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RevisionFormat, WritesCompactTextWithFreeObjectsSorted) {
  RecordRevision revision;
  revision.author = std::string(64, 'a');
  revision.kind = "audio";
  // A quote, a control byte, a slash and a two-byte UTF-8 letter. The quote and the control byte
  // are escaped; the slash and the letter stay as they are.
  revision.key = {Value("n\"\x01/\xc3\xa9"), Value(4)};
  revision.parents = {std::string(64, 'b')};
  // Members are out of order on both levels, so the expected text shows that sorting reaches
  // objects inside arrays. The array elements themselves keep their places.
  Value object = *core::json::parse(R"({"b":1,"a":[{"d":1.5,"c":null}]})");
  revision.row = PlainRow{{object, Value(-5)}, std::string("AA==")};
  auto body = write_revision(revision);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"format":1,"author":")" + std::string(64, 'a') +
                       R"(","kind":"audio","key":["n\"\u0001/é",4],"parents":[")" + std::string(64, 'b') +
                       R"("],"row":{"columns":[{"a":[{"c":null,"d":1.5}],"b":1},-5],"payload":"AA=="}})");
  auto read = read_revision(*body);
  ASSERT_TRUE(read);
  // Compared as text, because the row read back has its members in sorted order while the original
  // has not.
  EXPECT_EQ(*row_text(read->row), *row_text(revision.row));
  EXPECT_EQ(read->key, revision.key);

  revision.row = std::nullopt;
  body = write_revision(revision);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->ends_with(R"(,"row":null})"));
  EXPECT_EQ(*content_hash(std::nullopt), sha256_hex(std::string_view("null")));
  EXPECT_EQ(deletion_hash(), sha256_hex(std::string_view("null")));
}

TEST(RevisionFormat, ReadsWhatOtherWritersMayLeaveOut) {
  // No "row": a deletion. No "payload": null. Spacing does not change the content hash.
  auto deletion = read_revision(R"({"format":1,"author":"a","kind":"notes","key":["n"],"parents":[]})");
  ASSERT_TRUE(deletion);
  EXPECT_FALSE(deletion->row);
  auto spaced = read_revision(R"({ "row" : { "columns" : [ "n" , 1 ] } , "format":1,"author":"a","kind":"notes",
                                 "key":["n"],"parents":[],"extra":true})");
  ASSERT_TRUE(spaced);
  ASSERT_TRUE(spaced->row);
  EXPECT_FALSE(spaced->row->payload);
  EXPECT_EQ(*content_hash(spaced->row), sha256_hex(std::string_view(R"({"columns":["n",1],"payload":null})")));

  // In turn: a float where an integer is due, 2^32, which is one above the largest u32, a member
  // given twice, a parent that is a number, no key, and an array in place of the object.
  const std::string_view refused[] = {
      R"({"format":1.0,"author":"a","kind":"notes","key":[],"parents":[]})",
      R"({"format":4294967296,"author":"a","kind":"notes","key":[],"parents":[]})",
      R"({"format":1,"format":1,"author":"a","kind":"notes","key":[],"parents":[]})",
      R"({"format":1,"author":"a","kind":"notes","key":[],"parents":[1]})",
      R"({"format":1,"author":"a","kind":"notes","parents":[]})",
      R"([1,"a","notes",[],[]])",
  };
  for (const std::string_view body : refused) {
    auto read = read_revision(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().variant, EngineError::Json);
  }
}

TEST(RevisionFormat, SignedRevisionsKeepExtraMembersOutOfTheReadButInTheId) {
  Signature signature{};
  signature.fill(0xff);
  auto stored = write_signed(R"({"a":"b"})", signature);
  ASSERT_TRUE(stored);
  // 64 bytes are 21 groups of three and one byte over. The groups give 84 slashes, and the last
  // 0xff gives "/w==".
  EXPECT_EQ(*stored, R"({"body":"{\"a\":\"b\"}","signature":")" + std::string(84, '/') + "/w==\"}");
  // "s" is no signature of 64 bytes, yet it reads: the reader takes the text as it is.
  const std::string extra = R"({"body":"x","signature":"s","note":1})";
  auto read = read_signed(bytes_of(extra));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "x");
  EXPECT_FALSE(read_signed(bytes_of(R"({"body":"x"})")));
}

// Members may come in any order, but an extra one or a negative sequence is refused. Writing
// restores the declared order.
TEST(RevisionFormat, ReceiptsRefuseUnknownMembers) {
  auto read = read_receipt(*core::json::parse(R"({"revision_id":"r","sequence":3})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (DirectReceipt{3, "r"}));
  EXPECT_FALSE(read_receipt(*core::json::parse(R"({"sequence":3,"revision_id":"r","x":0})")));
  EXPECT_FALSE(read_receipt(*core::json::parse(R"({"sequence":-3,"revision_id":"r"})")));
  EXPECT_EQ(*core::json::write(receipt_value(*read)), R"({"sequence":3,"revision_id":"r"})");
  // The struct lists its id first, while the JSON starts with the sequence.
  EXPECT_EQ(*core::json::write(revision_info_value(RevisionInfo{"i", 1, 2})), R"({"sequence":1,"id":"i","bytes":2})");
}

}  // namespace
}  // namespace zelvan::direct
