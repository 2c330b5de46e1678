// Image attachments collected for a PDF page: whose they are, what they
// hold, and the checks before any chunk is read.
#include "exports/attachment_image.h"

#include <gtest/gtest.h>

#include "documents/testing/attachment_rows.h"
#include "images/testing/image_files.h"
#include "json/parse.h"
#include "settings/settings_store.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::pdf_images {
namespace {

class AttachmentImageTest : public ::testing::Test {
 protected:
  test_support::StoredAttachment stored(const test_support::ImageBytes& bytes, const std::string& media_type) {
    return test_support::finished_attachment(bytes, 1000, "photo", media_type, documents::AttachmentKind::Image);
  }
  EngineResult<CollectedImage> collect(const test_support::StoredAttachment& a) {
    return collect_attachment_image(*store_, a.record.document_id, a.record.id, *CaptureGate::begin(false));
  }
  // A success becomes the value 255, so error() is not called on a result that holds no error.
  static EngineError::Variant error_of(const EngineResult<CollectedImage>& r) {
    return r ? EngineError::Variant(255) : r.error().variant;
  }

  // GoogleTest builds a new fixture object for each test, so the tests share neither folder nor
  // notebook. The folder is declared before the store, because the store opens its path and must
  // be destroyed first.
  test_support::TempFolder folder_{"attachment-image"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
};

TEST_F(AttachmentImageTest, APictureOfTheDocumentIsPacked) {
  const auto picture = stored(test_support::png_file(40, 30, 200), "image/png");
  test_support::store_attachment(*store_, picture);
  auto collected = collect(picture);
  ASSERT_TRUE(collected) << collected.error().detail;
  EXPECT_EQ(collected->file_name, "photo");
  EXPECT_EQ(collected->image.width, 40u);
  EXPECT_EQ(collected->image.height, 30u);
  EXPECT_TRUE(collected->image.alpha.has_value());
  // The block's id serves as a document id other than the attachment's own. Nothing else differs
  // from the call that succeeded, so the ownership check must be what refuses.
  EXPECT_EQ(error_of(collect_attachment_image(*store_, picture.record.block_id, picture.record.id,
                                              *CaptureGate::begin(false))),
            EngineError::NotFound)
      << "another document";
}

TEST_F(AttachmentImageTest, RefusalsBeforeAndWhileReading) {
  const auto jpeg = test_support::jpeg_file(16, 16);
  struct Case {
    const char* name;
    test_support::StoredAttachment attachment;
    EngineError::Variant error;
  };
  std::vector<Case> cases;
  // The declared type and the size both pass, so the mismatch shows only once the bytes are
  // gathered and sniffed.
  cases.push_back({"jpeg bytes named png", stored(jpeg, "image/png"), EngineError::ExportUnsupportedImage});
  cases.push_back({"no image type", stored(jpeg, "application/pdf"), EngineError::ExportUnsupportedImage});
  auto too_big = stored(jpeg, "image/jpeg");
  // Only the recorded length is raised, one byte over the limit. The refusal therefore comes from
  // the record, whatever the small real file holds.
  too_big.record.byte_length = kMaxPdfImageBytes + 1;
  cases.push_back({"over 8 MiB", too_big, EngineError::ExportUnsupportedImage});
  auto longer = stored(jpeg, "image/jpeg");
  // A record one byte shorter than its chunks passes the early size check and fails while the
  // bytes are collected.
  longer.record.byte_length -= 1;
  cases.push_back({"chunks beyond the length", longer, EngineError::AuthenticationFailed});
  auto shorter = stored(jpeg, "image/jpeg");
  shorter.record.byte_length += 1;
  cases.push_back({"chunks short of the length", shorter, EngineError::AuthenticationFailed});
  auto unfinished = stored(jpeg, "image/jpeg");
  unfinished.record.complete = false;
  cases.push_back({"unfinished", unfinished, EngineError::NotFound});
  auto removed = stored(jpeg, "image/jpeg");
  // The attachment record itself stays complete here; it is the removed block that no longer shows
  // it.
  removed.block.removed = true;
  cases.push_back({"removed block", removed, EngineError::NotFound});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::store_attachment(*store_, c.attachment);
    EXPECT_EQ(error_of(collect(c.attachment)), c.error);
  }

  // Keeping notes on this device forbids it altogether.
  const auto fine = stored(jpeg, "image/jpeg");
  test_support::store_attachment(*store_, fine);
  // The same attachment is collected once before the setting changes, which shows that the later
  // refusal comes from the setting.
  ASSERT_TRUE(collect(fine));
  auto settings = *store::load_settings(*store_);
  settings.direct = *core::json::parse(R"({"keep_on_device":true})");
  ASSERT_TRUE(store::save_settings(*store_, settings));
  EXPECT_EQ(error_of(collect(fine)), EngineError::LocalOnly);
}

}  // namespace
}  // namespace zelvan::pdf_images
