// Test support: a notebook of the test's own with helpers that read the
// direct tables and write synced rows straight into their tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "platform/free_space.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "store/testing/notebook_fixture.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::test_support {

inline constexpr std::string_view kDocument = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kColumn = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kTask = "9b2d2a7e-4a1c-4e8e-9f8e-3f5d6c7b8a90";

// The other device of the tests: approve it with the roster's approve_peer.
inline peers::PeerScope desk_peer() {
  return {"6a2f41a3-c54c-fce8-32d2-0324e1c32e22", "0b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60", endpoint_of(9)};
}

// Marks the note recorded and ready, with one minute of committed audio,
// so that a transcript may be set on it.
inline void make_ready(NotebookStore& store, const std::string& note_id) {
  auto note = recordings::get_note(store, note_id);
  ASSERT_TRUE(note);
  note->capture.state = note_record::ManifestState::Ready;
  note_record::SegmentCommit audio;
  audio.duration_ns = 60'000'000'000;
  note->capture.committed_segments.push_back(audio);
  ASSERT_TRUE(recordings::save_note(store, *note, false, false));
}

class DirectFixture : public ::testing::Test {
 protected:
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
    ASSERT_TRUE(store_);
  }

  // "kind key force" per dirty row, in rowid order.
  std::string dirty() {
    return dump_rows(store_->db, {sql::Sql("SELECT kind||' '||key||' '||force FROM direct_dirty ORDER BY rowid")});
  }
  std::string token() {
    auto row = sql::query_row<std::string>(store_->db, sql::Sql("SELECT token FROM direct_change WHERE id=1"), {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : std::string();
  }
  void exec(sql::Sql statement, sql::Params params = {}) {
    auto done = sql::execute(store_->db, statement, params);
    ASSERT_TRUE(done) << done.error().describe();
  }
  // A row of one of the payload tables, its payload sealed for `binding`.
  sql::Bytes seal(std::string_view binding, std::string_view plaintext) {
    auto sealed = vault::seal_payload(*store_->vault, binding,
                                      {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : sql::Bytes{};
  }
  void put_document(std::string_view id, std::uint64_t version = 1) {
    const std::string record = R"({"id":")" + std::string(id) + R"(","version":)" + std::to_string(version) + "}";
    exec(sql::Sql("INSERT INTO documents VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET version=excluded.version,"
                  "payload=excluded.payload"),
         {id, version, seal("document:" + std::string(id), record)});
  }
  void put_column(std::string_view id, std::string_view title) {
    const std::string record = R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
                               R"(","status":"todo","position":4096,"archived":false,"created_at_unix_ms":1,)"
                               R"("updated_at_unix_ms":1})";
    exec(sql::Sql("INSERT INTO task_columns VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
         {id, seal("task-column:" + std::string(id), record)});
  }

  // A note being recorded; answers its id.
  std::string create_recording() {
    const core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
    auto note = capture_sources::create_note(*store_, "Call", 1700000000000, std::nullopt);
    EXPECT_TRUE(note) << (note ? "" : note.error().detail);
    return note ? core::domain::format_uuid(note->capture.recording_id) : std::string();
  }

  TempFolder folder_{"direct"};
  std::unique_ptr<NotebookStore> store_ = open_notebook(folder_.path());
};

}  // namespace zelvan::test_support
