// Attachment import through the engine's C interface: begin, append in
// sequence with exact repeats, finish into the reserved block, abort a few
// chunks a call; refused commands leave every row as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/testing/engine_calls.h"

namespace zelvan::documents {
namespace {

using core::json::Value;
using test_support::text_of;

// The cast is needed because std::string holds char while the encoder takes a span of uint8_t.
// Zero bytes survive, since the span takes its length from size() and not from a terminator.
std::string b64(const std::string& bytes) {
  return core::text::encode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The *_command helpers only build text, so one command can go to docs(), which expects an answer,
// or to docs_code(), which expects a refusal and yields its code. begin, append and get run their
// command at once and suit only steps that must succeed.
class AttachmentImportTest : public test_support::EngineCallsTest {
 protected:
  // length_member is spliced in as raw JSON with its own leading comma. Passing "" therefore
  // leaves "byte_length" out of the command altogether, which is how a test asks for an import of
  // unknown length; the default declares 10 bytes.
  Value begin(const std::string& document, const std::string& length_member = R"(,"byte_length":10)",
              const std::string& kind = "image") {
    return docs(R"({"op":"begin_attachment","id":")" + document +
                R"(","file_name":"photo.png","media_type":"image/png","kind":")" + kind + "\"" + length_member + "}");
  }
  std::string append_command(const std::string& asset, std::uint64_t sequence, const std::string& bytes) {
    return R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"data":")" + b64(bytes) + R"("})";
  }
  Value append(const std::string& asset, std::uint64_t sequence, const std::string& bytes) {
    return docs(append_command(asset, sequence, bytes));
  }
  // The default time of 500 comes back later as the document's updated_at_unix_ms, so a test that
  // passes another time can tell whether a second finish wrote anything.
  std::string finish_command(const std::string& asset, std::int64_t now = 500) {
    return R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":)" + std::to_string(now) + "}";
  }
  std::string abort_command(const std::string& asset) {
    return R"({"op":"abort_attachment","asset_id":")" + asset + R"("})";
  }
  Value get(const std::string& asset) { return docs(R"({"op":"get_attachment","asset_id":")" + asset + R"("})"); }
  // Dumps the four tables an import can touch, payloads in hex and rows in a fixed order, so two
  // dumps are equal exactly when the selected columns hold the same bytes. Comparing dumps before
  // and after a command also catches a record sealed anew with the same meaning, if its sealed
  // bytes differ.
  std::string rows() {
    return dump({sql::Sql("SELECT id||'|'||hex(payload) FROM attachments ORDER BY id"),
                 sql::Sql("SELECT asset_id||'|'||sequence||'|'||hex(payload) FROM attachment_chunks "
                          "ORDER BY asset_id,sequence"),
                 sql::Sql("SELECT id||'|'||version||'|'||hex(payload) FROM documents ORDER BY id"),
                 sql::Sql("SELECT id||'|'||position||'|'||hex(payload) FROM note_blocks ORDER BY id")});
  }
  // Dereferences the found member and its number without a check, so the key must exist and hold
  // an unsigned number. A test for an absent member calls find() itself and compares with nullptr.
  static std::uint64_t u64(const Value& record, const char* key) { return *record.find(key)->to_u64(); }
};

