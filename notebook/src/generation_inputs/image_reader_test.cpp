/*
 * Checks the JSON form of ImageSource, reads and seeks over an attachment stored in chunks, and
 * the probe that finds a picture's size through that reader. The fixture opens a notebook in a
 * temporary folder, stores an attachment with chosen chunk sizes and passes the resulting end
 * offsets to a ChunkedImageReader. Failures have two channels: the caller gets a short error or an
 * empty probe result, while recorded_error() keeps the engine's reason. Some tests switch capture
 * priority on midway to make a later chunk fail.
 */
#include "generation_inputs/image_reader.h"

#include <gtest/gtest.h>

#include <numeric>

#include "documents/testing/attachment_rows.h"
#include "generation_inputs/image_source.h"
#include "generation_inputs/testing/png_header.h"
#include "images/testing/image_files.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::generation_inputs {
namespace {

using core::json::Value;
using test_support::ImageBytes;

// ---- ImageSource ------------------------------------------------------------

ImageSource sample_source() {
  ImageSource source;
  source.source_id = *core::domain::parse_uuid("00000000-0000-8000-8000-000000000001");
  source.document_id = *core::domain::parse_uuid("00000000-0000-4000-8000-000000000002");
  source.asset_id = *core::domain::parse_uuid("00000000-0000-4000-8000-000000000003");
  source.block_id = *core::domain::parse_uuid("00000000-0000-4000-8000-000000000004");
  source.block_version = 3;
  source.sha256 = std::string(64, 'a');
  source.mime_type = "image/png";
  source.bytes = 600;
  source.width = 20;
  source.height = 10;
  return source;
}

TEST(ImageSourceTest, WritesDeclaredOrderAndReadsBackWithOrWithoutPage) {
  ImageSource source = sample_source();
  const Value written = image_source_to_value(source);
  // Comparing the whole text, not single fields, pins the key order too; the array form depends on
  // that same order.
  EXPECT_EQ(*core::json::write(written),
            R"({"source_id":"00000000-0000-8000-8000-000000000001","document_id":"00000000-0000-4000-8000-000000000002",)"
            R"("asset_id":"00000000-0000-4000-8000-000000000003","block_id":"00000000-0000-4000-8000-000000000004",)"
            R"("block_version":3,"sha256":")" + std::string(64, 'a') +
                R"(","mime_type":"image/png","bytes":600,"width":20,"height":10})");
  EXPECT_EQ(read_image_source(written).value(), source);
  source.page = 7;
  EXPECT_EQ(read_image_source(image_source_to_value(source)).value(), source);

  // The array form: ten values, or eleven with the page.
  Value array = Value::array();
  // The object's members come out in declared order, so pushing just their values gives the array
  // form, here eleven long with page 7 last.
  const Value with_page = image_source_to_value(source);
  for (const auto& member : with_page.as_object()) array.push(member.value);
  EXPECT_EQ(read_image_source(array).value(), source);
  array.as_array().pop_back();
  source.page.reset();
  EXPECT_EQ(read_image_source(array).value(), source);
}

TEST(ImageSourceTest, RefusesMalformedRecords) {
  const std::string base = *core::json::write(image_source_to_value(sample_source()));
  // Swaps the first occurrence of a fragment in a valid record. The fragment has to occur there:
  // find would otherwise give npos, and std::string::replace throws std::out_of_range for it.
  const auto with = [&](const std::string& replace, const std::string& by) {
    std::string text = base;
    text.replace(text.find(replace), replace.size(), by);
    return text;
  };
  const std::string cases[] = {
      with(R"("height":10})", R"("height":10,"label":"x"})"),       // unknown key
      with(R"("height":10})", R"("height":10,"height":10})"),       // repeated key
      with(R"("width":20,)", ""),                                     // missing key
      with(R"("bytes":600)", R"("bytes":-1)"),                        // negative
      with(R"("bytes":600)", R"("bytes":1.5)"),                       // fraction
      with(R"("height":10})", R"("height":10,"page":4294967296})"),  // past 32 bits
      with(R"("block_id":"00000000-0000-4000-8000-000000000004")", R"("block_id":"block")"),
  };
  for (const std::string& text : cases) {
    // The parse result is dereferenced unchecked, so each text above must stay valid JSON; the
    // refusal being tested is the record's, not the parser's.
    EXPECT_FALSE(read_image_source(*core::json::parse(text))) << text;
  }
  Value short_array = Value::array();
  for (int i = 0; i < 9; ++i) short_array.push(Value(std::uint64_t{1}));
  EXPECT_FALSE(read_image_source(short_array));
  // Ten real values plus two: the eleventh, 1, could pass as a page, but the twelfth has no field
  // to go to.
  Value long_array = Value::array();
  const Value sample = image_source_to_value(sample_source());
  for (const auto& member : sample.as_object()) long_array.push(member.value);
  long_array.push(Value(std::uint64_t{1}));
  long_array.push(Value(std::uint64_t{2}));
  EXPECT_FALSE(read_image_source(long_array));
  // "page" null reads as none.
  EXPECT_FALSE(read_image_source(*core::json::parse(with(R"("height":10})", R"("height":10,"page":null})")))
                   .value()
                   .page);
}

