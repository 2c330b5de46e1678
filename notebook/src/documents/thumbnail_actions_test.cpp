// "attachment_thumbnail" through the engine's C interface: thumbnails of
// every supported format, the answers that ask the caller to wait, the cache
// that follows the attachment and stays bounded.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/testing/engine_calls.h"
#include "images/image_worker.h"
#include "images/testing/image_files.h"

namespace zelvan::documents {
namespace {

using core::json::Value;
using test_support::text_of;
using test_support::ImageBytes;

// The reading under which a thumbnail gets made: 4 GiB available against a low memory line of 256
// MiB. Tests that need a worse one change single members of it.
constexpr const char* kRoomy =
    R"({"total_memory_bytes":8589934592,"available_memory_bytes":4294967296,"low_memory_threshold_bytes":268435456,)"
    R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8})";

std::string b64(const std::uint8_t* data, std::size_t size) {
  return core::text::encode_base64(std::span<const std::uint8_t>(data, size));
}

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// Reads the size from the PNG header without decoding the pixels. libpng wants the rest of the
// struct zeroed and `version` set before the call, which returns 0 on failure.
PngSize png_size(const std::string& base64) {
  const auto bytes = core::text::decode_base64(base64);
  EXPECT_TRUE(bytes);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&png, bytes->data(), bytes->size()), 0);
  PngSize size{png.width, png.height};
  png_image_free(&png);
  return size;
}

class ThumbnailTest : public test_support::EngineCallsTest {
 protected:
  // The capture gate lives outside the fixture, so it is reset here too: a test that stops halfway
  // would otherwise leave it on for the next one.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EngineCallsTest::TearDown();
  }

  // An attachment imported in chunks of at most `chunk` bytes; finished
  // unless told otherwise.
  std::string import(const ImageBytes& bytes, const std::string& media_type, bool finish = true,
                     std::size_t chunk = 4096) {
    // The imports of one test share a document, made on first use, so its block list covers more
    // than one attachment.
    if (document_.empty()) document_ = new_document();
    const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document_ +
                                   R"(","file_name":"picture","media_type":")" + media_type +
                                   R"(","kind":"image","byte_length":)" + std::to_string(bytes.size()) + "}")
                                  .find("id")
                                  ->as_string();
    // Sequence numbers start at 0 and the last chunk takes the rest: 10000 bytes at 4096 go out as
    // 4096, 4096 and 1808. Each chunk is encoded to base64 by itself.
    for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += chunk, ++sequence) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"data":")" + b64(bytes.data() + at, n) + R"("})");
    }
    if (finish) docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":300})");
    return asset;
  }
  // `resources` is pasted in as a JSON object; an empty string leaves the member out of the
  // command altogether.
  std::string thumbnail_command(const std::string& asset, const std::string& resources = kRoomy) {
    std::string command = R"({"op":"attachment_thumbnail","asset_id":")" + asset + "\"";
    if (!resources.empty()) command += R"(,"resources":)" + resources;
    return command + "}";
  }
  Value thumbnail(const std::string& asset, const std::string& resources = kRoomy) {
    return docs(thumbnail_command(asset, resources));
  }
  std::string state_of(const std::string& asset, const std::string& resources = kRoomy) {
    const Value answer = thumbnail(asset, resources);
    // An answer without "state" is returned whole, so that the failed comparison shows what came
    // instead.
    return answer.find("state") != nullptr ? answer.find("state")->as_string() : text_of(answer);
  }
  // New rows get the highest rowid, so this lists the oldest first.
  std::string cache_rows() { return dump({sql::Sql("SELECT id FROM attachment_thumbnails ORDER BY rowid")}); }
  std::int64_t cache_count() { return count(sql::Sql("SELECT COUNT(*) FROM attachment_thumbnails")); }

  std::string document_;
};

