// A recording must never lose a committed part: a process appending parts
// is killed at a random moment, and the reopened notebook must hold every
// part whose append had answered, in order and intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "documents/capture_sources.h"
#include "recordings/capture_journal.h"
#include "recordings/testing/capture_fixture.h"
#include "schema/open.h"

namespace zelvan {
namespace {

using test_support::CaptureTest;
using test_support::pcm_part;

constexpr std::uint64_t kPartNs = 20'000'000;

bool read_exactly(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: opens the notebook, starts a recording, sends its id, then
// appends parts and acknowledges each one that answered, until killed.
[[noreturn]] void append_until_killed(const std::filesystem::path& root, int out) {
  auto store = schema::open_notebook(root.string(), test_support::key_of(7), NotebookConfig{});
  if (!store) ::_exit(3);
  auto note = capture_sources::create_note(**store, "Crash", test_support::kStartMs, std::nullopt);
  if (!note) ::_exit(4);
  const std::string id = core::domain::format_uuid(note->capture.recording_id);
  if (::write(out, id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(5);
  for (std::uint64_t q = 0;; ++q) {
    const auto pcm = pcm_part(640, q);
    if (!capture_journal::append_part(**store, id, q, q * kPartNs, pcm)) ::_exit(6);
    if (::write(out, &q, sizeof q) != static_cast<ssize_t>(sizeof q)) ::_exit(7);
  }
}

using CrashTest = CaptureTest;

TEST_F(CrashTest, EveryAnsweredAppendSurvivesAKill) {
  std::mt19937 random(std::random_device{}());
  std::uint64_t acknowledged_in_all_rounds = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    store_.reset();  // the child takes the notebook's lock
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      append_until_killed(folder_.path(), fds[1]);
    }
    ::close(fds[1]);
    std::string id(36, '\0');
    const bool started = read_exactly(fds[0], id.data(), id.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 150)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "child exited with " << WEXITSTATUS(status);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    std::uint64_t acknowledged = 0;
    for (std::uint64_t q = 0; read_exactly(fds[0], &q, sizeof q);) acknowledged = q + 1;
    ::close(fds[0]);
    acknowledged_in_all_rounds += acknowledged;

    reopen();
    auto note = recordings::get_note(*store_, id);
    ASSERT_TRUE(note) << note.error().detail;
    EXPECT_EQ(note->capture.state, note_record::ManifestState::Failed);
    EXPECT_EQ(note->last_error_code, "process_interrupted");
    const auto& segments = note->capture.committed_segments;
    // The part being written when the kill came may or may not be there.
    ASSERT_GE(segments.size(), acknowledged);
    ASSERT_LE(segments.size(), acknowledged + 1);
    for (std::uint64_t q = 0; q < segments.size(); ++q) {
      EXPECT_EQ(segments[q].sequence_number, q);
      EXPECT_EQ(segments[q].monotonic_start_ns, q * kPartNs);
      auto stored = recordings::load_audio_chunk(*store_, id, q);
      ASSERT_TRUE(stored) << stored.error().detail;
      const auto expected = pcm_part(640, q);
      ASSERT_TRUE(std::equal(stored->begin(), stored->end(), expected.begin(), expected.end())) << q;
    }
  }
  // The kills came while parts were being written, not before.
  EXPECT_GT(acknowledged_in_all_rounds, 0u);
}

}  // namespace
}  // namespace zelvan
