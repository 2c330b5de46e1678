// The image worker: one job at a time, the deadline, and capture priority
// that stops a running decode within one poll.
#include "images/image_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "images/testing/image_files.h"
#include "platform/clock.h"

namespace zelvan::pdf_images {
namespace {

core::text::SecureBytes secure(const test_support::ImageBytes& bytes) {
  return core::text::SecureBytes(bytes.begin(), bytes.end());
}

// The worker frees itself once its abandoned job has seen the cancel flag.
bool worker_frees_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (testing::worker_busy()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ImageWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EXPECT_TRUE(worker_frees_within(std::chrono::seconds(20)));
  }
  static CaptureGate token() { return *CaptureGate::begin(true); }
};

TEST_F(ImageWorkerTest, AJobAnswersOnTheWorkerAndFreesIt) {
  auto png = run_attachment_image_job(secure(test_support::jpeg_file(600, 300)), token());
  ASSERT_TRUE(png) << png.error().detail;
  EXPECT_TRUE(worker_frees_within(std::chrono::seconds(5)));
  auto packed = run_image_job(secure(test_support::png_file(20, 20)), token());
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->width, 20u);
  // A picture the worker cannot show is its own answer, not a hang.
  auto refused = run_attachment_image_job(secure({'n', 'o', 'p', 'e'}), token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::ExportUnsupportedImage);
}

TEST_F(ImageWorkerTest, ASecondJobGivesUpAfterTheDeadline) {
  std::int64_t now = 1'000'000;
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now += 1'000; });
  const testing::ScopedBusyWorker busy;
  auto waited = run_attachment_image_job(secure(test_support::png_file(4, 4)), token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().variant, EngineError::ExportUnsupportedImage);
  EXPECT_GE(now - 1'000'000, kWorkerDeadlineMs);
}

TEST_F(ImageWorkerTest, CapturePriorityStopsADecodeWithinOnePoll) {
  const auto big = secure(test_support::jpeg_file(4000, 4000));
  const CaptureGate gate = token();
  // The first checks take the worker; recording asks for priority while the
  // caller is polling for the result.
  capture_priority::testing::flip_at_check(3, true);
  const auto started = std::chrono::steady_clock::now();
  auto stopped = run_attachment_image_job(core::text::SecureBytes(big), gate);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The abandoned decode stops at its next check and frees the worker.
  EXPECT_TRUE(worker_frees_within(std::chrono::seconds(20)));
  capture_priority::set(false);
  auto again = run_attachment_image_job(core::text::SecureBytes(big), token());
  EXPECT_TRUE(again) << again.error().detail;
}

}  // namespace
}  // namespace zelvan::pdf_images
