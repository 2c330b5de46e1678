/*
 * Runs the note layer against a real notebook on disk and compares what each call answers with
 * what the rows then hold. The fixture gives each of its tests an own directory and an open store.
 * Tests seal and insert rows by hand where they need a state that the normal calls would not
 * produce, and go through `capture_sources` where a live capture with a journal is needed. Opening
 * the same directory a second time plays the part of a restart, since the open also recovers
 * unfinished work. Besides the store, the tests share the capture priority flag, which lies
 * outside the fixture, so teardown has to release it.
 */
#include "recordings/notes.h"
#include "schema/open.h"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include "capture_gate/capture_gate.h"
#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/free_space.h"
#include "recordings/capture_journal.h"
#include "sql/run.h"

namespace zelvan::recordings {
namespace {

namespace fs = std::filesystem;
using note_record::ManifestState;
using note_record::ProcessingState;

// 2^40 bytes, 1,099,511,627,776. Answered in place of the real free space, so that creating a
// recording does not depend on how full the disk of the test machine is.
constexpr std::uint64_t kPlentyOfSpace = std::uint64_t{1} << 40;

// Views the characters without copying them, so `text` must outlive the span. The callers pass it
// straight to a sealing call whose argument is still alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives another id on each call, so a test can also use one that it has not inserted as the id of
// a note that does not exist.
std::string fresh_id() { return *core::new_id(); }

// `id` must parse as a UUID, because the parsed value is taken without a check. The version stays
// at its default of 1, which the tests rely on when they expect 1 for an untouched row and 2 after
// one save. No journal is made, not even for a note in the recording state.
NotebookNote make_note(const std::string& id, ManifestState state, ProcessingState processing = ProcessingState::Idle,
                       std::string title = "note") {
  NotebookNote note;
  note.capture.recording_id = *core::domain::parse_uuid(id);
  note.capture.state = state;
  note.processing = processing;
  note.title = std::move(title);
  return note;
}

// The track id is the recording's own id, while the segment id is new on each call: two calls with
// equal arguments give segments that differ. Times are in nanoseconds, so the 20'000'000 used
// below is 20 ms.
note_record::SegmentCommit segment(const std::string& id, std::uint64_t sequence, std::uint64_t start_ns,
                                   std::uint64_t duration_ns) {
  note_record::SegmentCommit s;
  s.segment_id = *core::domain::parse_uuid(fresh_id());
  s.track_id = *core::domain::parse_uuid(id);
  s.sequence_number = sequence;
  s.monotonic_start_ns = start_ns;
  s.duration_ns = duration_ns;
  return s;
}

// Owns the directory and the store of one test. The helpers write rows directly, past the checks
// of the note layer, and read single columns back, so that a test can tell what was really stored
// from what a call answered.
class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests of one process apart. A directory of that name left by an earlier process with the
    // same id is removed before the open, which would otherwise find its notes.
    root_ = fs::temp_directory_path() / ("zelvan-notes-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    open();
  }
  void TearDown() override {
    // The planned flip goes first, so that it cannot fire once the flag is released. The flag is
    // released here because a test that stops at a failed assertion may leave it held, and the
    // next test's open would then be refused. The store is closed before its directory is removed.
    capture_priority::testing::clear();
    if (capture_priority::reserved()) capture_priority::set(false);
    store_.reset();
    fs::remove_all(root_);
  }

  void open() {
    // Closes the old store before opening the directory again, so a second call finds just what
    // reached the disk. The key is the same on each call, as the payloads sealed before must open
    // again. A failed assertion leaves only this function, with `store_` empty.
    store_.reset();
    NotebookKey key;
    key.fill(7);
    auto opened = schema::open_notebook(root_.string(), key, NotebookConfig{});
    ASSERT_TRUE(opened) << opened.error().detail;
    store_ = std::move(*opened);
  }

  // Stores `note` as its own row, sealed under its id (or under `sealed_as`).
  void insert(const NotebookNote& note, std::optional<std::string> sealed_as = {}) {
    // With `sealed_as`, both the row key and the seal use that id while the note inside keeps its
    // own. Such a payload opens and decodes, and is refused only when the ids are compared.
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    insert_text(sealed_as.value_or(id), *note_record::encode_note(note), note.version);
  }
  // Seals the text without looking at it, so a test can store JSON that is not a note, or a note
  // written in another accepted form. The seal's context has to be "note:" plus the row's id, the
  // same that reading uses, or the payload would not open.
  void insert_text(const std::string& row_id, const std::string& text, std::uint64_t version = 1) {
    auto sealed = vault::seal_payload(*store_->vault, "note:" + row_id, bytes_of(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES (?1,?2,?3)"), {row_id, version, *sealed}));
  }
  // Adds the chunk alone. The note's committed segments are not touched, so a test that needs both
  // sets them itself.
  void insert_audio(const std::string& id, std::uint64_t sequence, std::string_view pcm) {
    auto sealed = vault::seal_payload(*store_->vault, "audio:" + id + ":" + std::to_string(sequence), bytes_of(pcm));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {id, sequence, *sealed}));
  }
  // A query that fails gives -1, which no row count can equal. Answering 0 instead would let a
  // check for "no rows left" pass on a broken query.
  std::int64_t count(sql::Sql text, const std::string& id) {
    auto row = sql::query_row<std::int64_t>(store_->db, text, {id});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }
  std::int64_t audio_rows(const std::string& id) {
    return count(sql::Sql("SELECT COUNT(*) FROM audio WHERE note_id=?1"), id);
  }
  std::int64_t journal_rows(const std::string& id) {
    return count(sql::Sql("SELECT COUNT(*) FROM capture_journals WHERE note_id=?1"), id);
  }
  // Reads the version column, which lies outside the sealed payload. It shows whether a call wrote
  // the row at all: still 1 means that nothing was saved.
  std::uint64_t stored_version(const std::string& id) {
    auto row = sql::query_row<std::uint64_t>(store_->db, sql::Sql("SELECT version FROM notes WHERE id=?1"), {id});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : 0;
  }
  // Takes the regular way of creating a capture, so unlike `make_note` it leaves a journal row.
  // The free space answer holds only until this function returns; a test that then appends audio
  // or creates another recording sets its own. It fails while an earlier capture is still open.
  NotebookNote created() {
    core::platform::testing::ScopedFreeSpace space([](const fs::path&) { return kPlentyOfSpace; });
    auto note = capture_sources::create_note(*store_, "Live", 1700000000000, std::nullopt);
    EXPECT_TRUE(note) << note.error().detail;
    return note ? *note : NotebookNote{};
  }