TEST_F(ThumbnailTest, EveryFormatIsShownAndThenCached) {
  struct Case {
    const char* media_type;
    ImageBytes bytes;
    PngSize size;
  };
  // The longer side is brought down to 256 and the other follows in proportion: 600x300 gives
  // 256x128, and 300x600 gives 128x256. For 1000x10 the height works out at 2.56 and 3 is
  // expected. Pictures that already fit, such as 120x90, keep their size.
  const Case cases[] = {
      {"image/png", test_support::png_file(600, 300), {256, 128}},
      {"image/jpeg", test_support::jpeg_file(640, 480), {256, 192}},
      {"image/gif", test_support::gif_file(120, 90), {120, 90}},
      {"image/webp", test_support::webp_file(300, 600), {128, 256}},
      {"image/tiff", test_support::tiff_file(64, 64), {64, 64}},
      {"image/x-tiff", test_support::tiff_file(512, 64), {256, 32}},
      {"image/bmp", test_support::bmp_file(50, 40), {50, 40}},
      {"image/x-ms-bmp", test_support::bmp_file(1000, 10), {256, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    const std::string asset = import(c.bytes, c.media_type);
    const Value made = thumbnail(asset);
    ASSERT_EQ(made.find("state")->as_string(), "ready") << text_of(made);
    EXPECT_EQ(*made.find("cached"), Value(false));
    EXPECT_EQ(*made.find("media_type"), Value("image/png"));
    const PngSize size = png_size(made.find("data")->as_string());
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
    // From the cache, even without a resource reading.
    const Value again = thumbnail(asset, "");
    EXPECT_EQ(*again.find("cached"), Value(true));
    // Equal data shows that the kept picture is handed out unchanged.
    EXPECT_EQ(*again.find("data"), *made.find("data"));
  }
}

TEST_F(ThumbnailTest, AnswersThatAskToWaitOrRefuse) {
  const ImageBytes png = test_support::png_file(20, 20);
  const std::string complete = import(png, "image/png");
  const std::string importing = import(png, "image/png", false);
  EXPECT_EQ(state_of(importing), "pending");
  // An unfinished import outranks the missing reading: the answer is "pending", not "deferred".
  EXPECT_EQ(state_of(importing, ""), "pending");

  struct Resources {
    const char* name;
    std::string json;
  };
  // A reading of eight processors and 8 GiB of memory, 4 GiB of it free.
  const auto reading = [](const std::string& changes) {
    Value r = test_support::parse(kRoomy);
    const Value patch = test_support::parse(changes);
    // Members of the patch replace those of kRoomy, so a case departs from a good reading only in
    // what it names.
    for (const auto& m : patch.as_object()) r.set(m.name, m.value);
    return text_of(r);
  };
  // The memory needed is the low memory line plus 512 MiB: 268435456 + 536870912 = 805306368, so
  // 805306367 has to wait. In the last case that sum does not fit in 64 bits; wrapped, it would be
  // 536870911 and the reading would look roomy. Its available memory is one below the total, so
  // the comparison of those two is not what defers it.
  const Resources waits[] = {
      {"none", ""},
      {"low memory flag", reading(R"({"low_memory":true})")},
      {"elevated heat", reading(R"({"thermal_pressure":"elevated"})")},
      {"critical heat", reading(R"({"thermal_pressure":"critical"})")},
      {"no processors", reading(R"({"processor_count":0})")},
      {"no memory", reading(R"({"total_memory_bytes":0})")},
      {"more available than total", reading(R"({"total_memory_bytes":1})")},
      {"under the line plus 512 MiB", reading(R"({"available_memory_bytes":805306367})")},
      {"line at the largest value",
       reading(R"({"total_memory_bytes":18446744073709551615,"available_memory_bytes":18446744073709551614,)"
               R"("low_memory_threshold_bytes":18446744073709551615})")},
  };
  for (const Resources& r : waits) EXPECT_EQ(state_of(complete, r.json), "deferred") << r.name;
  // Exactly at the needed amount is enough, and moderate heat does not hold the work back.
  EXPECT_EQ(state_of(complete, reading(R"({"available_memory_bytes":805306368,"thermal_pressure":"moderate"})")),
            "ready");

  // The declared type has to agree with the content, and its spelling counts: "IMAGE/PNG" is
  // refused for the same bytes that pass as "image/png".
  EXPECT_EQ(state_of(import(png, "image/jpeg")), "unsupported") << "a PNG declared as JPEG";
  EXPECT_EQ(state_of(import(png, "image/svg+xml")), "unsupported");
  EXPECT_EQ(state_of(import(png, "IMAGE/PNG")), "unsupported");
  EXPECT_EQ(state_of(import({'G', 'I', 'F', '8', '9', 'a', 1, 2}, "image/gif")), "unsupported") << "broken GIF";
  // 4001 x 4000 is 16004000 pixels, just over sixteen million. The larger chunks keep the number
  // of append calls down.
  EXPECT_EQ(state_of(import(test_support::png_file(4001, 4000), "image/png", true, 1 << 20)), "unsupported");
  // acTL is the chunk that marks a PNG as animated; the same picture without it is accepted above.
  EXPECT_EQ(state_of(import(test_support::with_png_chunk(png, "acTL", {0, 0, 0, 2, 0, 0, 0, 0}), "image/png")),
            "unsupported");

  // A chunk that went missing here waits for the bytes to come back.
  const std::string missing = import(test_support::png_file(200, 200), "image/png", true, 100);
  alter(sql::Sql("DELETE FROM attachment_chunks WHERE asset_id=?1 AND sequence=1"), {missing});
  EXPECT_EQ(state_of(missing), "pending");

  // Its block removed: the attachment is not shown anywhere.
  const Value block =
      docs(R"({"op":"get","id":")" + document_ + R"("})").find("blocks")->as_array().front();
  // The asset id is taken from the block itself, so the test does not depend on which import comes
  // first in the list.
  const std::string shown_by = block.find("data")->find("asset_id")->as_string();
  // The block has not been edited since its import, hence version 1.
  docs(R"({"op":"remove_block","block_id":")" + block.find("id")->as_string() +
       R"(","expected_version":1,"removed":true,"now_ms":400})");
  EXPECT_EQ(docs_code(thumbnail_command(shown_by)), "not_found");
  // A well-formed id that no import returned gets the same answer as the attachment whose block
  // was removed.
  EXPECT_EQ(docs_code(thumbnail_command("5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c")), "not_found");
}

