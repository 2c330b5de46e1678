/*
 * Exercises the gate through its public functions: which calls move the generation, when starting
 * is refused and when a gate already handed out begins to fail.
 */
#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"

namespace zelvan {
namespace {

class CaptureGateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Flag and seam are process-wide and would leak into the next test. The generation is not
    // reset, so tests compare it with an earlier reading.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
};

TEST_F(CaptureGateTest, EveryCallBumpsTheGenerationWhateverTheValue) {
  const auto before = capture_priority::generation();
  capture_priority::set(true);
  capture_priority::set(true);
  capture_priority::set(false);
  EXPECT_EQ(capture_priority::generation(), before + 3);
  EXPECT_FALSE(capture_priority::reserved());
}

TEST_F(CaptureGateTest, DeferrableWorkRefusesToStartWhileReserved) {
  capture_priority::set(true);
  auto deferrable = CaptureGate::begin(true);
  ASSERT_FALSE(deferrable);
  EXPECT_EQ(deferrable.error().variant, EngineError::CapturePriority);
  auto ordinary = CaptureGate::begin(false);
  ASSERT_TRUE(ordinary);
  EXPECT_TRUE(ordinary->check());  // nothing moved since it began
}

TEST_F(CaptureGateTest, ReservingStopsWorkThatBeganBeforeAtItsNextCheck) {
  auto deferrable = CaptureGate::begin(true);
  auto ordinary = CaptureGate::begin(false);
  ASSERT_TRUE(deferrable && ordinary);
  EXPECT_TRUE(deferrable->check());
  capture_priority::set(true);
  // Repeating the same value still bumps, leaving both gates two generations behind.
  capture_priority::set(true);
  EXPECT_EQ(deferrable->check().error().variant, EngineError::CapturePriority);
  EXPECT_EQ(ordinary->check().error().variant, EngineError::CapturePriority);
}

TEST_F(CaptureGateTest, ReleasingAlsoStopsWorkThatBeganWhileReserved) {
  capture_priority::set(true);
  auto ordinary = CaptureGate::begin(false);
  ASSERT_TRUE(ordinary);
  // The flag is clear again, so the changed generation alone makes the check fail.
  capture_priority::set(false);
  EXPECT_FALSE(ordinary->check());
}

TEST_F(CaptureGateTest, SeamFlipsPriorityAtTheChosenCheck) {
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  // Counting starts here, so the begin() above is not counted. The third check flips the flag
  // before its own reading and so already fails.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_TRUE(gate->check());
  EXPECT_TRUE(gate->check());
  EXPECT_FALSE(gate->check());
  EXPECT_TRUE(capture_priority::reserved());
}

}  // namespace
}  // namespace zelvan