  fs::path root_;
  std::unique_ptr<NotebookStore> store_;
};

// Success becomes an empty optional, so comparing it with an expected error simply fails instead
// of reading an error that is not there. It also lets two results be compared with each other,
// whether they succeeded or not.
template <class T>
std::optional<EngineError::Variant> error_of(const EngineResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().variant;
}

std::string id_of(const NotebookNote& note) { return core::domain::format_uuid(note.capture.recording_id); }

TEST_F(NotesTest, SecondSaveFromTheSameVersionConflictsAndKeepsTheFirst) {
  const std::string id = fresh_id();
  insert(make_note(id, ManifestState::Ready));
  // Both copies carry version 1. The first save finds 1 in the row and raises it to 2; the second
  // still carries 1, no longer matches, and must change neither title nor version.
  auto first = get_note(*store_, id);
  auto second = get_note(*store_, id);
  ASSERT_TRUE(first && second);

  first->title = "first";
  ASSERT_TRUE(save_note(*store_, *first, false, false));
  EXPECT_EQ(first->version, 2u);

  second->title = "second";
  auto refused = save_note(*store_, *second, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Conflict);

  auto stored = get_note(*store_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "first");
  EXPECT_EQ(stored->version, 2u);
  EXPECT_EQ(stored_version(id), 2u);
}

TEST_F(NotesTest, VersionAtTheLargestValueCannotBeRaised) {
  const std::string id = fresh_id();
  NotebookNote note = make_note(id, ManifestState::Ready);
  insert(note);
  // This is 2^64 - 1, where adding one would wrap around to 0. The save must answer conflict and
  // leave the row at the version 1 it was inserted with.
  note.version = std::numeric_limits<std::uint64_t>::max();
  auto refused = save_note(*store_, note, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Conflict);
  EXPECT_EQ(stored_version(id), 1u);
}

TEST_F(NotesTest, IdsAreLookedUpAsGiven) {
  const std::string id = fresh_id();
  insert(make_note(id, ManifestState::Ready));
  // Upper case, no hyphens and braces are other spellings of the stored id. They still name the
  // same UUID, yet the row key is compared as text.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');

  struct Case {
    std::string id;
    EngineError::Variant expected;
  };
  // The first four are well-formed ids, so they get as far as the lookup and find no row. The last
  // two are refused for their form, before a missing row could matter.
  const Case cases[] = {
      {upper, EngineError::NotFound},
      {bare, EngineError::NotFound},
      {"{" + id + "}", EngineError::NotFound},
      {fresh_id(), EngineError::NotFound},
      {"not-a-uuid", EngineError::InvalidIdentifier},
      {"", EngineError::InvalidIdentifier},
  };
  // All five operations have to agree on the answer, so a caller can tell a malformed id from an
  // absent note whichever operation it used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(get_note(*store_, c.id)), c.expected);
    EXPECT_EQ(error_of(set_processing(*store_, c.id, ProcessingState::Idle)), c.expected);
    EXPECT_EQ(error_of(fail_recording(*store_, c.id, FailureCode::Cancelled)), c.expected);
    EXPECT_EQ(error_of(finish_recording(*store_, c.id)), c.expected);
    EXPECT_EQ(error_of(delete_note(*store_, c.id)), c.expected);
  }
  // The note under the canonical spelling is still there, so none of the refused calls, the
  // deletion included, reached it by way of another spelling.
  EXPECT_TRUE(get_note(*store_, id));
}

