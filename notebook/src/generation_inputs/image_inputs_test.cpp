/*
 * Checks how the pictures and PDF pages of a document become image chunks, sources and omissions
 * of a vision request. The tests store attachments through the fixture, some with records altered
 * before storing, then build a whole request and read its JSON back through small helpers.
 * Pictures that cannot be used appear as omissions in a successful request, while records that
 * contradict the stored bytes, page counts without ground and a recording that starts midway fail
 * the call. The table-driven tests tear the fixture down and set it up again for each case, so no
 * case sees another's rows.
 */
#include "generation_inputs/image_inputs.h"

#include <gtest/gtest.h>

#include <functional>

#include "generation_inputs/document_inputs.h"
#include "generation_inputs/image_source.h"
#include "generation_inputs/testing/document_fixture.h"
#include "generation_inputs/testing/png_header.h"
#include "images/testing/image_files.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::generation_inputs {
namespace {

using test_support::code_of;
using core::domain::format_uuid;
using core::json::Value;
using documents::AttachmentKind;
using test_support::ImageBytes;

// A PNG header followed by filler up to `size` bytes: header readers stop
// long before the filler.
ImageBytes png_of_size(std::size_t size) {
  // The 4 by 4 header is within the pixel limits, so the byte count alone decides whether the
  // picture is kept. `size` must not be below the header's length, or resize would cut the header
  // short.
  ImageBytes bytes = test_support::png_header_file(4, 4);
  bytes.resize(size, 0);
  return bytes;
}

class ImageInputsTest : public test_support::DocumentFixture {
 protected:
  // `chunk_bytes` sets where the stored file is cut: a small value makes a header straddle chunks,
  // and the default of 1 MiB puts a picture of 8 MiB into 8 chunks.
  test_support::StoredAttachment add_picture(const ImageBytes& bytes, std::string media_type,
                                             std::size_t chunk_bytes = 1 << 20) {
    return add_attachment(bytes, chunk_bytes, "picture", std::move(media_type), AttachmentKind::Image);
  }
  static VisionOptions pdf_vision() {
    VisionOptions options;
    options.pdf_vision = true;
    return options;
  }
  JsonResult vision(const VisionOptions& options = VisionOptions()) {
    return build_vision_inputs(*store_, document_, std::nullopt, options);
  }
  // Collects the image sources in chunk order. A chunk without an "images" member is passed over;
  // one that has it must hold no text segments, as pictures and text do not share a chunk. Each
  // entry must parse back as an image source, since value() is taken without a check.
  static std::vector<ImageSource> images(const Value& request) {
    std::vector<ImageSource> out;
    for (const Value& chunk : request.find("chunks")->as_array()) {
      const Value* list = chunk.find("images");
      if (list == nullptr) continue;
      EXPECT_TRUE(chunk.find("segments")->as_array().empty());
      for (const Value& image : list->as_array()) out.push_back(read_image_source(image).value());
    }
    return out;
  }
  // The reasons keep the request's order, which lets a test tie each one to the block that caused
  // it.
  static std::vector<std::string> reasons(const Value& request) {
    std::vector<std::string> out;
    for (const Value& omission : request.find("omissions")->as_array()) {
      out.push_back(omission.find("reason")->as_string());
    }
    return out;
  }
};

TEST_F(ImageInputsTest, PicturesWithinTheLimitsBecomeImageChunks) {
  // One side is at its limit and the total just fits: 8192 * 1953 is 15,998,976 pixels, and one
  // more row would make 16,007,168.
  const ImageBytes largest = test_support::png_header_file(8192, 1953);
  // In a PNG the signature, the first chunk's length and type, and the width fill 20 bytes, so
  // chunks of 20 bytes put the height into the second stored chunk and the header read has to
  // cross over.
  const auto kept = add_picture(largest, "image/png", 20);
  const auto jpeg = add_picture(test_support::jpeg_file(10, 7), "image/jpeg", 100);
  // Only the side limit refuses this one: 8193 is one too wide, though the picture has just 8,193
  // pixels.
  add_picture(test_support::png_header_file(8193, 1), "image/png");
  // Both sides are allowed here, but 4001 * 4000 is 16,004,000 pixels.
  add_picture(test_support::png_header_file(4001, 4000), "image/png");
  // The declared type is a supported one, so this fails where the signature is compared with it
  // and gets the reason for an invalid format, not an unsupported one.
  add_picture(test_support::png_file(3, 3), "image/jpeg");
  // Media types are matched exactly, so the upper-case spelling counts as unsupported although the
  // bytes are a good PNG.
  add_picture(test_support::png_file(3, 3), "IMAGE/PNG");
  add_picture(test_support::webp_file(3, 3), "image/webp");
  const auto at_limit = add_picture(png_of_size(kMaxPictureBytes), "image/png");
  add_picture(png_of_size(kMaxPictureBytes + 1), "image/png");
  // Built by hand because add_picture stores at once, and the record has to be marked incomplete
  // before it is stored.
  auto unfinished = test_support::finished_attachment(largest, 64, "picture", "image/png", AttachmentKind::Image);
  unfinished.record.complete = false;
  store_document_attachment(unfinished);

  auto request = vision();
  ASSERT_TRUE(request) << code_of(request);
  // Seven omissions in block order; the pictures that were kept leave no entry between them.
  EXPECT_EQ(reasons(*request),
            (std::vector<std::string>{"image_dimensions_or_format_invalid", "image_dimensions_or_format_invalid",
                                      "image_dimensions_or_format_invalid", "image_format_unsupported",
                                      "image_format_unsupported", "image_too_large", "attachment_incomplete"}));
  const std::vector<ImageSource> sources = images(*request);
  ASSERT_EQ(sources.size(), 3u);
  const ImageSource& first = sources[0];
  EXPECT_EQ(first.asset_id, kept.record.id);
  EXPECT_EQ(first.block_id, kept.block.id);
  EXPECT_EQ(first.document_id, document_);
  EXPECT_EQ(first.sha256, core::text::sha256_hex(largest));
  EXPECT_EQ(first.bytes, largest.size());
  EXPECT_EQ(first.width, 8192u);
  EXPECT_EQ(first.height, 1953u);
  EXPECT_FALSE(first.page);
  // The id is the same on every device: made from what the image is.
  const Value id_input(core::json::Array{Value("vision-v1"), Value(format_uuid(document_)),
                                         Value(format_uuid(kept.block.id)), Value(std::uint64_t{1}),
                                         Value(format_uuid(kept.record.id)), Value(first.sha256)});
  // Recomputing the id pins both the values that go into it and their order. A change to either
  // would give the same picture a new id.
  EXPECT_EQ(first.source_id, *core::domain::derive_content_id(id_input));
  EXPECT_EQ(sources[1].asset_id, jpeg.record.id);
  EXPECT_EQ(sources[1].mime_type, "image/jpeg");
  EXPECT_EQ(sources[2].asset_id, at_limit.record.id);

  // The entry under "sources" is the same descriptor the chunk carries, plus its kind. Both are
  // written with sorted members so that the order of insertion cannot make them differ.
  Value descriptor = image_source_to_value(first);
  descriptor.set("kind", "image");
  EXPECT_EQ(*core::json::write(*request->find("sources")->find(format_uuid(first.source_id)),
                               core::json::MemberOrder::Sorted),
            *core::json::write(descriptor, core::json::MemberOrder::Sorted));

  // Models that take large pictures keep the one past 8 MiB too.
  VisionOptions large_images;
  large_images.large_images = true;
  auto large = vision(large_images);
  ASSERT_TRUE(large) << code_of(large);
  // The fourth picture is the one of 8,388,609 bytes. The other omissions stay, because the option
  // raises the byte limit and leaves the limits on sides, pixels and formats as they are.
  EXPECT_EQ(images(*large).size(), 4u);
}

// Unlike an unusable picture, a record at odds with its chunks or its block is not turned into an
// omission: the whole vision call fails.
TEST_F(ImageInputsTest, PictureRecordsThatContradictTheStoreFailTheCall) {
  struct Case {
    const char* name;
    std::function<void(test_support::StoredAttachment&)> damage;
  };
  const ImageBytes png = test_support::png_file(5, 5);
  const Case cases[] = {
      {"1,025 chunks",
       [&](test_support::StoredAttachment& a) {
         // One chunk more than kMaxPictureChunks. Length and count agree with the stored chunks,
         // so the number of chunks is the only thing wrong.
         a.chunks.assign(1025, ImageBytes(1, 0));
         a.record.byte_length = a.record.received_bytes = 1025;
         a.record.chunks = 1025;
       }},
      {"an empty chunk",
       [&](test_support::StoredAttachment& a) {
         // The total length is unchanged and the count is corrected to match, so neither sum gives
         // the empty chunk away; it has to be refused for itself.
         a.chunks.insert(a.chunks.begin() + 1, ImageBytes{});
         a.record.chunks = a.chunks.size();
       }},
      {"chunks past the length",
       [&](test_support::StoredAttachment& a) {
         // The chunks add up to one byte more than the record claims.
         a.record.byte_length = a.record.received_bytes = png.size() - 1;
       }},
      {"attachment of another block", [&](test_support::StoredAttachment& a) { a.record.block_id = a.record.id; }},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    add_text("words");
    auto stored = test_support::finished_attachment(png, 16, "picture", "image/png", AttachmentKind::Image);
    // The damage goes in before storing, so the store holds the contradiction from the start.
    c.damage(stored);
    store_document_attachment(stored);
    EXPECT_EQ(code_of(vision()), "authentication_failed") << c.name;
    // The text form reads the picture's extracted text only.
    EXPECT_EQ(code_of(build_inputs(*store_, document_, std::nullopt)),
              c.name == std::string("attachment of another block") ? "authentication_failed" : "ok")
        << c.name;
  }
}

TEST_F(ImageInputsTest, PdfPagesFromAManifestOrACompleteExtraction) {
  // Filler, not a real PDF: the page count cannot come from the bytes and has to come from a
  // manifest or an extraction.
  const ImageBytes pdf(3000, 'p');
  const std::string sha256 = core::text::sha256_hex(pdf);
  // With a generic media type, the file name is what marks this attachment as a PDF, here in upper
  // case.
  const auto report = add_attachment(pdf, 1000, "REPORT.PDF", "application/octet-stream");
  add_extraction(report.record, {"text of page one"}, 5, true);  // ignored: pages go as images

  VisionOptions options = pdf_vision();
  options.pdf_manifests[report.record.id] = {sha256, 3};
  auto request = vision(options);
  ASSERT_TRUE(request) << code_of(request);
  const std::vector<ImageSource> pages = images(*request);
  // Three pages as in the manifest, not the 5 that the stored extraction reports.
  ASSERT_EQ(pages.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].page, i + 1);
    // A page source has no pixel size, and its byte count is that of the whole PDF.
    EXPECT_EQ(pages[i].width + pages[i].height, 0u);
    EXPECT_EQ(pages[i].bytes, pdf.size());
    EXPECT_EQ(pages[i].mime_type, "application/octet-stream");
    const Value id_input(core::json::Array{Value("pdf-vision-v1"), Value(format_uuid(document_)),
                                           Value(format_uuid(report.block.id)), Value(std::uint64_t{1}),
                                           Value(format_uuid(report.record.id)), Value(sha256),
                                           Value(std::uint64_t{i + 1})});
    // The page number is part of the id input, which keeps the pages of one file apart.
    EXPECT_EQ(pages[i].source_id, *core::domain::derive_content_id(id_input));
    const Value& source = *request->find("sources")->find(format_uuid(pages[i].source_id));
    EXPECT_EQ(source.find("kind")->as_string(), "file");
    EXPECT_EQ(source.find("extraction_method")->as_string(), "pdf_vision");
  }
  EXPECT_TRUE(request->find("omissions")->as_array().empty());

  // PDF vision off: the extracted text instead, no page image.
  options.pdf_vision = false;
  // The manifest is still in the options, so this shows that the switch decides and not the
  // presence of a manifest.
  auto text = vision(options);
  ASSERT_TRUE(text) << code_of(text);
  EXPECT_TRUE(images(*text).empty());
  EXPECT_EQ(text->find("sources")->as_object().size(), 1u);

  // Without a manifest: a complete extraction holding every page.
  TearDown();
  SetUp();
  const auto scanned = add_attachment(pdf, 1000, "scan.pdf", "application/pdf");
  // Two texts stored for a count of two, marked complete and carrying the file's digest: enough to
  // stand in for a manifest.
  add_extraction(scanned.record, {"a", "b"}, 2, true, false, sha256);
  auto from_text = vision(pdf_vision());
  ASSERT_TRUE(from_text) << code_of(from_text);
  EXPECT_EQ(images(*from_text).size(), 2u);
}