TEST_F(ThumbnailTest, ImagesOverThirtyTwoMebibytesAreNotRead) {
  const std::string document = new_document();
  // No "byte_length" is declared here, so the size comes only from the chunks that follow.
  const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document +
                                 R"(","file_name":"huge.png","media_type":"image/png","kind":"image"})")
                                .find("id")
                                ->as_string();
  const std::vector<std::uint8_t> mebibyte(1 << 20, 0x42);
  const std::string data = b64(mebibyte.data(), mebibyte.size());
  // 33 chunks of 1 MiB make 34603008 bytes, one chunk more than the 33554432 of 32 MiB.
  for (int sequence = 0; sequence < 33; ++sequence) {
    docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"data":")" + data + R"("})");
  }
  docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":300})");
  EXPECT_EQ(state_of(asset), "unsupported");
}

TEST_F(ThumbnailTest, AChangedAttachmentOrChunkIsMadeAgain) {
  const ImageBytes png = test_support::png_file(300, 300);
  const std::string asset = import(png, "image/png");
  // Puts the row in the cache that the following steps expect to be kept or dropped.
  ASSERT_EQ(*thumbnail(asset).find("cached"), Value(false));
  // A repeated identical chunk writes nothing: still cached.
  docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":0,"data":")" +
       b64(png.data(), std::min<std::size_t>(4096, png.size())) + R"("})");
  EXPECT_EQ(*thumbnail(asset).find("cached"), Value(true));
  // The payload keeps its bytes, so comparing contents would find no change; the write alone has
  // to make the thumbnail stale. The call after it also caches a new one, which gives the next
  // update a fresh row to invalidate.
  alter(sql::Sql("UPDATE attachment_chunks SET payload=payload WHERE asset_id=?1 AND sequence=0"), {asset});
  EXPECT_EQ(*thumbnail(asset).find("cached"), Value(false));
  alter(sql::Sql("UPDATE attachments SET payload=payload WHERE id=?1"), {asset});
  EXPECT_EQ(*thumbnail(asset).find("cached"), Value(false));
  // A row sealed for another attachment does not open here and is replaced.
  const std::string other = import(test_support::png_file(30, 30), "image/png");
  // Caches a row for the second attachment, since the update below copies its payload.
  thumbnail(other);
  alter(sql::Sql("UPDATE attachment_thumbnails SET payload=(SELECT payload FROM attachment_thumbnails WHERE id=?2) "
                 "WHERE id=?1"),
        {asset, other});
  const Value remade = thumbnail(asset);
  EXPECT_EQ(*remade.find("cached"), Value(false));
  // The 300x300 picture shrinks to 256, while the other attachment's is 30 wide, so the width
  // tells whose picture came back.
  EXPECT_EQ(png_size(remade.find("data")->as_string()).width, 256u);
}