TEST_F(NotesTest, StoredRowsThatDoNotBelongAreRefused) {
  // A payload copied from another row does not open under this row's id.
  const std::string source = fresh_id();
  const std::string copy = fresh_id();
  // The payload is sealed under "note:" plus the source id. The copied row asks for it under its
  // own id, so it fails to open, and both ways of reading report that alike.
  insert(make_note(source, ManifestState::Ready));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes SELECT ?1, version, payload FROM notes WHERE id=?2"),
                           {copy, source}));
  for (auto read : {load_note(*store_, copy), get_note(*store_, copy)}) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().variant, EngineError::AuthenticationFailed);
  }

  // Sealed for this row, but holding another note.
  const std::string other = fresh_id();
  // Here the payload does open, as it was sealed for this row, and only the id inside is wrong.
  // The two readers name this differently: `load_note` answers authentication_failed, `get_note`
  // unsupported_version.
  insert(make_note(fresh_id(), ManifestState::Ready), other);
  auto raw = load_note(*store_, other);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().variant, EngineError::AuthenticationFailed);
  auto current = get_note(*store_, other);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().variant, EngineError::UnsupportedVersion);

  // Another schema version.
  const std::string later = fresh_id();
  NotebookNote v2 = make_note(later, ManifestState::Ready);
  // The schema version describes the form of the note and lies in the payload. It is not the save
  // counter in the version column, which stays 1 here.
  v2.schema_version = 2;
  insert(v2);
  auto newer = get_note(*store_, later);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().variant, EngineError::UnsupportedVersion);

  // Not a note at all.
  const std::string junk = fresh_id();
  insert_text(junk, R"({"title":"no note"})");
  auto broken = get_note(*store_, junk);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().variant, EngineError::Json);
}

TEST_F(NotesTest, DeleteLeavesTheSyncMarkerAndTakesTheAudio) {
  const std::string id = fresh_id();
  NotebookNote note = make_note(id, ManifestState::Ready);
  // Two segments end to end, 0 to 20 ms and 20 to 40 ms, each with an audio row of the same
  // sequence number.
  note.capture.committed_segments = {segment(id, 0, 0, 20'000'000), segment(id, 1, 20'000'000, 20'000'000)};
  insert(note);
  insert_audio(id, 0, std::string(640, 'a'));
  insert_audio(id, 1, std::string(640, 'b'));
  // A second note with audio of its own shows that the deletion takes only the rows of the id it
  // was given.
  const std::string kept = fresh_id();
  insert(make_note(kept, ManifestState::Ready));
  insert_audio(kept, 0, "keep");

  ASSERT_TRUE(delete_note(*store_, id));
  auto gone = get_note(*store_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().variant, EngineError::NotFound);
  EXPECT_EQ(audio_rows(id), 0);
  EXPECT_EQ(audio_rows(kept), 1);

  // The deleted note had no sync row, so the deletion makes one: remote version 0, no base hash,
  // marked deleted.
  auto marker = sql::query_row<std::int64_t, std::optional<std::string>, std::int64_t>(
      store_->db, sql::Sql("SELECT remote_version, base_hash, deleted FROM sync_state WHERE id=?1"), {id});
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::make_tuple(std::int64_t{0}, std::optional<std::string>(), std::int64_t{1}));

  // A note already synced keeps its remote version and gets the mark.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO sync_state VALUES (?1,5,'abc',0)"), {kept}));
  // The row for this note already exists with remote version 5. The deletion must update it, as
  // writing a new marker over it would set the version back to 0 and lose what the remote side
  // holds.
  ASSERT_TRUE(delete_note(*store_, kept));
  auto synced = sql::query_row<std::int64_t, std::int64_t>(
      store_->db, sql::Sql("SELECT remote_version, deleted FROM sync_state WHERE id=?1"), {kept});
  ASSERT_TRUE(synced);
  EXPECT_EQ(*synced, std::make_tuple(std::int64_t{5}, std::int64_t{1}));
}

TEST_F(NotesTest, NotesInUseAreNotDeleted) {
  // Each pair has one reason to refuse: the first two are busy with a finished capture, the third
  // has idle processing but a capture still being finalized. Either reason has to be enough by
  // itself.
  for (auto [state, processing] : {std::pair{ManifestState::Ready, ProcessingState::Transcribing},
                                   std::pair{ManifestState::Ready, ProcessingState::Generating},
                                   std::pair{ManifestState::Finalizing, ProcessingState::Idle}}) {
    const std::string id = fresh_id();
    insert(make_note(id, state, processing));
    auto refused = delete_note(*store_, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::Conflict);
    EXPECT_TRUE(get_note(*store_, id));
  }
}

TEST_F(NotesTest, ListIsNewestFirstAndMatchesAnyTextCaseInsensitively) {
  const std::string oldest = fresh_id();
  const std::string middle = fresh_id();
  const std::string newest = fresh_id();
  const std::string last_edit = fresh_id();

  NotebookNote spoken = make_note(oldest, ManifestState::Ready, ProcessingState::Idle, "Standup");
  note_record::TranscriptBundle bundle;
  note_record::TranscriptSegment said;
  // Lower-casing that knows only ASCII would leave "Ä" as it is, and the query "ärger" would miss
  // this segment. The four notes each carry their word in a different place: segment, generated
  // action, title and edit.
  said.text = "Der ÄRGER mit dem Release";
  bundle.segments.push_back(said);
  spoken.transcripts.push_back(bundle);
  insert(spoken);

  NotebookNote generated = make_note(middle, ManifestState::Ready, ProcessingState::Idle, "Planning");
  note_record::Generation generation;
  note_record::DraftAction action;
  action.task = "Send the BUDGET";
  generation.draft.actions.push_back(action);
  generated.generations.push_back(generation);
  insert(generated);

  insert(make_note(newest, ManifestState::Ready, ProcessingState::Idle, "Ärger im Büro"));

  NotebookNote edited = make_note(last_edit, ManifestState::Ready, ProcessingState::Idle, "Retro");
  note_record::UserNoteRevision edit;
  edit.body_markdown = "- budget is fine";
  edited.edits.push_back(edit);
  insert(edited);

  // Reduces the notes to their ids, so one comparison checks both which notes were found and in
  // which order.
  auto ids = [](const std::vector<NotebookNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(id_of(n));
    return out;
  };
  auto all = list_notes(*store_, "");
  ASSERT_TRUE(all);
  // `make_note` sets no creation time, so the four notes do not differ in it. The expected order
  // is the reverse of the order in which they were inserted.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{last_edit, newest, middle, oldest}));

  auto anger = list_notes(*store_, "ärger");
  ASSERT_TRUE(anger);
  EXPECT_EQ(ids(*anger), (std::vector<std::string>{newest, oldest}));  // title and segment text
  auto budget = list_notes(*store_, "Budget");
  ASSERT_TRUE(budget);
  EXPECT_EQ(ids(*budget), (std::vector<std::string>{last_edit, middle}));  // edit and generated task
  auto none = list_notes(*store_, "nothing like it");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A save moves no note in the order: it is by insertion.
  auto note = get_note(*store_, oldest);
  // Saves the oldest note unchanged, which raises its version to 2. It must stay last in the list.
  ASSERT_TRUE(note && save_note(*store_, *note, false, false));
  auto again = list_notes(*store_, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(*again), ids(*all));

  auto answer = list_command(*store_, "budget");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_array());
  EXPECT_EQ(answer->as_array().size(), 2u);
}