// Walks a declared length of 10 bytes through two chunks, "abcdef" (6) and "ghij" (4), trying each
// kind of refusal at the point where it first applies.
TEST_F(AttachmentImportTest, ChunksArriveInSequenceAndFinishIntoTheReservedBlock) {
  const std::string document = new_document();
  // With a text block already there, the attachment must come out as the second block, so the
  // position and the block count checked at the end show that finish appends.
  add_text(document, "before");
  const Value begun = begin(document);
  const std::string asset = begun.find("id")->as_string();
  // Answers list their members in byte order.
  EXPECT_EQ(text_of(begun), R"({"block_id":")" + begun.find("block_id")->as_string() +
                                R"(","byte_length":10,"chunks":0,"complete":false,"document_id":")" + document +
                                R"(","file_name":"photo.png","id":")" + asset +
                                R"(","kind":"image","media_type":"image/png","received_bytes":0})");

  const Value first = append(asset, 0, "abcdef");
  EXPECT_EQ(u64(first, "chunks"), 1u);
  EXPECT_EQ(u64(first, "received_bytes"), 6u);
  // A repeat with the same bytes answers the record and writes nothing.
  std::string before = rows();
  EXPECT_EQ(append(asset, 0, "abcdef"), first);
  EXPECT_EQ(rows(), before);
  // Sequence 0 is already stored, so this is compared as a repeat and refused for its last byte.
  // The next command skips sequence 1 and is refused for the gap: one chunk is stored, so only
  // sequence 1 can extend the import.
  EXPECT_EQ(docs_code(append_command(asset, 0, "abcdeX")), "conflict");
  EXPECT_EQ(docs_code(append_command(asset, 2, "gh")), "conflict");
  EXPECT_EQ(docs_code(finish_command(asset)), "conflict") << "four bytes still missing";
  EXPECT_EQ(*get(asset).find("local_available"), Value(false));
  EXPECT_EQ(rows(), before);

  // 6 + 4 reaches the declared 10 exactly. One more byte would make 11, and because sequence 2 is
  // the right next number and the import is not complete yet, the length check answers instead of
  // the sequence check.
  EXPECT_EQ(u64(append(asset, 1, "ghij"), "received_bytes"), 10u);
  EXPECT_EQ(docs_code(append_command(asset, 2, "k")), "object_too_large");

  const Value block = docs(finish_command(asset));
  // The block takes the id handed out at begin, so a caller can refer to it before the bytes have
  // arrived.
  EXPECT_EQ(block.find("id")->as_string(), begun.find("block_id")->as_string());
  EXPECT_EQ(text_of(*block.find("data")),
            R"({"asset_id":")" + asset + R"(","byte_length":10,"file_name":"photo.png","media_type":"image/png"})");
  EXPECT_EQ(block.find("kind")->as_string(), "image");
  EXPECT_EQ(*block.find("position"), Value(1024));
  const Value view = docs(R"({"op":"get","id":")" + document + R"("})");
  EXPECT_EQ(view.find("blocks")->as_array().size(), 2u);
  // Begin and append leave the document row alone. The version moves with the blocks: the text
  // block raised it once and finish once more, and finish also sets the time to its own now_ms.
  EXPECT_EQ(*view.find("document")->find("version"), Value(3));
  EXPECT_EQ(*view.find("document")->find("updated_at_unix_ms"), Value(500));

  // Finished: the block again, the stored chunks still repeatable, no growth.
  before = rows();
  // A finished attachment answers its stored block and ignores the new time 900, so a caller that
  // lost the first answer can ask again without raising the document's version.
  EXPECT_EQ(docs(finish_command(asset, 900)), block);
  EXPECT_EQ(u64(append(asset, 1, "ghij"), "chunks"), 2u);
  // The same command gave "object_too_large" before the finish. Now the complete flag is tested
  // ahead of the length, so the answer is "conflict".
  EXPECT_EQ(docs_code(append_command(asset, 2, "k")), "conflict");
  EXPECT_EQ(docs_code(abort_command(asset)), "conflict");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(*get(asset).find("local_available"), Value(true));
  EXPECT_EQ(docs(R"({"op":"read_attachment_chunk","asset_id":")" + asset + R"(","sequence":1})"),
            test_support::parse(R"({"data":")" + b64("ghij") + R"("})"));
}

// Without a declared length the record shows 0 together with "length_unknown", and finish replaces
// the 0 with what arrived: 40 + 1 = 41 bytes.
TEST_F(AttachmentImportTest, AnUnknownLengthBecomesTheReceivedLength) {
  const std::string asset = begin(new_document(), "", "file").find("id")->as_string();
  EXPECT_EQ(*get(asset).find("length_unknown"), Value(true));
  EXPECT_EQ(u64(get(asset), "byte_length"), 0u);
  append(asset, 0, std::string(40, 'x'));
  append(asset, 1, "y");
  EXPECT_EQ(*docs(finish_command(asset)).find("kind"), Value("file"));
  const Value finished = get(asset);
  EXPECT_EQ(u64(finished, "byte_length"), 41u);
  // Once the length is known the member is left out of the answer, not set to false.
  EXPECT_EQ(finished.find("length_unknown"), nullptr);
  EXPECT_EQ(*finished.find("complete"), Value(true));
}