// ---- The chunked reader -----------------------------------------------------

class ImageReaderTest : public ::testing::Test {
 protected:
  // Capture priority is set through free functions and not held by the fixture, so a test that
  // ends with it on would disturb the next one.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // Stores `bytes` in chunks of the given sizes and answers the ends list.
  std::vector<std::uint64_t> store_chunks(const ImageBytes& bytes, const std::vector<std::size_t>& sizes,
                                          const std::string& media_type = "image/png") {
    stored_ = test_support::finished_attachment(bytes, bytes.size(), "picture", media_type,
                                                documents::AttachmentKind::Image);
    stored_.chunks.clear();
    // Ends start with 0 and gain the running total after each chunk: sizes {5, 3, 7} give {0, 5,
    // 8, 15}. Chunk i thus covers the bytes from ends[i] up to, not including, ends[i + 1].
    std::vector<std::uint64_t> ends = {0};
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
      stored_.chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
      ends.push_back(at);
    }
    stored_.record.chunks = stored_.chunks.size();
    test_support::store_attachment(*store_, stored_);
    return ends;
  }
  // Reads the attachment stored last. In reader(store_chunks(...)) the argument is evaluated
  // before this body runs, so stored_.record.id already names the new attachment.
  ChunkedImageReader reader(std::vector<std::uint64_t> ends) {
    return ChunkedImageReader(*store_, stored_.record.id, std::move(ends), gate_);
  }

  // Declared before store_, which opens inside it; members are destroyed in reverse, so the
  // notebook closes before its folder goes.
  test_support::TempFolder folder_{"image-reader"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  test_support::StoredAttachment stored_;
  CaptureGate gate_ = CaptureGate::begin(true).value();
};

// Byte i holds i modulo 256, so in these short inputs the first byte of a read tells the offset it
// came from.
ImageBytes counting_bytes(std::size_t size) {
  ImageBytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST_F(ImageReaderTest, ReadsStopAtChunkEndsAndSeeksStayInRange) {
  const ImageBytes bytes = counting_bytes(15);
  ChunkedImageReader image = reader(store_chunks(bytes, {5, 3, 7}));
  std::array<std::uint8_t, 16> buffer{};

  // Offset 3 lies in chunk 0 (bytes 0 to 4), so a 16-byte buffer still gets just bytes 3 and 4;
  // the next read starts at 5.
  ASSERT_TRUE(seek_image_cursor(image, 3));
  EXPECT_EQ(read_image_chunk(image, buffer).value(), 2u);  // only the rest of chunk 0
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(read_image_chunk(image, buffer).value(), 3u);  // chunk 1 whole
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::Current, -1).value(), 7u);
  EXPECT_EQ(read_image_chunk(image, std::span(buffer).first(1)).value(), 1u);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(read_image_chunk(image, std::span(buffer).first(0)).value(), 0u);

  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::End, 0).value(), 15u);
  EXPECT_EQ(read_image_chunk(image, buffer).value(), 0u);
  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::End, 4).value(), 19u);  // past the end is allowed
  EXPECT_EQ(read_image_chunk(image, buffer).value(), 0u);

  ASSERT_TRUE(seek_image_cursor(image, 0));
  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::Current, -1).error(), kInvalidSeek);
  // 15 plus INT64_MIN is far below zero. The sum near UINT64_MAX below would wrap instead, and
  // both count as an invalid seek.
  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::End, INT64_MIN).error(), kInvalidSeek);
  ASSERT_TRUE(seek_image_cursor(image, UINT64_MAX - 1));
  EXPECT_EQ(seek_image_cursor(image, SeekOrigin::Current, 2).error(), kInvalidSeek);
  EXPECT_EQ(image.position(), UINT64_MAX - 1);  // unchanged by a refused seek
  EXPECT_FALSE(image.recorded_error());
}