TEST_F(NotesTest, ListGivesWayToCapture) {
  for (int i = 0; i < 3; ++i) insert(make_note(fresh_id(), ManifestState::Ready));

  // The flag is already held when the listing starts, so it is refused at its first check.
  capture_priority::set(true);
  auto held = list_notes(*store_, "");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);

  // Check 1 starts the listing, check k + 1 comes before note k. Setting
  // the flag to the value it already has still moves its change counter.
  struct Case {
    const char* name;
    std::uint64_t check;
    bool reserved;
  };
  // With three notes there are four checks. Check 2 comes before the first note and check 4 before
  // the third, when two notes have already been read; the listing is then refused as a whole and
  // no part of it is answered. In the last case the flag is not held at any time, and only its
  // change counter gives the change away.
  for (const Case c : {Case{"reserved before the first note", 2, true}, Case{"reserved before the third note", 4, true},
                       Case{"changed before the second note", 3, false}}) {
    SCOPED_TRACE(c.name);
    capture_priority::testing::flip_at_check(c.check, c.reserved);
    EXPECT_EQ(error_of(list_notes(*store_, "")), EngineError::CapturePriority);
    // The planned flip is removed before the flag is released, so that nothing carries over into
    // the next case.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
  EXPECT_TRUE(list_notes(*store_, ""));
}

TEST_F(NotesTest, CreateOpensACaptureJournal) {
  const NotebookNote note = created();
  const std::string id = id_of(note);
  EXPECT_EQ(note.capture.state, ManifestState::Recording);
  EXPECT_TRUE(note.capture_journal);
  EXPECT_FALSE(note.capture_group_id);
  EXPECT_EQ(note.capture_source, note_record::CaptureSource::Microphone);
  EXPECT_EQ(note.title, "Live");
  EXPECT_EQ(note.created_at_unix_ms, 1700000000000);
  EXPECT_EQ(note.version, 1u);
  EXPECT_EQ(journal_rows(id), 1);

  auto stored = get_note(*store_, id);
  ASSERT_TRUE(stored) << stored.error().detail;
  // Compares the whole note: reading the row and applying the still empty journal must give
  // exactly what the creation answered.
  EXPECT_EQ(*stored, note);

  // One capture at a time.
  core::platform::testing::ScopedFreeSpace space([](const fs::path&) { return kPlentyOfSpace; });
  // There is ample free space, so the refusal can only come from the first capture still being
  // open.
  auto second = capture_sources::create_note(*store_, "Second", 1, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().variant, EngineError::Conflict);
}

TEST_F(NotesTest, CreateRefusesWithoutRoomOrWithBadSources) {
  const std::uint64_t minimum = store_->config.minimum_free_storage_bytes;
  struct Case {
    const char* name;
    // Empty stands for a volume whose free space cannot be read. That is an io failure and is kept
    // apart from storage_pressure, which needs a figure that is too small.
    std::optional<std::uint64_t> free;
    std::vector<note_record::CaptureSource> sources;
    std::optional<EngineError::Variant> expected;
  };
  using note_record::CaptureSource;
  const Case cases[] = {
      {"no sources", kPlentyOfSpace, {}, EngineError::InvalidConfig},
      {"repeated source", kPlentyOfSpace, {CaptureSource::Microphone, CaptureSource::Microphone},
       EngineError::InvalidConfig},
      {"three sources", kPlentyOfSpace,
       {CaptureSource::Microphone, CaptureSource::SystemAudio, CaptureSource::Microphone}, EngineError::InvalidConfig},
      {"unreadable free space", std::nullopt, {CaptureSource::Microphone}, EngineError::Io},
      {"one byte short", minimum - 1, {CaptureSource::Microphone}, EngineError::StoragePressure},
  };
  // The cases for bad sources have plenty of space and those for bad space have a valid source, so
  // each refusal has a single cause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::platform::testing::ScopedFreeSpace space([&](const fs::path&) { return c.free; });
    auto made = capture_sources::create_recording(*store_, "t", 0, std::nullopt, c.sources);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().variant, *c.expected);
  }
  // The refused creations left no rows behind, not even the one with a repeated source, whose
  // first entry is valid by itself.
  auto empty = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT COUNT(*) FROM notes"), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<0>(*empty), 0);

  // Exactly the minimum is enough; two sources share one group.
  core::platform::testing::ScopedFreeSpace space([&](const fs::path&) { return minimum; });
  const auto group = core::domain::parse_uuid(fresh_id());
  // The limit counts as enough: `minimum` passes where `minimum - 1` was refused above. The notes
  // come back in the order of the sources given, and each has a recording id of its own although
  // they share the group.
  auto pair = capture_sources::create_recording(*store_, "t", 0, std::nullopt,
                                                std::vector{CaptureSource::SystemAudio, CaptureSource::Microphone}, group);
  ASSERT_TRUE(pair) << pair.error().detail;
  const auto& notes = pair->notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].capture_source, CaptureSource::SystemAudio);
  EXPECT_EQ(notes[1].capture_source, CaptureSource::Microphone);
  EXPECT_EQ(notes[0].capture_group_id, group);
  EXPECT_EQ(notes[1].capture_group_id, group);
  EXPECT_NE(notes[0].capture.recording_id, notes[1].capture.recording_id);
}

