// Test support for the capture modules: a notebook in a private folder with
// the free-space probe and the wall clock pinned to values a test may change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "platform/clock.h"
#include "platform/free_space.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::test_support {

// The 64-bit left operand is needed because shifting a plain int by 40 is undefined. The value is
// 1,099,511,627,776.
inline constexpr std::uint64_t kPlentyOfSpace = std::uint64_t{1} << 40;
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// PCM bytes that tell parts apart: byte i of part `seed` is (seed * 31 + i) mod 251.
inline std::vector<std::uint8_t> pcm_part(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  // For seed 1 the bytes start 31, 32, 33 and wrap to 0 at i = 220, since 31 + 220 = 251. The
  // remainder is at most 250, so the cast loses nothing. Seeds that differ by 251 give the same
  // bytes.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((seed * 31 + i) % 251);
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Both lambdas read the members at each call, so a test that assigns free_ or now_ms_ changes
  // the very next answer.
  CaptureTest()
      : folder_("capture"),
        space_([this](const std::filesystem::path&) { return free_; }),
        clock_([this] { return now_ms_; }) {}

  void SetUp() override {
    store_ = open_notebook(folder_.path());
    ASSERT_NE(store_, nullptr);
  }

  void reopen() {
    // Destroys the old store before the second open; with a plain assignment both would be alive
    // on one folder for a moment.
    store_.reset();
    store_ = open_notebook(folder_.path());
    ASSERT_NE(store_, nullptr);
  }

  // A new microphone recording with its open journal; its id.
  std::string new_recording() {
    // Uses kStartMs and not now_ms_, so moving the clock does not change this argument.
    auto note = capture_sources::create_note(*store_, "Live", kStartMs, std::nullopt);
    EXPECT_TRUE(note) << (note ? "" : note.error().detail);
    return note ? core::domain::format_uuid(note->capture.recording_id) : std::string();
  }

  // Passing a seed other than the sequence repeats a part number with different audio. The result
  // goes back unchecked, so a test can expect a refusal.
  EngineResult<void> append(const std::string& id, std::uint64_t sequence, std::uint64_t start_ns,
                            std::size_t bytes = 640, std::optional<std::uint64_t> seed = std::nullopt) {
    const auto pcm = pcm_part(bytes, seed.value_or(sequence));
    return capture_journal::append_part(*store_, id, sequence, start_ns, pcm);
  }

  // Table names cannot be bound as parameters, so each one has its own statement. A name outside
  // the four gives -1 without a failed expectation.
  std::int64_t count(const char* table, const std::string& id) {
    std::optional<std::int64_t> n;
    auto read = [&](sql::Sql text) {
      auto row = sql::query_row<std::int64_t>(store_->db, text, {id});
      EXPECT_TRUE(row);
      if (row) n = std::get<0>(*row);
    };
    const std::string name(table);
    if (name == "audio") read(sql::Sql("SELECT COUNT(*) FROM audio WHERE note_id=?1"));
    if (name == "capture_events") read(sql::Sql("SELECT COUNT(*) FROM capture_events WHERE note_id=?1"));
    if (name == "capture_journals") read(sql::Sql("SELECT COUNT(*) FROM capture_journals WHERE note_id=?1"));
    if (name == "recording_markers") read(sql::Sql("SELECT COUNT(*) FROM recording_markers WHERE note_id=?1"));
    return n.value_or(-1);
  }

  // Every row the journal of `id` holds, as one comparable value: the
  // cursor payload and the event and audio row counts.
  struct Snapshot {
    std::vector<std::uint8_t> cursor;
    std::int64_t events = 0;
    std::int64_t parts = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(const std::string& id) {
    Snapshot out;
    auto row = sql::optional(sql::query_row<sql::Bytes>(
        store_->db, sql::Sql("SELECT payload FROM capture_journals WHERE note_id=?1"), {id}));
    EXPECT_TRUE(row);
    // A missing journal row leaves the cursor empty and does not fail the test; only a failed
    // query does.
    if (row && *row) out.cursor.assign(std::get<0>(**row).begin(), std::get<0>(**row).end());
    out.events = count("capture_events", id);
    out.parts = count("audio", id);
    return out;
  }

  capture_journal::CaptureCursor cursor_of(const std::string& id) {
    auto cursor = capture_journal::load_journal(*store_, id);
    EXPECT_TRUE(cursor && *cursor);
    return cursor && *cursor ? **cursor : capture_journal::CaptureCursor{};
  }

  // Members are built in this order and destroyed in reverse: the pinned values exist before the
  // probe and clock that read them, and the store closes while both are still pinned and the
  // folder object is alive.
  TempFolder folder_;
  std::optional<std::uint64_t> free_ = kPlentyOfSpace;
  std::int64_t now_ms_ = kStartMs;
  core::platform::testing::ScopedFreeSpace space_;
  core::platform::testing::ScopedClock clock_;
  std::unique_ptr<NotebookStore> store_;
};

// Success gives nullopt, so one comparison with an expected variant also fails when the call
// unexpectedly succeeded.
template <class T>
std::optional<EngineError::Variant> error_of(const EngineResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().variant;
}

}  // namespace zelvan::test_support
