/*
 * Checks how texts are cut into pieces and how one page is picked from them, by feeding blocks to
 * the sink and reading back the JSON objects it keeps.
 */
#include "exports/chunked_text.h"

#include <gtest/gtest.h>

#include "json/testing/json_text.h"

namespace zelvan::exports {
namespace {

using core::json::testing::written;

std::string piece(const core::json::Value& chunk) { return chunk.find("text")->as_string(); }
std::uint64_t offset(const core::json::Value& chunk) { return chunk.find("text_offset")->as_integer().magnitude; }

TEST(TextChunks, CutsLongTextsIntoPiecesThatEndOnCharacters) {
  TextChunks chunks(0, 50);
  ASSERT_TRUE(chunks.write_block(ExportBlock{.kind = "text", .text = std::string(40000, 'a')}));
  // 40,000 bytes make pieces of 16,384, 16,384 and 7,232 bytes.
  ASSERT_EQ(chunks.chunks().size(), 3u);
  EXPECT_EQ(offset(chunks.chunks()[1]), 16384u);
  EXPECT_EQ(offset(chunks.chunks()[2]), 32768u);
  EXPECT_EQ(piece(chunks.chunks()[2]).size(), 40000u - 32768u);
  EXPECT_FALSE(chunks.chunks()[1].find("text_complete")->as_bool());
  EXPECT_TRUE(chunks.chunks()[2].find("text_complete")->as_bool());

  // The 16,384th byte falls inside "é": the piece ends before it.
  TextChunks split(0, 50);
  // The two bytes of "é" sit at offsets 16383 and 16384. A cut at 16384 would land on the second
  // one, so it moves back by one.
  ASSERT_TRUE(split.write_block(ExportBlock{.kind = "text", .text = std::string(16383, 'a') + "\xc3\xa9z"}));
  ASSERT_EQ(split.chunks().size(), 2u);
  EXPECT_EQ(piece(split.chunks()[0]).size(), 16383u);
  EXPECT_EQ(piece(split.chunks()[1]), "\xc3\xa9z");

  TextChunks empty(0, 50);
  ASSERT_TRUE(empty.write_block(ExportBlock{.kind = "task", .text = "", .status = core::tasks::TaskStatus::Done}));
  EXPECT_EQ(written(empty.chunks()[0]),
            R"({"kind":"task","text":"","status":"done","text_offset":0,"text_complete":true})");
}

TEST(TextChunks, PagesByPiecesAndStopsWhenFull) {
  // Passing over two pieces and keeping one leaves the third, which starts at 2 * 16384 = 32768.
  TextChunks page(2, 1);
  ASSERT_TRUE(page.write_block(ExportBlock{.kind = "text", .text = std::string(40000, 'b')}));
  ASSERT_EQ(page.chunks().size(), 1u);
  EXPECT_EQ(offset(page.chunks()[0]), 32768u);
  EXPECT_EQ(page.counter(), 3u);
  EXPECT_TRUE(page.is_full());
  // A full page takes further blocks without an error and without counting them, so 3 stays the
  // offset of the next page.
  ASSERT_TRUE(page.write_block(ExportBlock{.kind = "text", .text = "more"}));
  EXPECT_EQ(page.chunks().size(), 1u);
  EXPECT_EQ(page.counter(), 3u);
}

}  // namespace
}  // namespace zelvan::exports