TEST_F(NotesTest, GapNeedsAnOpenCapture) {
  const std::string ready = fresh_id();
  insert(make_note(ready, ManifestState::Ready));
  struct Case {
    std::string id;
    EngineError::Variant expected;
  };
  // A ready note exists but has no open capture, hence conflict. An unused id has no row, and the
  // last one is not a UUID.
  for (const Case& c : {Case{ready, EngineError::Conflict}, Case{fresh_id(), EngineError::NotFound},
                        Case{"nope", EngineError::InvalidIdentifier}}) {
    SCOPED_TRACE(c.id);
    auto gap = record_gap(*store_, c.id, 0, 10);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().variant, c.expected);
  }

  // An open, running capture takes the gap into its timeline.
  const NotebookNote live = created();
  auto gap = record_gap(*store_, id_of(live), 0, 10);
  ASSERT_TRUE(gap) << gap.error().detail;
  ASSERT_EQ(gap->capture.gaps.size(), 1u);
  EXPECT_EQ(gap->capture.gaps[0].reason, note_record::GapReason::OsInterruption);
  // The gap is also stored, as one row among the capture's events, and not just added to the note
  // that was answered.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM capture_events WHERE note_id=?1"), id_of(live)), 1);
}

TEST_F(NotesTest, RecordingStateChanges) {
  struct Case {
    const char* name;
    ManifestState from;
    bool with_audio;
    std::function<EngineResult<NotebookNote>(NotebookStore&, const std::string&)> operation;
    // When this is set the operation must fail with it and leave the row unwritten. The
    // expectations after it are then not read, which is why those cases leave them empty.
    std::optional<EngineError::Variant> refused;
    ManifestState to;
    ProcessingState processing;
    std::optional<std::string> code;
  };
  const auto finish = [](NotebookStore& s, const std::string& id) { return finish_recording(s, id); };
  const auto fail = [](NotebookStore& s, const std::string& id) {
    return fail_recording(s, id, FailureCode::TranscriptionFailed);
  };
  const auto generating = [](NotebookStore& s, const std::string& id) {
    return set_processing(s, id, ProcessingState::Generating);
  };
  // Finishing asks for audio first: with it, a running or paused capture becomes ready; without
  // it, the note fails, though an idle capture stays idle and only its processing fails. Failing a
  // ready note likewise keeps the capture ready, because the recording itself is complete.
  // Finalizing and failed captures with audio cannot be finished.
  const Case cases[] = {
      {"finish recording with audio", ManifestState::Recording, true, finish, {}, ManifestState::Ready,
       ProcessingState::Idle, "old"},
      {"finish paused with audio", ManifestState::Paused, true, finish, {}, ManifestState::Ready,
       ProcessingState::Idle, "old"},
      {"finish finalizing with audio", ManifestState::Finalizing, true, finish, EngineError::RecordingState, {}, {}, {}},
      {"finish failed with audio", ManifestState::Failed, true, finish, EngineError::RecordingState, {}, {}, {}},
      {"finish recording without audio", ManifestState::Recording, false, finish, {}, ManifestState::Failed,
       ProcessingState::Failed, "capture_interrupted"},
      {"finish idle without audio", ManifestState::Idle, false, finish, {}, ManifestState::Idle,
       ProcessingState::Failed, "capture_interrupted"},
      {"fail paused", ManifestState::Paused, true, fail, {}, ManifestState::Failed, ProcessingState::Failed,
       "transcription_failed"},
      {"fail ready", ManifestState::Ready, true, fail, {}, ManifestState::Ready, ProcessingState::Failed,
       "transcription_failed"},
      {"set_processing on ready", ManifestState::Ready, true, generating, {}, ManifestState::Ready,
       ProcessingState::Generating, std::nullopt},
      {"set_processing on recording", ManifestState::Recording, true, generating, EngineError::Conflict, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fresh_id();
    NotebookNote note = make_note(id, c.from);
    // An earlier error is put in so that three outcomes can be told apart: a successful finish
    // keeps "old", a failure replaces it, and `set_processing` clears it.
    note.last_error_code = "old";
    // "With audio" means a committed segment in the note. No audio row is stored, so the choice
    // between ready and failed rests on the segments.
    if (c.with_audio) note.capture.committed_segments = {segment(id, 0, 0, 20'000'000)};
    insert(note);

    auto changed = c.operation(*store_, id);
    if (c.refused) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().variant, *c.refused);
      EXPECT_EQ(stored_version(id), 1u);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().detail;
    auto stored = get_note(*store_, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *changed);
    EXPECT_EQ(stored->capture.state, c.to);
    EXPECT_EQ(stored->processing, c.processing);
    EXPECT_EQ(stored->last_error_code, c.code);
    // Version 2 shows that the row was written exactly once for the change.
    EXPECT_EQ(stored->version, 2u);
    EXPECT_EQ(stored->capture.committed_segments.size(), c.with_audio ? 1u : 0u);
  }
}