// A manifest that disagrees with the stored bytes is an authentication failure; a missing or
// useless page count is invalid evidence.
TEST_F(ImageInputsTest, PdfPagesWithoutGroundOrAgreementFail) {
  const ImageBytes pdf(3000, 'p');
  const std::string sha256 = core::text::sha256_hex(pdf);
  struct Case {
    const char* name;
    std::optional<generation_jobs::PdfVisionManifest> manifest;
    std::optional<std::pair<std::uint32_t, bool>> extraction;  // pages stored of 3, complete
    std::string code;
  };
  const Case cases[] = {
      {"wrong digest", generation_jobs::PdfVisionManifest{std::string(64, 'f'), 3}, std::nullopt,
       "authentication_failed"},
      {"no manifest and no extraction", std::nullopt, std::nullopt, "invalid_evidence"},
      {"extraction stopped early", std::nullopt, std::pair{2u, false}, "invalid_evidence"},
      {"manifest of no pages", generation_jobs::PdfVisionManifest{sha256, 0}, std::nullopt, "invalid_evidence"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    const auto stored = add_attachment(pdf, 1000, "scan.pdf", "application/pdf");
    if (c.extraction) {
      add_extraction(stored.record, std::vector<std::string>(c.extraction->first, "text"), 3, c.extraction->second,
                     false, sha256);
    }
    VisionOptions options = pdf_vision();
    if (c.manifest) options.pdf_manifests[stored.record.id] = *c.manifest;
    // Taken after the attachment and extraction are stored, so the later comparison shows that the
    // failed call itself wrote nothing.
    const std::string before = stored_rows();
    EXPECT_EQ(code_of(vision(options)), c.code) << c.name;
    EXPECT_EQ(stored_rows(), before) << c.name;
  }
}

TEST_F(ImageInputsTest, HugeManifestStopsAtTheObjectLimit) {
  // A page count no request can hold: the request is measured as pages are
  // added, so this ends after the pages that fit instead of building
  // billions of records.
  NotebookConfig small;
  // Lowering the object limit to the size of one chunk makes the request overflow after few pages
  // and keeps the test quick.
  small.max_object_bytes = small.max_chunk_bytes;
  fresh_notebook(small);
  const ImageBytes pdf(100, 'p');
  const auto stored = add_attachment(pdf, 100, "big.pdf", "application/pdf");
  VisionOptions options = pdf_vision();
  // The largest 32-bit count, so a loop over pages has to end by the size check and not by
  // reaching the last page.
  options.pdf_manifests[stored.record.id] = {core::text::sha256_hex(pdf), 4'294'967'295u};
  const std::string before = stored_rows();
  EXPECT_EQ(code_of(vision(options)), "object_too_large");
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(ImageInputsTest, RecordingMidwayStopsTheImages) {
  add_picture(test_support::png_file(3, 3), "image/png", 10);
  // Each round lets the recording begin one gate check later than the round before, so the stop is
  // tried at successive points of the build. The 10-byte chunks spread the picture over several
  // reads.
  for (int check = 1; check < 12; ++check) {
    capture_priority::testing::flip_at_check(static_cast<std::uint64_t>(check), true);
    const auto request = vision();
    // The hook and the recording state are both reset before the result is judged, so leaving the
    // loop or starting the next round begins with an open gate.
    capture_priority::testing::clear();
    capture_priority::set(false);
    if (request) break;  // every check passed before the flip was reached
    EXPECT_EQ(code_of(request), "capture_priority") << check;
  }
}

}  // namespace
}  // namespace zelvan::generation_inputs