TEST_F(ImageReaderTest, RecordsWhyAReadFailed) {
  const ImageBytes bytes = counting_bytes(10);
  std::array<std::uint8_t, 16> buffer{};
  {
    // A chunk whose length is not the one the reader was built with.
    ChunkedImageReader image = reader(store_chunks(bytes, {4, 6}));
    // Same total of 10 bytes, but the first chunk is claimed to hold 5 while the stored one holds
    // 4. The difference shows when the chunk is read, not when the reader is built.
    auto ends = std::vector<std::uint64_t>{0, 5, 10};
    ChunkedImageReader changed = reader(ends);
    EXPECT_EQ(read_image_chunk(changed, buffer).error(), kChunkChanged);
    ASSERT_TRUE(changed.recorded_error());
    EXPECT_EQ(changed.recorded_error()->variant, EngineError::AuthenticationFailed);

    // Capture priority between two reads that need different chunks.
    EXPECT_EQ(read_image_chunk(image, buffer).value(), 4u);
    capture_priority::set(true);
    EXPECT_EQ(read_image_chunk(image, buffer).error(), kChunkUnavailable);
    ASSERT_TRUE(image.recorded_error());
    EXPECT_EQ(image.recorded_error()->variant, EngineError::CapturePriority);
    capture_priority::set(false);
  }
  {
    // A chunk the store does not have (under a gate begun after the flips).
    gate_ = CaptureGate::begin(true).value();
    auto ends = store_chunks(bytes, {10});
    // The list claims a second chunk of 2 bytes, 10 to 12, though one chunk is stored. Seeking to
    // 10 makes the read ask for it.
    ends.push_back(12);
    ChunkedImageReader image = reader(ends);
    ASSERT_TRUE(seek_image_cursor(image, 10));
    EXPECT_EQ(read_image_chunk(image, buffer).error(), kChunkUnavailable);
    ASSERT_TRUE(image.recorded_error());
    EXPECT_EQ(image.recorded_error()->variant, EngineError::Database);
  }
}

// ---- The probe ----------------------------------------------------------------

TEST_F(ImageReaderTest, ProbeAcceptsPicturesWithinTheLimitsOfTheirDeclaredType) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    std::string media_type;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  const ImageBytes png = test_support::png_file(3, 2);
  const ImageBytes jpeg = test_support::jpeg_file(10, 7);
  // 8192 x 1953 is 15,998,976 pixels and passes; 4001 x 4000 is 16,004,000 and does not, though
  // both sides are well under 8192. 8193 x 1 has few pixels and fails on its width alone. The
  // 20-byte PNG stops after the width field, before the height.
  const Case cases[] = {
      {"png", png, "image/png", std::pair{3u, 2u}},
      {"jpeg", jpeg, "image/jpeg", std::pair{10u, 7u}},
      {"largest pixel count", test_support::png_header_file(8192, 1953), "image/png", std::pair{8192u, 1953u}},
      {"one row more", test_support::png_header_file(8192, 1954), "image/png", std::nullopt},
      {"too wide", test_support::png_header_file(8193, 1), "image/png", std::nullopt},
      {"too many pixels", test_support::png_header_file(4001, 4000), "image/png", std::nullopt},
      {"zero width", test_support::png_header_file(0, 5), "image/png", std::nullopt},
      {"png declared jpeg", png, "image/jpeg", std::nullopt},
      {"jpeg declared png", jpeg, "image/png", std::nullopt},
      {"upper-case type", png, "IMAGE/PNG", std::nullopt},
      {"gif", test_support::gif_file(2, 2), "image/gif", std::nullopt},
      {"webp", test_support::webp_file(2, 2), "image/webp", std::nullopt},
      {"truncated header", ImageBytes(png.begin(), png.begin() + 20), "image/png", std::nullopt},
      {"signature only", ImageBytes(jpeg.begin(), jpeg.begin() + 8), "image/jpeg", std::nullopt},
  };
  for (const Case& c : cases) {
    // Small chunks, so that the header decoders read across chunk ends.
    std::vector<std::size_t> sizes;
    // A 20-byte input, for example, is cut into 7, 7 and 6. Even the 8-byte PNG signature then
    // spans two chunks.
    for (std::size_t left = c.bytes.size(); left > 0; left -= std::min<std::size_t>(left, 7)) {
      sizes.push_back(std::min<std::size_t>(left, 7));
    }
    ChunkedImageReader image = reader(store_chunks(c.bytes, sizes, c.media_type));
    EXPECT_EQ(probe_image(image, c.media_type), c.expected) << c.name;
    // A refused picture is not a failed read: both give no size, and the recorded error is what
    // tells them apart.
    EXPECT_FALSE(image.recorded_error()) << c.name;
  }
}

TEST_F(ImageReaderTest, ProbeFailureFromTheStoreIsRecorded) {
  const ImageBytes png = test_support::png_file(3, 2);
  // The first chunk holds just the PNG signature, so the size has to come from the second, where
  // the priority check now fails.
  ChunkedImageReader image = reader(store_chunks(png, {8, png.size() - 8}));
  capture_priority::testing::flip_at_check(2, true);  // before the second chunk
  EXPECT_EQ(probe_image(image, "image/png"), std::nullopt);
  ASSERT_TRUE(image.recorded_error());
  EXPECT_EQ(image.recorded_error()->variant, EngineError::CapturePriority);
}

}  // namespace
}  // namespace zelvan::generation_inputs