TEST_F(NotesTest, FinishingAReadyNoteWritesNothing) {
  const std::string id = fresh_id();
  insert(make_note(id, ManifestState::Ready));
  // The case table above expects version 2 after each accepted change. A note that is already
  // ready is the exception: finishing it again is answered as it stands and the version stays 1.
  auto finished = finish_recording(*store_, id);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->version, 1u);
  EXPECT_EQ(stored_version(id), 1u);
}

TEST_F(NotesTest, EndingACaptureClosesItsJournal) {
  const NotebookNote live = created();
  const std::string id = id_of(live);
  // Goes through the command to check the JSON answer as well. Nothing was recorded, so the
  // capture ends as interrupted and not as ready.
  auto finished = finish_command(*store_, id);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(*finished->find("last_error_code"), core::json::Value("capture_interrupted"));
  EXPECT_EQ(*finished->find("capture_journal"), core::json::Value(false));
  EXPECT_EQ(journal_rows(id), 0);
  // The journal row is gone by now, so the tail kept on the store is what the live reader has left
  // of this recording's end.
  ASSERT_TRUE(store_->capture_tail);
  EXPECT_EQ(store_->capture_tail->recording_id, live.capture.recording_id);

  // The next capture may begin, and drops the tail of this one.
  created();
  // A tail that outlived the start of a new capture would belong to another recording than the one
  // now running.
  EXPECT_FALSE(store_->capture_tail);
}

TEST_F(NotesTest, ReopeningFailsWorkLeftUnfinished) {
  // A capture that crashed after storing audio (its timeline already in the note).
  const std::string crashed = fresh_id();
  // Built by hand without a journal, with the segments already in the note, so that recovery meets
  // both kinds of unfinished capture: this one and the journalled one below.
  NotebookNote recording = make_note(crashed, ManifestState::Recording);
  recording.capture.committed_segments = {segment(crashed, 0, 0, 20'000'000), segment(crashed, 1, 20'000'000, 20'000'000)};
  insert(recording);
  insert_audio(crashed, 0, std::string(640, 'x'));
  insert_audio(crashed, 1, std::string(640, 'y'));
  // A capture left with an open journal, a note left transcribing, and an idle one.
  const std::string journalled = id_of(created());
  const std::string busy = fresh_id();
  insert(make_note(busy, ManifestState::Ready, ProcessingState::Transcribing));
  const std::string idle = fresh_id();
  insert(make_note(idle, ManifestState::Ready, ProcessingState::Idle));

  // The restart: the store is closed with the work unfinished and opened again on the same
  // directory, which runs the recovery.
  open();

  for (const std::string& id : {crashed, journalled}) {
    auto note = get_note(*store_, id);
    ASSERT_TRUE(note) << note.error().detail;
    EXPECT_EQ(note->capture.state, ManifestState::Failed);
    EXPECT_EQ(note->processing, ProcessingState::Failed);
    EXPECT_EQ(note->last_error_code, "process_interrupted");
    EXPECT_FALSE(note->capture_journal);
    EXPECT_EQ(journal_rows(id), 0);
  }
  auto kept = get_note(*store_, crashed);
  ASSERT_TRUE(kept);
  // Failing the capture must not cost what was recorded. Both segments and both audio rows remain,
  // and chunk 1 still opens with its own bytes.
  EXPECT_EQ(kept->capture.committed_segments.size(), 2u);
  EXPECT_EQ(audio_rows(crashed), 2);
  auto chunk = load_audio_chunk(*store_, crashed, 1);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::string(chunk->begin(), chunk->end()), std::string(640, 'y'));

  auto transcribing = get_note(*store_, busy);
  ASSERT_TRUE(transcribing);
  // Only the processing was interrupted here, so the finished capture stays ready.
  EXPECT_EQ(transcribing->capture.state, ManifestState::Ready);
  EXPECT_EQ(transcribing->processing, ProcessingState::Failed);
  EXPECT_EQ(transcribing->last_error_code, "process_interrupted");
  // The idle note had nothing to recover and was not written: its version is still 1.
  EXPECT_EQ(stored_version(idle), 1u);
}

