/*
 * Pins down what object_hash covers and what it refuses. The first test compares with a digest of
 * hand-written JSON, the second changes one property of a valid head per case and then tries the
 * largest permitted audio list.
 */
#include "legacy_recovery/head_hash.h"

#include <gtest/gtest.h>

#include "text/digest.h"

namespace zelvan::legacy_recovery {
namespace {

const std::string kId = "6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kDigest(64, 'a');

sync::SyncHead head() { return sync::SyncHead{kId, 3, kDigest, {std::string(64, '0'), std::string(64, 'f')}, false}; }

TEST(LegacyHeadHash, DigestOfIdNoteAndAudioOnly) {
  const auto hash = object_hash(head());
  ASSERT_TRUE(hash);
  // Spelled out by hand to fix the exact bytes: id, note digest, audio, without spaces. A change
  // here would make the ids of entries already archived unreachable.
  EXPECT_EQ(*hash, core::text::sha256_hex("[\"" + kId + "\",\"" + kDigest + "\",[\"" + std::string(64, '0') +
                                          "\",\"" + std::string(64, 'f') + "\"]]"));
  sync::SyncHead other_version = head();
  // The head starts at version 3; going to 9 must leave the hash alone.
  other_version.version = 9;
  EXPECT_EQ(object_hash(other_version).value(), *hash);
  sync::SyncHead no_audio = head();
  no_audio.audio.clear();
  EXPECT_NE(object_hash(no_audio).value(), *hash);
}

// The id cases differ in their error: text that does not parse is InvalidIdentifier, while a UUID
// in another spelling parses and is InvalidConfig.
TEST(LegacyHeadHash, RefusesHeadsItCannotVouchFor) {
  const struct {
    const char* what;
    void (*change)(sync::SyncHead&);
    EngineError::Variant error;
  } cases[] = {
      {"not a uuid", [](sync::SyncHead& h) { h.id = "note-1"; }, EngineError::InvalidIdentifier},
      {"upper case", [](sync::SyncHead& h) { h.id = "6A1F2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B"; }, EngineError::InvalidConfig},
      {"no hyphens", [](sync::SyncHead& h) { h.id = "6a1f2b3c4d5e4f608a7b9c0d1e2f3a4b"; }, EngineError::InvalidConfig},
      {"braces", [](sync::SyncHead& h) { h.id = "{" + kId + "}"; }, EngineError::InvalidConfig},
      {"deleted", [](sync::SyncHead& h) { h.deleted = true; }, EngineError::InvalidConfig},
      {"16385 digests", [](sync::SyncHead& h) { h.audio.assign(16385, kDigest); }, EngineError::InvalidConfig},
      {"no note digest", [](sync::SyncHead& h) { h.note_hash.reset(); }, EngineError::InvalidConfig},
      {"63 characters", [](sync::SyncHead& h) { h.audio[1].pop_back(); }, EngineError::InvalidConfig},
      {"upper-case hex", [](sync::SyncHead& h) { h.note_hash = std::string(63, 'a') + "A"; }, EngineError::InvalidConfig},
  };
  for (const auto& c : cases) {
    sync::SyncHead changed = head();
    c.change(changed);
    const auto hash = object_hash(changed);
    ASSERT_FALSE(hash) << c.what;
    EXPECT_EQ(hash.error().variant, c.error) << c.what;
  }
  // The limit is inclusive: 16384 digests pass where 16385 failed above. Repeated digests are
  // allowed, as this list is one digest throughout.
  sync::SyncHead most = head();
  most.audio.assign(16384, kDigest);
  EXPECT_TRUE(object_hash(most));
}

}  // namespace
}  // namespace zelvan::legacy_recovery
