// Test support: versions of notes as an earlier sync server kept them (a
// note record and its audio chunks sealed with this notebook's key, and the
// head that names them), staged or stored here, and the legacy recovery
// command run as the engine runs it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio_tracks/testing/recording_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "legacy_recovery/legacy_command.h"
#include "legacy_recovery/legacy_records.h"
#include "sync/staging.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::test_support {

struct LegacyVersion {
  note_record::NotebookNote note;
  std::vector<std::string> pcm;
  sync::SyncHead head;
  std::map<std::string, std::vector<std::uint8_t>> objects;  // digest -> sealed bytes
};

inline note_record::Uuid fresh_uuid() { return *core::domain::parse_uuid(*core::new_id()); }

class LegacyFixture : public RecordingFixture {
 protected:
  static constexpr std::size_t kChunkBytes = 3200;  // 100 ms at 16 kHz

  // A ready recording of `chunks` chunks, one after the other.
  LegacyVersion make_version(std::size_t chunks, std::string title = "Server version") {
    LegacyVersion version;
    auto& note = version.note;
    note.title = std::move(title);
    note.created_at_unix_ms = 1'600'000'000'000;
    note.capture.recording_id = fresh_uuid();
    note.capture.state = note_record::ManifestState::Ready;
    for (std::size_t i = 0; i < chunks; ++i) {
      version.pcm.push_back(pcm_pattern(kChunkBytes, static_cast<std::uint8_t>(i + 1)));
      note_record::SegmentCommit segment;
      segment.segment_id = fresh_uuid();
      segment.track_id = note.capture.recording_id;
      segment.sequence_number = i;
      segment.monotonic_start_ns = i * 100'000'000;
      segment.duration_ns = 100'000'000;
      note.capture.committed_segments.push_back(segment);
    }
    seal(version);
    return version;
  }

  // Seals the note and its chunks again, under the keys of `id` (else of
  // the note's own id), and names them in the head.
  void seal(LegacyVersion& version, std::optional<std::string> key_id = std::nullopt) {
    const std::string id = key_id.value_or(core::domain::format_uuid(version.note.capture.recording_id));
    version.objects.clear();
    version.head = sync::SyncHead{id, 2, std::nullopt, {}, false};
    const auto keep = [&](const std::vector<std::uint8_t>& sealed) {
      const std::string digest = core::text::sha256_hex(sealed);
      version.objects[digest] = sealed;
      return digest;
    };
    auto note = vault::seal_payload(*store_->vault, "note:" + id, bytes_view(*note_record::encode_note(version.note)));
    ASSERT_TRUE(note);
    version.head.note_hash = keep(*note);
    for (std::size_t i = 0; i < version.pcm.size(); ++i) {
      auto chunk = vault::seal_payload(*store_->vault, "audio:" + id + ":" + std::to_string(i), bytes_view(version.pcm[i]));
      ASSERT_TRUE(chunk);
      version.head.audio.push_back(keep(*chunk));
    }
  }

  void stage(const LegacyVersion& version) {
    for (const auto& [digest, bytes] : version.objects) {
      ASSERT_TRUE(sync::stage_object(*store_, digest, core::text::encode_base64(bytes)));
    }
  }

  // The same note stored here as the local version.
  void store_local(note_record::NotebookNote note) {
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    auto sealed = vault::seal_payload(*store_->vault, "note:" + id, bytes_view(*note_record::encode_note(note)));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed}));
  }

  static std::string head_json(const sync::SyncHead& head) {
    return *core::json::write(sync::sync_head_to_value(head));
  }

  JsonResult run(const std::string& command_text) {
    auto value = core::json::parse(command_text);
    EXPECT_TRUE(value) << command_text;
    auto command = legacy_recovery::decode_command(*value);
    EXPECT_TRUE(command) << command_text;
    if (!command) return engine_failure(EngineError::Json);
    return legacy_recovery::run_command(*store_, *command);
  }
  JsonResult run_head(std::string_view action, const sync::SyncHead& head) {
    return run(R"({"action":")" + std::string(action) + R"(","head":)" + head_json(head) + "}");
  }
  JsonResult run_id(std::string_view action, std::string_view id) {
    return run(R"({"action":")" + std::string(action) + R"(","id":")" + std::string(id) + R"("})");
  }

  // Everything legacy recovery may write, and the notes beside it.
  std::string rows() {
    return dump_rows(
        store_->db,
        {sql::Sql("SELECT sequence || ',' || id || ',' || pending || ',' || hex(payload) FROM legacy_recovery_archive "
                  "ORDER BY sequence"),
         sql::Sql("SELECT hash || ',' || hex(payload) FROM legacy_recovery_objects ORDER BY hash"),
         sql::Sql("SELECT id || ',' || version || ',' || hex(payload) FROM notes ORDER BY id"),
         sql::Sql("SELECT note_id || ',' || sequence || ',' || hex(payload) FROM audio ORDER BY note_id, sequence"),
         sql::Sql("SELECT id || ',' || hex(payload) FROM documents ORDER BY id"),
         sql::Sql("SELECT id || ',' || hex(payload) FROM note_blocks ORDER BY id"),
         sql::Sql("SELECT recording_id || ',' || document_id FROM document_recordings ORDER BY recording_id")});
  }

  std::vector<std::string> staged_files() const { return file_names(folder_ / "sync-staging"); }

  static EngineError::Variant failure_of(const JsonResult& result) {
    EXPECT_FALSE(result);
    return result ? EngineError::LocalOnly : result.error().variant;
  }
};

}  // namespace zelvan::test_support