// One chunk of 3 bytes out of 10 is stored first, so the dump compared after each refusal covers
// an import in progress.
TEST_F(AttachmentImportTest, RefusedCommandsChangeNoRow) {
  const std::string document = new_document();
  const std::string asset = begin(document).find("id")->as_string();
  append(asset, 0, "abc");
  // A well-formed id that no row has, so these commands pass the reading of the id and fail at the
  // lookup.
  const std::string unknown = "5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c";
  const std::string before = rows();
  struct Case {
    std::string command;
    const char* code;
  };
  // The expected codes also fix the order of the checks. Empty data for an unknown asset answers
  // "object_too_large", because the size is tested before the asset is loaded. For the known
  // asset, 1048577 bytes is one over the chunk limit, while 8 bytes fit the chunk but not the
  // attachment: 3 + 8 = 11 > 10. Data with a space inside or without its padding is refused as
  // malformed.
  const Case cases[] = {
      {append_command(asset, 1, ""), "object_too_large"},
      {append_command(unknown, 0, ""), "object_too_large"},
      {append_command(unknown, 0, "a"), "not_found"},
      // Two chunk limits of base64 and one character more, not even base64.
      {R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":1,"data":")" +
           std::string(2 * 1048576 + 1, '!') + R"("})",
       "object_too_large"},
      {R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":1,"data":"YWJj ZA"})", "invalid_config"},
      {R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":1,"data":"ZA"})", "invalid_config"},
      {R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":1,"data":"ZB=="})", "invalid_config"},
      {append_command(asset, 1, std::string(1048577, 'z')), "object_too_large"},
      {append_command(asset, 1, std::string(8, 'z')), "object_too_large"},
      {R"({"op":"begin_attachment","id":")" + unknown + R"(","file_name":"f","media_type":"m","kind":"file"})",
       "not_found"},
      {finish_command(unknown), "not_found"},
      {R"({"op":"begin_attachment","id":")" + document + R"(","file_name":"f","media_type":"m","kind":"File"})",
       "invalid_request"},
  };
  // The messages are cut to 160 characters because some of these commands run to more than a
  // million.
  for (const Case& c : cases) {
    EXPECT_EQ(docs_code(c.command), c.code) << c.command.substr(0, 160);
    EXPECT_EQ(rows(), before) << c.command.substr(0, 160);
  }
}

// Twenty chunks shrink to 12, then 4, then none, so the third call is the first to answer done.
// The fourth finds no attachment and answers done as well, which makes a repeated abort harmless
// to the caller.
TEST_F(AttachmentImportTest, AbortRemovesEightChunksACall) {
  const std::string asset = begin(new_document(), "").find("id")->as_string();
  for (std::uint64_t i = 0; i < 20; ++i) append(asset, i, "chunk " + std::to_string(i));
  EXPECT_EQ(docs(abort_command(asset)), test_support::parse(R"({"done":false})"));
  // Chunks go from the lowest sequence up, so 8 to 19 remain here. Chunk 19 is thus still stored
  // when its exact repeat is refused: the cancelled flag decides, not the missing data.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM attachment_chunks")), 12);
  // Once an abort has begun nothing is appended or finished, repeats included.
  EXPECT_EQ(docs_code(append_command(asset, 19, "chunk 19")), "conflict");
  EXPECT_EQ(docs_code(append_command(asset, 20, "more")), "conflict");
  EXPECT_EQ(docs_code(finish_command(asset)), "conflict");
  EXPECT_EQ(*get(asset).find("import_cancelled"), Value(true));
  EXPECT_EQ(docs(abort_command(asset)), test_support::parse(R"({"done":false})"));
  EXPECT_EQ(docs(abort_command(asset)), test_support::parse(R"({"done":true})"));
  EXPECT_EQ(docs(abort_command(asset)), test_support::parse(R"({"done":true})"));
  EXPECT_EQ(docs_code(R"({"op":"get_attachment","asset_id":")" + asset + R"("})"), "not_found");
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM attachments")), 0);
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM attachment_chunks")), 0);
}

// Edits the rows behind the engine's back to show that a sealed chunk opens only under the asset
// and the sequence it was sealed for.
TEST_F(AttachmentImportTest, AChunkOpensOnlyAtItsOwnPlace) {
  const std::string document = new_document();
  const std::string first = begin(document).find("id")->as_string();
  const std::string second = begin(document).find("id")->as_string();
  append(first, 0, "abc");
  append(second, 0, "xyz");
  // The payload stays untouched and only its sequence column changes from 0 to 5. The read finds a
  // row at 5, but the payload does not open there.
  alter(sql::Sql("UPDATE attachment_chunks SET sequence=5 WHERE asset_id=?1"), {first});
  EXPECT_EQ(docs_code(R"({"op":"read_attachment_chunk","asset_id":")" + first + R"(","sequence":5})"),
            "authentication_failed");
  // Copies the payload of the first asset over that of the second. Both were sealed at sequence 0,
  // so the asset id is the only thing that no longer matches.
  alter(sql::Sql("UPDATE attachment_chunks SET payload=(SELECT payload FROM attachment_chunks WHERE asset_id=?2) "
                 "WHERE asset_id=?1"),
        {second, first});
  EXPECT_EQ(docs_code(R"({"op":"read_attachment_chunk","asset_id":")" + second + R"(","sequence":0})"),
            "authentication_failed");
  // A repeat has to open the stored chunk to compare it, so the failure to open comes out here
  // instead of a "conflict", even though the sent bytes equal the original ones.
  EXPECT_EQ(docs_code(append_command(second, 0, "xyz")), "authentication_failed");
}

}  // namespace
}  // namespace zelvan::documents
