/*
 * Drives the diarization job calls through open, process, cancel and end, and checks the slot
 * template alone for counter wrap-around. The slot is shared by the whole process, so each test
 * that opens a job must end it, or the next begin would answer 0. Ids are therefore compared with
 * one another and not with fixed numbers.
 */
#include "jobs/diarization_jobs.h"
#include "jobs/job_slot.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixtures.h"

namespace rudozazirer::diarization {
namespace {

using rudozazirer::testing::take_text;

// Runs both engines' process calls with the same id and expects the same text from each, so one
// comparison by the caller covers both paths.
std::string process_both(std::uint64_t id) {
  const std::string clustering =
      take_text(process_clustering({id, "segmentation.onnx", "embedding.onnx", "missing.wav", 1, -1, 0.5f, 0.1f}));
  const std::string speech_engine = take_text(process_speech_engine(id, {"model.gguf", "missing.wav", 1}));
  EXPECT_EQ(clustering, speech_engine);
  return clustering;
}

TEST(DiarizationJobs, OneJobAtATimeWithIdsNeverReused) {
  const std::uint64_t first = begin();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(begin(), 0u);
  end(first);
  const std::uint64_t second = begin();
  // The begin refused in between must not have advanced the counter.
  EXPECT_EQ(second, first + 1);
  end(second);
  end(second);  // ending twice changes nothing
  const std::uint64_t third = begin();
  EXPECT_EQ(third, second + 1);
  end(third);
}

TEST(DiarizationJobs, CallsWithAnotherIdChangeNothing) {
  const std::uint64_t id = begin();
  ASSERT_NE(id, 0u);
  // The temporary shared_ptr is gone after this line; the reference stays valid because the slot
  // owns the job until end(id) below.
  Job& job = *find_open(id);
  raise_progress(job, 250);
  // 0 is never a job id, and the neighbours on both sides catch a comparison that is off by one.
  // When id is 1, id - 1 is 0 again.
  for (std::uint64_t other : {std::uint64_t{0}, id + 1, id - 1}) {
    EXPECT_EQ(progress(other), 0u);
    cancel(other);
    end(other);
  }
  EXPECT_EQ(progress(id), 250u);
  EXPECT_FALSE(job.cancelled.load());
  EXPECT_EQ(begin(), 0u) << "the job is still open";
  EXPECT_EQ(process_both(id + 1), "{\"error\":\"cancelled\"}");
  end(id);
}

TEST(DiarizationJobs, AJobThatIsNotOpenIsCancelled) {
  EXPECT_EQ(process_both(0), "{\"error\":\"cancelled\"}");
  const std::uint64_t id = begin();
  end(id);
  EXPECT_EQ(process_both(id), "{\"error\":\"cancelled\"}");
  EXPECT_EQ(progress(id), 0u);
}

TEST(DiarizationJobs, AnOpenJobRunsItsEngineUntilCancelled) {
  const std::uint64_t id = begin();
  ASSERT_NE(id, 0u);
  // The engines are not in this build: an open job fails as the engine would
  // on a file it cannot use, and a second process call is allowed.
  EXPECT_EQ(process_both(id), "{\"error\":\"rudozazirer_failed\"}");
  // A failed process call leaves the job open, so the same id gets the engine's answer again and
  // not "cancelled".
  EXPECT_EQ(process_both(id), "{\"error\":\"rudozazirer_failed\"}");
  cancel(id);
  EXPECT_EQ(process_both(id), "{\"error\":\"cancelled\"}");
  EXPECT_EQ(begin(), 0u) << "a cancelled job stays open until end";
  end(id);
}

TEST(DiarizationJobs, ProgressNeverFalls) {
  const std::uint64_t id = begin();
  ASSERT_NE(id, 0u);
  // Holds a reference of its own, as a worker does, so that the job can still be read after end.
  std::shared_ptr<Job> job = find_open(id);
  EXPECT_EQ(progress(id), 0u);
  raise_progress(*job, 400);
  // 120 is below the stored 400 and must be dropped.
  raise_progress(*job, 120);
  EXPECT_EQ(progress(id), 400u);
  raise_progress(*job, 1000);
  EXPECT_EQ(progress(id), 1000u);
  end(id);
  EXPECT_EQ(progress(id), 0u);
  EXPECT_EQ(job->progress_permille.load(), 1000u) << "the worker's reference outlives end";
}

TEST(JobSlot, IdsStartAgainAtOneWhenTheCounterWraps) {
  JobSlot<Job> slot;
  // The next id is UINT64_MAX. The one after would wrap to 0, which means "refused", so begin
  // skips to 1.
  slot.counter = UINT64_MAX - 1;
  EXPECT_EQ(slot.begin(), UINT64_MAX);
  EXPECT_EQ(slot.find(UINT64_MAX), slot.open.get());
  EXPECT_EQ(slot.find(0), nullptr);
  slot.open.reset();
  EXPECT_EQ(slot.begin(), 1u);
  EXPECT_EQ(slot.begin(), 0u);
}

}  // namespace
}  // namespace rudozazirer::diarization