// The open reads the states of most notes without decoding them; a note
// stored in a form that reading does not take is decoded in full, and is
// recovered all the same.
TEST_F(NotesTest, ReopeningFailsUnfinishedWorkStoredInAnyAcceptedForm) {
  struct Case {
    const char* what;
    ManifestState state;
    ProcessingState processing;
    std::function<std::string(std::string)> form;
  };
  // Each form turns the usual text of a note into another spelling of the same note. The state or
  // the processing that recovery has to notice is therefore not written in the usual way, and
  // overlooking it would leave the note unfinished after the open.
  const Case cases[] = {
      {"processing as one-member object", ManifestState::Ready, ProcessingState::Generating,
       [](std::string text) {
         // The replaced text must occur in the encoded note. If the encoding changed, `find` would
         // give npos and `replace` would throw, so the case cannot quietly run on the usual form.
         // The next form works in the same way.
         const std::string from = R"("processing":"generating")";
         return text.replace(text.find(from), from.size(), R"("processing":{"generating":null})");
       }},
      {"capture state as one-member object", ManifestState::Paused, ProcessingState::Idle,
       [](std::string text) {
         const std::string from = R"("state":"paused")";
         return text.replace(text.find(from), from.size(), R"("state":{"paused":null})");
       }},
      {"the array form", ManifestState::Ready, ProcessingState::Transcribing,
       [](std::string text) {
         // Every member by its place, those left out as null.
         const auto value = core::json::parse(text).value();
         core::json::Value array = core::json::Value::array();
         // In the array form a member is known only by its position, so this order is part of the
         // format. An absent member has to be filled with null, or those after it would each move
         // up one place and be read as something else.
         for (const char* name : {"schema_version", "capture_source", "capture_group_id", "capture_journal", "version",
                                  "title", "created_at_unix_ms", "capture", "processing", "last_error_code",
                                  "transcripts", "generations", "edits"}) {
           const core::json::Value* member = value.find(name);
           array.push(member != nullptr ? *member : core::json::Value());
         }
         return core::json::write(array).value_or("");
       }},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = fresh_id();
    ids.push_back(id);
    insert_text(id, c.form(*note_record::encode_note(make_note(id, c.state, c.processing))));
    // Shows before the restart that the form is accepted, so a failure after it points to the
    // recovery and not to the decoding.
    ASSERT_TRUE(get_note(*store_, id)) << c.what;
  }

  open();

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto note = get_note(*store_, ids[i]);
    ASSERT_TRUE(note) << note.error().detail;
    // The paused capture was active and becomes failed; the two ready ones stay ready and only
    // their processing fails.
    EXPECT_EQ(note->capture.state,
              cases[i].state == ManifestState::Paused ? ManifestState::Failed : cases[i].state);
    EXPECT_EQ(note->processing, ProcessingState::Failed);
    EXPECT_EQ(note->last_error_code, "process_interrupted");
  }
}

TEST_F(NotesTest, OpeningGivesWayToACaptureHoldingPriority) {
  // Recovery at open is background work: while a recording holds priority
  // the open is refused and the interrupted capture stays as it was; once
  // priority is released, the open recovers it.
  const std::string journalled = id_of(created());
  // The notebook must be closed before priority is set, since the refusal to be tested is that of
  // a new open.
  store_.reset();
  capture_priority::set(true);
  NotebookKey key;
  // The key has to match the one in `open`, so that priority is the only reason for the refusal.
  key.fill(7);
  auto refused = schema::open_notebook(root_.string(), key, NotebookConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  open();
  // The first sign that the refused open recovered nothing halfway: the second one still finds the
  // journal, fails the capture and removes the row.
  auto note = get_note(*store_, journalled);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture.state, ManifestState::Failed);
  EXPECT_EQ(note->last_error_code, "process_interrupted");
  EXPECT_EQ(journal_rows(journalled), 0);
}

