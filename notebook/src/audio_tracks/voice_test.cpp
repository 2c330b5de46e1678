/*
 * Pins down which voice groups and tracks are accepted, how a track is shown as JSON, and which
 * track records a group produces. Two builders supply a valid group and its second voice; the
 * table tests alter a fresh copy for each case and compare the answer with the expected error. The
 * track builder embeds the group builder's result, so changing the valid group also moves the
 * limits the track cases rely on, such as its member count.
 */
#include "audio_tracks/voice.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/write.h"

namespace zelvan::audio_tracks::voice {
namespace {

// Five distinct ids, because a group may have one to four members and the fifth is needed to go
// past that limit. kA doubles as the id of the valid group.
const std::string kA = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
const std::string kB = "0b6e8a53-3c3e-4f0c-9d62-5f0e2f1d9a10";
const std::string kC = "a3bb189e-8bf9-4888-9912-ace4e6543002";
const std::string kD = "11111111-2222-4333-8444-555555555555";
const std::string kE = "99999999-2222-4333-8444-555555555555";

VoiceGroup valid_group() {
  VoiceGroup g;
  g.id = kA;
  // The first member must equal the group id, so kA appears in both places; {kB, kA} is refused.
  g.members = {kA, kB};
  // 64 lower-case hexadecimal digits, letters and figures mixed; the same length in capital
  // letters is refused.
  g.source_fingerprint = std::string(32, 'a') + std::string(32, '9');
  // Mixes both letter cases, digits, hyphen, underscore, dot and slash, which must all pass the
  // check, while a space must not.
  g.model_id = "sep-Model_2.1/int8";
  g.model_sha256 = std::string(64, 'f');
  return g;
}

// The second voice of the valid group, ready, 16385 samples in 2 chunks.
Track valid_voice() {
  Track t;
  t.id = kB;
  t.recording_id = "rec";
  // A voice track's algorithm has to equal the model id of its group, so it is taken from there
  // rather than typed again.
  t.algorithm = valid_group().model_id;
  t.sample_count = 16385;
  t.chunks = 2;
  t.ready = true;
  t.kind = CleanupKind::VoiceIsolation;
  t.group = valid_group();
  // Counted from 1: output 2 is members[1], which is kB and so matches the id above.
  t.output_index = 2;
  return t;
}

// The order of the checks matters as well as the verdict: five members with a malformed one answer
// AuthenticationFailed, so the count is judged before the ids. A malformed second member in a
// group of permitted size answers InvalidIdentifier instead.
TEST(VoiceGroupCheck, RefusesTamperedGroupsAndNamesBadIdentifiers) {
  struct Case {
    const char* name;
    std::function<void(VoiceGroup&)> change;
    // Empty when the group must be accepted.
    std::optional<EngineError::Variant> error;
  };
  const Case cases[] = {
      {"valid", [](VoiceGroup&) {}, std::nullopt},
      {"one member", [](VoiceGroup& g) { g.members = {kA}; }, std::nullopt},
      {"four members", [](VoiceGroup& g) { g.members = {kA, kB, kC, kD}; }, std::nullopt},
      {"member in 32-digit form", [](VoiceGroup& g) { g.members[1] = "0b6e8a533c3e4f0c9d625f0e2f1d9a10"; },
       std::nullopt},
      {"128-character model id", [](VoiceGroup& g) { g.model_id = std::string(128, 'm'); }, std::nullopt},
      {"no members", [](VoiceGroup& g) { g.members.clear(); }, EngineError::AuthenticationFailed},
      {"five members", [](VoiceGroup& g) { g.members = {kA, kB, kC, kD, kE}; }, EngineError::AuthenticationFailed},
      {"five members, one not a UUID", [](VoiceGroup& g) { g.members = {kA, "x", kC, kD, kE}; },
       EngineError::AuthenticationFailed},
      {"first member is not the id", [](VoiceGroup& g) { g.members = {kB, kA}; }, EngineError::AuthenticationFailed},
      {"upper-case fingerprint", [](VoiceGroup& g) { g.source_fingerprint = std::string(64, 'A'); },
       EngineError::AuthenticationFailed},
      {"short model digest", [](VoiceGroup& g) { g.model_sha256 = std::string(63, 'f'); },
       EngineError::AuthenticationFailed},
      {"empty model id", [](VoiceGroup& g) { g.model_id.clear(); }, EngineError::AuthenticationFailed},
      {"129-character model id", [](VoiceGroup& g) { g.model_id = std::string(129, 'm'); },
       EngineError::AuthenticationFailed},
      {"model id with a space", [](VoiceGroup& g) { g.model_id = "sep model"; }, EngineError::AuthenticationFailed},
      {"second member not a UUID", [](VoiceGroup& g) { g.members[1] = "not-a-uuid"; }, EngineError::InvalidIdentifier},
      {"repeated member", [](VoiceGroup& g) { g.members = {kA, kB, kA}; }, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceGroup group = valid_group();
    c.change(group);
    auto checked = check_group(group);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().detail;
    } else {
      // ASSERT leaves the whole test on failure, so error() is not read from a success; the
      // remaining cases then do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

// The chunk cases fix a chunk at 16384 samples, rounded up: 16385 samples need exactly 2 chunks,
// and 32768 still fit in 2. The count is held to this only when the track is ready, so 9 chunks
// pass on an unready one.
TEST(TrackCheck, HoldsVoiceTracksToTheirGroup) {
  struct Case {
    const char* name;
    std::function<void(Track&)> change;
    std::optional<EngineError::Variant> error;
  };
  // The quality limits follow from the base voice: uncertain transitions may reach its 16385
  // samples, and clipped samples 16385 x 2 members = 32770. Cases with an extreme sample count
  // also clear ready, so that a wrong chunk count cannot be what refuses them. The bad-member case
  // changes the group id too, which keeps the first-member rule satisfied and lets the identifier
  // error come through.
  const Case cases[] = {
      {"valid", [](Track&) {}, std::nullopt},
      {"ready with 1 chunk", [](Track& t) { t.chunks = 1; }, EngineError::AuthenticationFailed},
      {"ready with 3 chunks", [](Track& t) { t.chunks = 3; }, EngineError::AuthenticationFailed},
      {"not ready, any chunk count", [](Track& t) { t.ready = false, t.chunks = 9; }, std::nullopt},
      {"exact chunk multiple", [](Track& t) { t.sample_count = 32768; }, std::nullopt},
      {"index 2 names another track", [](Track& t) { t.id = kA; }, EngineError::AuthenticationFailed},
      {"index 1 of the first member", [](Track& t) { t.id = kA, t.output_index = 1; }, std::nullopt},
      {"index 0", [](Track& t) { t.output_index = 0; }, EngineError::AuthenticationFailed},
      {"index past the members", [](Track& t) { t.output_index = 3; }, EngineError::AuthenticationFailed},
      {"without index", [](Track& t) { t.output_index.reset(); }, EngineError::AuthenticationFailed},
      {"without group", [](Track& t) { t.group.reset(); }, EngineError::AuthenticationFailed},
      {"group's bad member answered", [](Track& t) { t.group->members[0] = t.group->id = "bad"; },
       EngineError::InvalidIdentifier},
      {"another algorithm", [](Track& t) { t.algorithm = "other"; }, EngineError::AuthenticationFailed},
      {"no samples", [](Track& t) { t.sample_count = 0, t.ready = false; }, EngineError::AuthenticationFailed},
      {"longest track", [](Track& t) { t.sample_count = 2147483629, t.ready = false; }, std::nullopt},
      {"one sample too long", [](Track& t) { t.sample_count = 2147483630, t.ready = false; },
       EngineError::AuthenticationFailed},
      {"transitions equal to samples", [](Track& t) { t.group->quality.uncertain_transitions = 16385; },
       std::nullopt},
      {"more transitions than samples", [](Track& t) { t.group->quality.uncertain_transitions = 16386; },
       EngineError::AuthenticationFailed},
      {"clipped up to samples x members", [](Track& t) { t.group->quality.clipped_samples = 32770; }, std::nullopt},
      {"clipped beyond samples x members", [](Track& t) { t.group->quality.clipped_samples = 32771; },
       EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track = valid_voice();
    c.change(track);
    auto checked = check_track(track);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().detail;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

// The voice rules on ids and chunk counts do not apply to this kind, which is what a default Track
// has: a free-form id and 7 chunks pass. The index and the group are added to separate copies, so
// each refusal has one cause.
TEST(TrackCheck, NoiseReducedTrackOnlyMustCarryNoGroup) {
  Track noise;
  noise.id = "anything";
  noise.algorithm = "whatever";
  noise.ready = true;
  noise.chunks = 7;
  EXPECT_TRUE(check_track(noise));
  Track with_index = noise;
  with_index.output_index = 1;
  EXPECT_FALSE(check_track(with_index));
  Track with_group = noise;
  with_group.group = valid_group();
  EXPECT_FALSE(check_track(with_group));
}

// Sorted members give one fixed text whatever order they were added in, so whole objects can be
// compared as strings.
std::string sorted_text(const Value& value) {
  return core::json::write(value, core::json::MemberOrder::Sorted).value();
}

TEST(TrackView, AddsGroupLabelRateAndQuality) {
  Track noise;
  noise.id = "t";
  noise.recording_id = "r";
  noise.algorithm = "speexdsp/1.2.1/noise-suppression/-15dB";
  noise.created_at_unix_ms = 9;
  noise.sample_count = 32000;
  noise.chunks = 2;
  noise.ready = true;
  // Without a group, group_id and quality stay present as null, while group and output_index are
  // left out altogether. Comparing the full text also catches a key added or dropped by mistake.
  EXPECT_EQ(sorted_text(track_view(noise)),
            R"({"algorithm":"speexdsp/1.2.1/noise-suppression/-15dB","chunks":2,"created_at_unix_ms":9,)"
            R"("group_id":null,"id":"t","kind":"noise_reduction","label":"Noise-reduced recording",)"
            R"("quality":null,"ready":true,"recording_id":"r","sample_count":32000,"sample_rate":16000})");

  Track second = valid_voice();
  // Filled by position: uncertain_transitions first, then clipped_samples, as the text expected
  // below shows.
  second.group->quality = {4, 5};
  const Value view = track_view(second);
  EXPECT_EQ(view.find("label")->as_string(), "Voice 2");
  EXPECT_EQ(view.find("group_id")->as_string(), kA);
  EXPECT_EQ(view.find("output_index")->to_u64(), 2u);
  EXPECT_EQ(sorted_text(*view.find("quality")), R"({"clipped_samples":5,"uncertain_transitions":4})");
  EXPECT_EQ(*view.find("group"), voice_group_to_value(*second.group));

  // check_track refuses a voice without an index, but the view does not fail on one; its label
  // falls back to 0.
  Track unnumbered = second;
  unnumbered.output_index.reset();
  EXPECT_EQ(track_view(unnumbered).find("label")->as_string(), "Voice 0");
}

TEST(OutputTracks, OneUnreadyVoiceTrackPerMemberThatPassesTheCheck) {
  VoiceGroup group = valid_group();
  group.members = {kA, kB, kC};
  const auto tracks = output_tracks(group, "rec", 77, 40000);
  ASSERT_EQ(tracks.size(), 3u);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const Track& t = tracks[i];
    EXPECT_EQ(t.id, group.members[i]);
    EXPECT_EQ(t.recording_id, "rec");
    EXPECT_EQ(t.algorithm, group.model_id);
    EXPECT_EQ(t.created_at_unix_ms, 77);
    EXPECT_EQ(t.sample_count, 40000u);
    EXPECT_EQ(t.chunks, 0u);
    EXPECT_FALSE(t.ready);
    EXPECT_EQ(t.kind, CleanupKind::VoiceIsolation);
    EXPECT_EQ(t.group, group);
    // Numbering starts at 1, so the track for members[0] has index 1 and the third has 3.
    EXPECT_EQ(t.output_index, i + 1);
    EXPECT_TRUE(check_track(t));
    Track finished = t;
    finished.ready = true;
    // 40000 samples fill two chunks of 16384 and part of a third, so a ready track must have 3.
    finished.chunks = 3;
    EXPECT_TRUE(check_track(finished));
  }
}

TEST(VoiceGroupEquality, ComparesEveryFieldAndMemberOrder) {
  const VoiceGroup g = valid_group();
  VoiceGroup swapped = g;
  // The same ids in another order: position decides which output a member names, so the groups
  // must differ.
  std::swap(swapped.members[0], swapped.members[1]);
  VoiceGroup requality = g;
  // The nested quality counters take part in equality too; one clipped sample is enough to differ.
  requality.quality.clipped_samples = 1;
  EXPECT_EQ(g, valid_group());
  EXPECT_NE(g, swapped);
  EXPECT_NE(g, requality);
}

}  // namespace
}  // namespace zelvan::audio_tracks::voice