TEST_F(ThumbnailTest, TheCacheKeepsItsNewestRowsWithinBounds) {
  const std::string first = import(test_support::png_file(10, 10), "image/png");
  thumbnail(first, "");  // deferred, but the cache table is there now
  for (int i = 0; i < 128; ++i) {
    // One zero byte is enough as a payload, because only the number and the order of these rows
    // matter here.
    alter(sql::Sql("INSERT INTO attachment_thumbnails VALUES(?1,x'00')"), {"filler-" + std::to_string(i)});
  }
  // With 128 fillers in place this is row 129, so exactly one has to go.
  thumbnail(first);
  EXPECT_EQ(cache_count(), 128);
  const std::string rows = cache_rows();
  EXPECT_EQ(rows.find("filler-0\n"), std::string::npos) << "the oldest row goes";
  // The line break in the pattern keeps "filler-10" and the like from passing for "filler-1".
  EXPECT_NE(rows.find("filler-1\n"), std::string::npos);
  EXPECT_NE(rows.find(first), std::string::npos);

  // The byte bound: two rows of 16 MiB leave room for nothing more.
  alter(sql::Sql("DELETE FROM attachment_thumbnails"));
  // Two of these come to 33554432 bytes, the whole 32 MiB. However small the next thumbnail is, it
  // goes over, and dropping big-0 alone makes room again.
  alter(sql::Sql("INSERT INTO attachment_thumbnails VALUES('big-0',zeroblob(16777216))"));
  alter(sql::Sql("INSERT INTO attachment_thumbnails VALUES('big-1',zeroblob(16777216))"));
  const std::string second = import(test_support::png_file(12, 12), "image/png");
  thumbnail(second);
  // The rows come oldest first, one id to a line, and the dump closes the query with "--".
  EXPECT_EQ(cache_rows(), "big-1\n" + second + "\n--\n");
}

TEST_F(ThumbnailTest, RecordingStopsAThumbnailBeforeItIsCached) {
  // The gate is checked before each chunk, so the chunk size affects how many checks a run makes.
  // Smaller chunks would move the later checks out of reach of the loop below.
  const std::string asset = import(test_support::jpeg_file(2000, 1500), "image/jpeg", true, 1 << 20);
  thumbnail(asset, "");  // creates the cache table
  // The gate is checked at the start, before each chunk, while the worker
  // runs and before the commit: every one of them stops the work.
  for (int check = 1; check <= 6; ++check) {
    SCOPED_TRACE(check);
    // Turns the gate on at the given check, so each round stops the work at a later point. Were
    // there fewer than six checks, the command would succeed and the comparison below would fail
    // on an "ok: " text.
    capture_priority::testing::flip_at_check(static_cast<std::uint64_t>(check), true);
    EXPECT_EQ(docs_code(thumbnail_command(asset)), "capture_priority");
    // Both calls are needed before the next round: one removes the planned flip, the other turns
    // off the gate that the flip left on.
    capture_priority::testing::clear();
    capture_priority::set(false);
    // Holds for the latest stop as well: work broken off just before the commit leaves no row
    // behind.
    EXPECT_EQ(cache_count(), 0);
  }
  // With the gate off the same command goes through, and "cached" being false confirms that the
  // stopped rounds stored nothing.
  EXPECT_EQ(*thumbnail(asset).find("cached"), Value(false));
}

}  // namespace
}  // namespace zelvan::documents