TEST_F(NotesTest, AudioChunksOpenOnlyUnderTheirOwnPlace) {
  const std::string id = fresh_id();
  insert(make_note(id, ManifestState::Ready));
  insert_audio(id, 0, "pcm0");
  auto missing = load_audio_chunk(*store_, id, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::Database);

  // Copies the sealed bytes of chunk 0 to sequence 1. They were sealed under "audio:" + id + ":0"
  // and are now opened under ":1", so a chunk moved within its own recording is refused too.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio SELECT note_id, 1, payload FROM audio WHERE note_id=?1"),
                           {id}));
  auto moved = load_audio_chunk(*store_, id, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(NotesTest, KeptNotesAnswerWhatTheStoredRowsHoldNow) {
  // The kept notes are read after every change to the rows and the journal
  // and must answer exactly what get_note answers at that moment.
  const std::string ready = fresh_id();
  NotebookNote note = make_note(ready, ManifestState::Ready);
  note.capture.committed_segments = {segment(ready, 0, 0, 20'000'000), segment(ready, 1, 20'000'000, 20'000'000)};
  insert(note);
  const std::string live = id_of(created());
  const std::string other = fresh_id();
  insert(make_note(other, ManifestState::Ready));
  // Replaces the payload behind the note layer's back. A kept note checked only by its version
  // number would still look current after this; comparing the sealed bytes finds the change.
  const auto rewrite = [&](const NotebookNote& changed) {
    // The row's version column stays as it is: only the sealed bytes change.
    const std::string text = *note_record::encode_note(changed);
    auto sealed = vault::seal_payload(*store_->vault, "note:" + ready, bytes_of(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {ready, *sealed}));
  };
  // Three variants of one note: a start moved by 1 ns, from 20'000'000 to 20'000'001, one segment
  // fewer, and another title. The first two are written as they are, while of the third only the
  // title is used.
  NotebookNote moved = note;
  moved.capture.committed_segments[1].monotonic_start_ns += 1;
  NotebookNote shorter = note;
  shorter.capture.committed_segments.pop_back();
  NotebookNote renamed = note;
  renamed.title = "renamed";

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in this order and build on each other: the new title is saved over the note that
  // has just lost a segment, and the row has to be removed before it can be inserted again. Two
  // steps leave the note unreadable, the one with another row's payload and the one without the
  // row.
  const Step steps[] = {
      {"as stored", [] {}},
      {"read again unchanged", [] {}},
      {"a segment's start moved, same version", [&] { rewrite(moved); }},
      {"a segment dropped, same version", [&] { rewrite(shorter); }},
      {"saved with a new title", [&] {
         auto current = get_note(*store_, ready);
         ASSERT_TRUE(current);
         current->title = renamed.title;
         ASSERT_TRUE(save_note(*store_, *current, false, false));
       }},
      {"another row's payload", [&] {
         ASSERT_TRUE(sql::execute(store_->db,
                                  sql::Sql("UPDATE notes SET payload=(SELECT payload FROM notes WHERE id=?2) "
                                           "WHERE id=?1"),
                                  {ready, other}));
       }},
      {"the original bytes again", [&] { rewrite(note); }},
      {"a part added to the live capture's journal", [&] {
         core::platform::testing::ScopedFreeSpace space([](const fs::path&) { return kPlentyOfSpace; });
         const std::string pcm(3200, '\x01');
         ASSERT_TRUE(capture_journal::append_part(*store_, live, 0, 0, bytes_of(pcm)));
       }},
      {"the row removed", [&] {
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes WHERE id=?1"), {ready}));
       }},
      {"stored again", [&] { insert(note); }},
  };
  // Separate from the notes kept on the notebook, which `list_notes` uses below. Both live through
  // all the steps, so either would show a stale note if it missed a change.
  KeptNotes kept;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const std::string& id : {ready, live, other}) {
      auto fresh = get_note(*store_, id);
      auto reused = kept.get(*store_, id);
      // The outcomes are compared first. Past this line both results hold a note or both hold an
      // error, so looking at `fresh` alone is enough before reading `reused`.
      ASSERT_EQ(error_of(reused), error_of(fresh)) << id;
      if (fresh) {
        EXPECT_EQ(*reused, *fresh) << id;
      }
    }
    // All three ids were asked for in this step, so the notes that could be read are kept and the
    // next step starts from them.
    kept.drop_unread();
    // Listing the notes goes through the notes kept on the notebook: it
    // answers every note that get_note answers, as get_note answers it.
    auto listed = list_notes(*store_, "");
    ASSERT_TRUE(listed);
    // Counts the notes the list should hold. With another row's payload under `ready`, for
    // example, the other two still read, so two notes are expected and the damaged one is left out
    // without failing the list.
    std::size_t readable = 0;
    for (const std::string& id : {ready, live, other}) {
      const bool reads = get_note(*store_, id).has_value();
      readable += reads ? 1 : 0;
      // Kept while it reads; a row gone or not read is let go.
      EXPECT_EQ(store_->kept_notes && store_->kept_notes->holds(id), reads) << id;
    }
    EXPECT_EQ(listed->size(), readable);
    for (const NotebookNote& in_list : *listed) {
      auto fresh = get_note(*store_, id_of(in_list));
      ASSERT_TRUE(fresh) << id_of(in_list);
      EXPECT_EQ(in_list, *fresh) << id_of(in_list);
    }
  }
  // The part appended to the journal appears as one committed segment, so the kept note is brought
  // up to date with its journal and not answered as it was first decoded.
  auto live_note = kept.get(*store_, live);
  ASSERT_TRUE(live_note);
  EXPECT_EQ(live_note->capture.committed_segments.size(), 1u);

  // A malformed id is refused as `get_note` refuses it, and is not taken for a note that merely is
  // not kept yet.
  auto not_an_id = kept.get(*store_, "not-a-uuid");
  ASSERT_FALSE(not_an_id);
  EXPECT_EQ(not_an_id.error().variant, EngineError::InvalidIdentifier);
}

TEST(CaptureTail, KeepsTheLastTwentySecondsOfTheLast128Segments) {
  // A store without a database is enough, as the tail is worked out from the manifest and kept in
  // memory.
  NotebookStore store;
  note_record::RecordingManifest manifest;
  const std::string id = fresh_id();
  manifest.recording_id = *core::domain::parse_uuid(id);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Segment i covers second i to i + 1, so the 200 segments reach to 200 s and the gap after them
  // extends the recording to 205 s.
  for (std::uint64_t i = 0; i < 200; ++i) manifest.committed_segments.push_back(segment(id, i, i * kSecond, kSecond));
  note_record::RecordingGap gap;
  gap.monotonic_start_ns = 200 * kSecond;
  gap.duration_ns = 5 * kSecond;
  manifest.gaps.push_back(gap);

  capture_journal::remember_settled_tail(store, manifest);
  ASSERT_TRUE(store.capture_tail);
  const store::CaptureTail& tail = *store.capture_tail;
  EXPECT_EQ(tail.recording_id, manifest.recording_id);
  // One past the last sequence number, 199. The end counts the gap too, which moves the 20 second
  // window: without it the window would begin at 180 s.
  EXPECT_EQ(tail.next_sequence, 200u);
  EXPECT_EQ(tail.end_ns, 205 * kSecond);
  // The recording ends at 205 s: segments ending after 185 s are kept.
  ASSERT_EQ(tail.retained_segments.size(), 15u);
  EXPECT_EQ(tail.retained_segments.front().sequence_number, 185u);
  EXPECT_EQ(tail.retained_segments.back().sequence_number, 199u);
}

}  // namespace
}  // namespace zelvan::recordings
