/*
 * Feeds IdentityTracker::decide hand-made fingerprints, overlap verdicts and a sound flag, and
 * checks whether the two slots are exchanged (true), kept (false) or refused with a Failure. A
 * tracker carries its references from one call to the next, so the order of the decide calls
 * within a test matters. The extraction tests run extract_fingerprints with stub compute
 * functions, so its gates are checked without a voice model.
 */
#include "separation/identity_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "jobs/result_text.h"
#include "testing/failure_of.h"

namespace rudozazirer::separation {
namespace {

// The answer is the code of the Failure that `step` throws, or an empty string when it throws
// none.
std::string failure_of(auto&& step) { return rudozazirer::testing::failure_of<Failure>(step); }

// A unit fingerprint whose similarity with the base direction e0 is `s`
// (the rest of its length along its own axis `axis` ≥ 1).
VoiceFingerprint print(double s, std::size_t axis) {
  VoiceFingerprint f;
  f.values[0] = static_cast<float>(s);
  // Keeps the length at 1: s = 0.6 leaves sqrt(1 - 0.36) = 0.8 for the other axis. With `axis` 0
  // this would overwrite s.
  f.values[axis] = static_cast<float>(std::sqrt(1 - s * s));
  f.present = true;
  return f;
}
const VoiceFingerprint kNone{};

// Fingerprints in a plane of their own: a reference along e_axis and slots
// at chosen similarities to two such references.
VoiceFingerprint along(std::size_t axis) {
  VoiceFingerprint f;
  f.values[axis] = 1.0f;
  f.present = true;
  return f;
}
VoiceFingerprint between(std::size_t a, double sa, std::size_t b, double sb) {
  VoiceFingerprint f;
  f.values[a] = static_cast<float>(sa);
  f.values[b] = static_cast<float>(sb);
  // Axis 100 takes the length left over, and is shared by all vectors made here, so it adds to
  // their similarity: two with 0.6 and 0.6 each hold sqrt(0.28) = 0.53 there, worth 0.28. sa² +
  // sb² above 1 would give NaN.
  f.values[100] = static_cast<float>(std::sqrt(1 - sa * sa - sb * sb));
  f.present = true;
  return f;
}

// The flags in order: there is a previous window to compare with, the comparison is confident, and
// it asks for an exchange.
constexpr OverlapVerdict kFirst{false, false, false};
constexpr OverlapVerdict kUnsure{true, false, false};
constexpr OverlapVerdict kStraight{true, true, false};
constexpr OverlapVerdict kCrossed{true, true, true};

// Without fingerprints, silence needs no decision, while sound needs a confident verdict, whose
// third flag is then the answer. The calls share one tracker, so the zero at the end shows that a
// window settled by the verdict is no recovery.
TEST(IdentityTracker, WindowsWithoutFingerprints) {
  IdentityTracker t;
  EXPECT_FALSE(t.decide({kNone, kNone}, kFirst, false)) << "silence keeps the order";
  EXPECT_EQ(failure_of([&] { t.decide({kNone, kNone}, kFirst, true); }), "identity_uncertain")
      << "sound but no fingerprint and nothing to compare with";
  EXPECT_TRUE(t.decide({kNone, kNone}, kCrossed, true)) << "a confident verdict settles it";
  EXPECT_FALSE(t.decide({kNone, kNone}, kStraight, true));
  EXPECT_EQ(failure_of([&] { t.decide({kNone, kNone}, kUnsure, true); }), "identity_uncertain");
  EXPECT_EQ(t.identity_recoveries(), 0u);
}

TEST(IdentityTracker, FirstFingerprintsSeedTheVoicesUnlessAlike) {
  {
    IdentityTracker t;
    // The limit itself is refused: 0.75 is exact in a float, so the similarity is not just below
    // it. Even a confident verdict does not help, and no reference is stored.
    EXPECT_EQ(failure_of([&] { t.decide({along(0), print(0.75, 1)}, kCrossed, true); }), "identity_uncertain");
    EXPECT_TRUE(t.references()[0].empty());
  }
  {
    IdentityTracker t;
    EXPECT_FALSE(t.decide({along(0), print(0.7499, 1)}, kCrossed, true)) << "the verdict is not consulted";
    EXPECT_EQ(t.references()[0].size(), 1u);
    EXPECT_EQ(t.references()[1].size(), 1u);
  }
  {
    IdentityTracker t;
    EXPECT_FALSE(t.decide({kNone, along(0)}, kFirst, true));
    EXPECT_TRUE(t.references()[0].empty()) << "a single fingerprint seeds only its voice";
    EXPECT_EQ(t.references()[1].size(), 1u);
  }
}

TEST(IdentityTracker, HypothesesAgainstTheReferences) {
  struct Case {
    const char* what;
    std::array<VoiceFingerprint, 2> seed;  // the first window
    std::array<VoiceFingerprint, 2> slots;
    OverlapVerdict verdict;
    const char* expected;  // "keep", "swap" or a failure
    // 1 when the fingerprints settle a window whose verdict has a previous window but is not
    // confident; a first window, a confident verdict or a failure counts 0.
    std::uint64_t recoveries;
  };
  // Keep and swap compete. A lone slot at 0.60 and 0.55 differs by too little, while 0.40 and 0.30
  // differ enough but score too low. With one voice known, a slot at 0.30 from it is taken for the
  // other voice, one at 0.50 for the known one. Two slots along(0) fit keep and swap equally well,
  // so neither wins.
  const Case cases[] = {
      {"matching both", {along(0), along(1)}, {between(0, 0.9, 1, 0.1), between(1, 0.9, 0, 0.1)}, kStraight, "keep",
       0},
      {"exchanged, not confident", {along(0), along(1)}, {along(1), along(0)}, kUnsure, "swap", 1},
      {"exchanged, confident", {along(0), along(1)}, {along(1), along(0)}, kCrossed, "swap", 0},
      {"without a previous window", {along(0), along(1)}, {along(1), along(0)}, kFirst, "swap", 0},
      {"margin 0.05 is too small", {along(0), along(1)}, {between(0, 0.60, 1, 0.55), kNone}, kUnsure,
       "identity_uncertain", 0},
      {"margin 0.1 is enough", {along(0), along(1)}, {between(0, 0.60, 1, 0.50), kNone}, kUnsure, "keep", 1},
      {"score under 0.45 for both", {along(0), along(1)}, {between(0, 0.40, 1, 0.30), kNone}, kUnsure,
       "identity_uncertain", 0},
      {"only the first voice known, slot far from it", {along(0), kNone}, {print(0.30, 2), kNone}, kUnsure, "swap",
       1},
      {"only the first voice known, slot near it", {along(0), kNone}, {print(0.50, 2), kNone}, kUnsure, "keep", 1},
      {"only the first voice known, second slot near it", {along(0), kNone}, {kNone, print(0.50, 2)}, kCrossed,
       "swap", 0},
      {"confident verdict contradicts", {along(0), along(1)}, {along(1), along(0)}, kStraight, "identity_uncertain",
       0},
      {"both slots for one voice", {along(0), along(1)}, {along(0), along(0)}, kUnsure, "identity_uncertain", 0},
  };
  for (const Case& c : cases) {
    IdentityTracker t;
    ASSERT_FALSE(t.decide(c.seed, kFirst, true)) << c.what;
    std::string answer;
    const std::string failure = failure_of([&] { answer = t.decide(c.slots, c.verdict, true) ? "swap" : "keep"; });
    EXPECT_EQ(failure.empty() ? answer : failure, c.expected) << c.what;
    EXPECT_EQ(t.identity_recoveries(), c.recoveries) << c.what;
  }
}

TEST(IdentityTracker, AtMostFourReferencesPerVoice) {
  IdentityTracker t;
  ASSERT_FALSE(t.decide({along(0), along(1)}, kFirst, true));
  // Slots near voice 0's first reference, each also along a new axis.
  for (std::size_t k = 2; k < 8; ++k) {
    ASSERT_FALSE(t.decide({between(0, 0.6, k, 0.6), kNone}, kStraight, true)) << k;
  }
  // The seed along(0) and the slots of k = 2, 3 and 4 fill the four places; k = 5, 6 and 7 are
  // still decided but no longer stored.
  ASSERT_EQ(t.references()[0].size(), 4u);
  EXPECT_EQ(t.references()[0][3], between(0, 0.6, 4, 0.6).values) << "the first four are kept";
  // A slot close to a later candidate (0.71) but not to the first four
  // (at most 0.12) finds no voice.
  EXPECT_EQ(failure_of([&] { t.decide({between(7, 0.99, 0, 0.1), kNone}, kStraight, true); }),
            "identity_uncertain");
  EXPECT_EQ(t.references()[1].size(), 1u);
}

TEST(FingerprintExtraction, LoudnessAndSpanGates) {
  const std::size_t n = 32000;
  struct Case {
    const char* what;
    float level0, level1;          // constant magnitude over the loud span (alternating sign)
    std::size_t first, end;        // the loud span of both sources
    std::array<bool, 2> present;
    // 160 samples are added on each side and clipped to the window: a span from 10000 to 11280
    // hands over 9840 to 11440, and one from 100 to 1700 hands over 0 to 1860.
    std::array<std::size_t, 2> start, stop;  // the samples handed to compute, when present
  };
  const Case cases[] = {
      {"both loud", 0.5f, 0.2f, 0, n, {true, true}, {0, 0}, {n, n}},
      {"too quiet", 0.5f, 0.0079f, 0, n, {true, false}, {0, 0}, {n, 0}},
      {"quiet beside a loud one", 0.1f, 0.01f, 0, n, {true, false}, {0, 0}, {n, 0}},
      {"span of 1279 is too short", 0.9f, 0.9f, 10000, 11279, {false, false}, {0, 0}, {0, 0}},
      {"span of 1280 passes with margins", 0.9f, 0.9f, 10000, 11280, {true, true}, {9840, 9840}, {11440, 11440}},
      {"margins clipped at the edges", 0.9f, 0.9f, 100, 1700, {true, true}, {0, 0}, {1860, 1860}},
      {"margin clipped at the end", 0.9f, 0.9f, n - 1500, n, {true, true}, {n - 1660, n - 1660}, {n, n}},
  };
  for (const Case& c : cases) {
    // s1 is not zero outside the loud span, so the expected starts and stops hold only if the span
    // is found by level and not by the first non-zero sample.
    std::vector<float> s0(n, 0.0f), s1(n, 0.0005f);  // under the sound level of 0.001
    for (std::size_t i = c.first; i < c.end; ++i) {
      s0[i] = i % 2 ? c.level0 : -c.level0;
      s1[i] = i % 2 ? c.level1 : -c.level1;
    }
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    const FingerprintCompute compute = [&](const float* samples, std::int32_t count, float* out) {
      // The address tells which source a call is for. Pointers into different arrays have no
      // defined order, so they are compared as integers. This relies on the samples being handed
      // over in place, not as a copy.
      const auto at = reinterpret_cast<std::uintptr_t>(samples);
      const auto base0 = reinterpret_cast<std::uintptr_t>(s0.data());
      const bool first = at >= base0 && at < base0 + n * sizeof(float);
      const auto start = static_cast<std::size_t>(samples - (first ? s0.data() : s1.data()));
      calls.emplace_back(start, start + static_cast<std::size_t>(count));
      out[0] = 1.0f;
      return 192;
    };
    const std::atomic<bool> running{false};
    const auto slots = extract_fingerprints(s0, s1, compute, running);
    // Calls are expected in source order and only for present sources, so one running index pairs
    // them. The final comparison with calls.size() catches a compute call for a source that was
    // gated out.
    std::size_t call = 0;
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(slots[j].present, c.present[j]) << c.what << " source " << j;
      if (!c.present[j]) continue;
      ASSERT_LT(call, calls.size()) << c.what;
      EXPECT_EQ(calls[call].first, c.start[j]) << c.what;
      EXPECT_EQ(calls[call].second, c.stop[j]) << c.what;
      EXPECT_EQ(slots[j].values[0], 1.0f);
      ++call;
    }
    EXPECT_EQ(call, calls.size()) << c.what;
  }
}

TEST(FingerprintExtraction, AFailedComputeOrACancelStops) {
  const std::vector<float> loud(32000, 0.5f);
  const std::atomic<bool> running{false}, cancelled{true};
  // For a loud source a compute that answers 0 ends the extraction with a failure; it does not
  // just leave the slot without a fingerprint.
  const FingerprintCompute fails = [](const float*, std::int32_t, float*) { return 0; };
  EXPECT_EQ(failure_of([&] { extract_fingerprints(loud, loud, fails, running); }), "identity_uncertain");
  const FingerprintCompute works = [](const float*, std::int32_t, float*) { return 192; };
  // This compute succeeds, so the failure can only come from the cancel flag.
  EXPECT_EQ(failure_of([&] { extract_fingerprints(loud, loud, works, cancelled); }), "cancelled");
}

}  // namespace
}  // namespace rudozazirer::separation
