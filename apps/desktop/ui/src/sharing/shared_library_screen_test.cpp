// The "Shared with me" list and the read-only pages it opens: a shared
// note with its recordings and, under the access rule, the owner's audio;
// a shared notebook's overview; and what an account change or an ended
// share does to pages already open.
#include "sharing/shared_library_screen.h"

#include <QDialog>
#include <QFileDialog>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <deque>
#include <map>

#include "engine/platform_signals.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "fake_device_sync.h"
#include "fake_file_dialogs.h"
#include "fake_notebook/scripted_playback.h"
#include "fake_notebook/task_wait.h"
#include "fake_shared_media.h"
#include "notes/notebook_overview_screen.h"
#include "playback/playback.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "sharing/shared_media_card.h"
#include "sharing/sharing_memberships.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/icons.h"

using core::json::Value;
using desktop_testing::FakeDeviceSync;
using desktop_testing::json;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::testing::FakeSharedMediaEngine;
using zelvan::testing::wait;
using zelvan::ui::SharedLibraryScreen;
using zelvan::ui::SharedNoteScreen;

namespace shared_library_fixture {

// The engine of the recipient's notebook: the sharing list and get answers
// as the test scripts them (in order, the last one again), the media of one
// shared note, and every command's route.
class SharedNotebookEngine final : public zelvan::ui::NotebookApi {
 public:
  // One scripted reply. When it is served, the latch is awaited first, then a failure is thrown,
  // and only without a failure is the data returned, so a reply can be held and still fail.
  struct Answer {
    Value data;
    std::optional<zelvan::ui::StorageFailure> failure;
    std::optional<zelvan::ui::Latch> hold;
  };

  FakeSharedMediaEngine media;
  // One queue per action. The front entry is used up only while another one follows it, so a
  // single entry serves any number of calls.
  std::map<std::string, std::deque<Answer>> answers;
  // Every command received, stored as it arrived. Tests read it by position, so the order of
  // sending is part of what they check.
  std::vector<Value> commands;

  // Appends to the queue and replaces nothing. To change the script halfway through a test, clear
  // answers[action] first, or the entry still standing there is served before the new one.
  void answer(const std::string& action, Value data) { answers[action].push_back(Answer{std::move(data), {}, {}}); }
  void refuse(const std::string& action) {
    answers[action].push_back(
        Answer{Value(), zelvan::ui::StorageFailure(QStringLiteral("not_found"), QStringLiteral("No such share.")), {}});
  }
  // The test keeps its own copy of the latch and opens that one to let the held call go on.
  void hold(const std::string& action, Value data, zelvan::ui::Latch latch) {
    answers[action].push_back(Answer{std::move(data), {}, std::move(latch)});
  }
  // The sharing actions sent, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    // Both lookups are dereferenced unchecked, so this and count() need every recorded command to
    // carry an inner command with a text action.
    for (const Value& command : commands) out.push_back(command.find("command")->find("action")->as_string());
    return out;
  }
  int count(const std::string& action) const {
    int sent = 0;
    for (const std::string& each : actions()) sent += each == action ? 1 : 0;
    return sent;
  }

  // The command is taken by value because the coroutine can be suspended long after the caller's
  // expression has ended.
  QCoro::Task<Value> call(Value command) override {
    // Recorded before anything can wait or throw, so held and refused commands are counted as sent
    // too.
    commands.push_back(command);
    // The op is looked at before the action, so an export is passed to the media without needing
    // an action at all.
    const Value* op = command.find("op");
    if (op != nullptr && op->is_string() && op->as_string() == "export") {
      co_return co_await media.call(std::move(command));
    }
    // A copy of the text, since the command it comes from is moved away in the media branch below.
    const std::string action = command.find("command")->find("action")->as_string();
    if (action == "media_list" || action == "media_read") {
      Value reply = co_await media.call(std::move(command));
      co_return reply;
    }
    auto found = answers.find(action);
    // An action without a script, or one whose queue a test has cleared, fails as an unknown
    // command, so a request the test did not expect does not succeed by accident.
    if (found == answers.end() || found->second.empty()) {
      throw zelvan::ui::StorageFailure(QStringLiteral("invalid_command"), QStringLiteral("Unknown command."));
    }
    // Copied out of the queue because the pop below destroys the entry, and a test may clear the
    // queue while this call waits on its latch.
    const Answer answer = found->second.front();
    // The pop comes before the wait, so a second call made meanwhile gets the next reply. With two
    // held replies queued, the first call takes one and leaves the other, and the second call
    // takes that and leaves it in place for later calls.
    if (found->second.size() > 1) found->second.pop_front();
    if (answer.hold) {
      zelvan::ui::Latch latch = *answer.hold;
      co_await latch;
    }
    if (answer.failure) throw *answer.failure;
    co_return Value(answer.data);
  }
};

// A share of the note doc-1 owned by B9. Without the email, the list has to fall back to a general
// wording for the owner.
Value ownerShare(const std::string& id, const std::string& state, bool withEmail = true) {
  Value share = json(R"({"owner_account": "B9", "resource_kind": "note", "resource_id": "doc-1"})");
  share.set("id", id);
  share.set("state", state);
  if (withEmail) share.set("owner_email", "owner@example.com");
  return share;
}

// 16 kHz mono audio: `seconds` of a quiet tone's bytes.
QByteArray pcm(int seconds) { return QByteArray(seconds * 32000, '\x01'); }

// The note "doc-1" of the share "share-1": its text, one recording "rec-1"
// and, in the engine, that recording's audio of 70 seconds in two chunks
// (with or without start times).
struct NoteRig {
  // Members are destroyed in reverse order, so the folder is removed last, after the screen and
  // the engine that work with it.
  QTemporaryDir root;
  FakeDeviceSync devices{"A1"};
  // Held by pointer so that a test can drop the memberships while a screen that was given them is
  // still open.
  std::unique_ptr<zelvan::ui::SharingMemberships> memberships;
  // Shared because the library screen takes shared ownership of its backend, while the note screen
  // below gets a bare pointer.
  std::shared_ptr<SharedNotebookEngine> engine = std::make_shared<SharedNotebookEngine>();
  zelvan::testing::ScriptedPlayback plugin;
  zelvan::ui::NativePlayback playback{&plugin};
  desktop_testing::FakeFileDialogs dialogs;
  channel::FakeClock clock;
  zelvan::ui::LifecycleSource lifecycle;
  zelvan::ui::MemoryWarnings memory;
  // The screen reads this through a callback, and changing it announces nothing. A test has to
  // call pageChanged() on the note's screen afterwards.
  bool pageCurrent = true;
  // The share id and note id of each request to review access, in the order they came.
  std::vector<std::pair<QString, QString>> reviewed;
  // Declared last so that it is destroyed first, while the engine, player, clock and signals it
  // holds pointers to still exist.
  std::unique_ptr<SharedNoteScreen> screen;

  explicit NoteRig(bool timed = true) {
    // Scripted before the memberships are made, so the accepted share is there whenever they ask
    // for the list.
    devices.reply("list", desktop_testing::shareList({ownerShare("share-1", "accepted")}));
    memberships = std::make_unique<zelvan::ui::SharingMemberships>(devices);
    // These three values have to agree with item(): the same document, the same share, and version
    // 7 as its media_version.
    engine->media.documentId = "doc-1";
    engine->media.shareId = "share-1";
    engine->media.version = 7;
    // Start times are in nanoseconds. The first part covers 0 to 1 s and the second 60 to 70 s, so
    // the recording ends at 70 s with a gap of 59 s inside. Untimed, the same 11 s of sound have
    // no place on a time line.
    const std::optional<std::uint64_t> first = timed ? std::optional<std::uint64_t>(0) : std::nullopt;
    const std::optional<std::uint64_t> second =
        timed ? std::optional<std::uint64_t>(60'000'000'000ULL) : std::nullopt;
    engine->media.addChunk("audio_pcm16", "rec-1", 1, pcm(1), "audio/L16", std::nullopt, first);
    engine->media.addChunk("audio_pcm16", "rec-1", 2, pcm(10), "audio/L16", std::nullopt, second);
  }

  // The shared item as a get answers it. The transcript start of 65000 ms is labelled 0:01:05 and
  // lies inside the second audio part. A block whose text is a number and a segment that starts at
  // "late" are mixed in, so the screen has to cope with values of the wrong type; the text of the
  // latter is still expected.
  static Value item() {
    return json(R"({"share_id": "share-1", "owner_account": "B9", "document": {
      "id": "doc-1", "title": "Weekly sync", "translations": [], "media_shared": true, "media_version": 7,
      "media_sources": [{"document_id": "doc-1", "source_id": "rec-1", "kind": "audio_pcm16", "chunks": 2,
                         "media_type": "audio/L16"}],
      "blocks": [{"text": "<b>x</b><img src=x>"}, {"text": 5}],
      "recordings": [{"recording_id": "rec-1", "notes": {"body_markdown": "My own notes"},
        "generated": {"draft": {"summary": [{"text": "Budget agreed", "children": [{"text": "Within limits"}]}],
                                "decisions": [], "actions": [{"task": "Send the minutes"}]}},
        "transcript": {"segments": [{"start_ms": 65000, "text": "Hello there"}, {"start_ms": "late", "text": "Untimed"}]}}]}})");
  }

  QString scratch() const { return root.filePath(QStringLiteral("scratch")); }
  // Counts the working folders of shared media. A scratch folder that does not exist gives an
  // empty list too, so empty means that no media is left on disk.
  QStringList mediaFolders() const {
    return QDir(scratch()).entryList({QStringLiteral("shared-media-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
  }

  // Makes the screen and lets its first media work finish. The reference is good until the screen
  // is reset or open() is called again, which replaces it.
  SharedNoteScreen& open(Value shared = item(), std::optional<Value> initial = std::nullopt) {
    zelvan::ui::SharedNoteInputs in;
    in.backend = engine.get();
    in.scratchFolder = scratch();
    in.playback = &playback;
    in.item = std::move(shared);
    in.initialSource = std::move(initial);
    in.devices = &devices;
    in.memberships = memberships.get();
    // This callback and pageCurrent capture the rig itself, so the rig must stay where it is as
    // long as the screen lives.
    in.reviewAccess = [this](QString share, QString note) { reviewed.emplace_back(share, note); };
    in.accountId = QStringLiteral("A1");
    in.fileDialogs = &dialogs;
    in.clock = &clock;
    in.lifecycle = &lifecycle;
    in.memoryWarnings = &memory;
    in.pageCurrent = [this] { return pageCurrent; };
    screen = std::make_unique<SharedNoteScreen>(std::move(in));
    settle();
    return *screen;
  }

  // Lets the media work that the last step started run to its end.
  void settle() {
    // A fixed number of event loop turns and not a wait for some condition, so it returns even
    // while a scripted reply is held, and it can also be used to show that nothing happened.
    for (int turn = 0; turn < 50; ++turn) wait(zelvan::ui::afterOneTurn());
  }

  // Gives null when the page has no button of that name, which tests use to check for absence as
  // well.
  QPushButton* button(const QString& name) const { return named<QPushButton>(screen.get(), name); }
  // The seeks the player was asked for, in microseconds.
  std::vector<std::string> seeks() const {
    std::vector<std::string> out;
    for (const std::string& entry : plugin.log) {
      // With the position 0, rfind looks at the beginning of the entry only, so this is a test for
      // the prefix.
      if (entry.rfind("seek ", 0) == 0) out.push_back(entry);
    }
    return out;
  }
  // Publishes the ended share straight to the sharing channel under the account in use, as a push
  // would arrive. No list command is involved, so the scripted list reply still says accepted.
  void revoke() {
    Value value = Value::object();
    value.set("account_id", "A1");
    // The pointer from find() leads into a temporary reply that lives only to the end of this
    // statement, so the shares must be copied here.
    value.set("shares", *desktop_testing::shareList({ownerShare("share-1", "revoked")}).find("shares"));
    zelvan::ui::SharingClient::channel(devices)->publish(std::move(value));
  }
};

// The standard item with its transcript replaced by one segment per start value. The starts are
// JSON values, so a test can pass numbers that fit no C++ integer.
Value withSegments(std::vector<Value> starts, bool mediaShared = true) {
  Value shared = NoteRig::item();
  // find() gives read-only access. The cast is used to edit the local copy in place; no other item
  // is touched.
  Value& document = *const_cast<Value*>(shared.find("document"));
  document.set("media_shared", mediaShared);
  Value segments = Value::array();
  for (Value& start : starts) {
    Value segment = Value::object();
    segment.set("start_ms", std::move(start));
    segment.set("text", "said");
    segments.push(std::move(segment));
  }
  Value& recording = const_cast<Value&>(document.find("recordings")->as_array()[0]);
  Value transcript = Value::object();
  transcript.set("segments", std::move(segments));
  recording.set("transcript", std::move(transcript));
  return shared;
}


// A list entry, or a get answer with `extra` set into its document.
Value listed(const std::string& share, const std::string& id, const std::string& title,
             std::string_view extra = "{}") {
  Value item = json(R"({"owner_account": "B9"})");
  item.set("share_id", share);
  Value document = json(extra);
  // Set after the extra fields are read, so the id and title given as arguments win over any in
  // the extra text.
  document.set("id", id);
  document.set("title", title);
  item.set("document", std::move(document));
  return item;
}

// An empty vector still gives a documents array, just without entries, which is how an account
// with nothing shared is answered.
Value documents(std::vector<Value> items) {
  Value list = Value::array();
  for (Value& item : items) list.push(std::move(item));
  Value reply = Value::object();
  reply.set("documents", std::move(list));
  return reply;
}

// The screen over the note rig's connection, memberships and engine.
struct LibraryRig {
  // Declared before the screen, so everything the screen points to is still alive when the screen
  // is destroyed.
  NoteRig note;
  std::unique_ptr<SharedLibraryScreen> screen;

  // The default shares cover three cases: live with an email, live without one, and ended.
  explicit LibraryRig(std::vector<Value> shares = {ownerShare("share-1", "accepted"),
                                                   ownerShare("share-2", "accepted", false),
                                                   ownerShare("share-3", "revoked")}) {
    // The note rig has already scripted a reply and built the memberships from it. The old reply
    // is cleared and the list is asked for again, so that the memberships hold these shares before
    // a screen is opened.
    note.devices.replies["list"].clear();
    note.devices.reply("list", desktop_testing::shareList(std::move(shares)));
    wait(note.memberships->refresh());
  }

  // The list is loaded by the time this returns, so its reply has to be scripted beforehand,
  // unless the test wants the load to fail or to be held.
  SharedLibraryScreen& open() {
    zelvan::ui::SharedLibraryScreenInputs in;
    in.backend = note.engine;
    in.scratchFolder = note.scratch();
    in.playback = &note.playback;
    in.devices = &note.devices;
    in.memberships = note.memberships.get();
    in.fileDialogs = &note.dialogs;
    in.clock = &note.clock;
    in.lifecycle = &note.lifecycle;
    in.memoryWarnings = &note.memory;
    screen = std::make_unique<SharedLibraryScreen>(std::move(in));
    note.settle();
    return *screen;
  }
  // Reads the page on top, or the list when no page is open. Texts of a page lying underneath are
  // therefore not included.
  QStringList texts() const { return shownTexts(screen->topPage() ? screen->topPage() : screen.get()); }
  // Searches the whole screen and not just the page on top. Null means that the list has no such
  // row.
  QAbstractButton* row(const QString& title) const { return named(screen.get(), title); }
  // The screen listing the note rig's note "Weekly sync", opened from the
  // list: the note's screen on top.
  SharedNoteScreen* openWeeklySync() {
    // Both replies are scripted before the screen opens. The get reply stays in its queue, so the
    // same note can be opened again later in the test.
    note.engine->answer("list", documents({listed("share-1", "doc-1", "Weekly sync")}));
    note.engine->answer("get", NoteRig::item());
    open();
    row(QStringLiteral("Weekly sync"))->click();
    note.settle();
    // Null when nothing opened or when the page on top is not a note, so a caller has to check the
    // result or rely on the script.
    return screen->topPage() ? screen->topPage()->findChild<SharedNoteScreen*>() : nullptr;
  }
};

}  // namespace shared_library_fixture

using namespace shared_library_fixture;

// Each test builds its own rig, so no state passes from one to the next and they can run in any
// order or alone. A slot whose name ends in _data supplies the rows for the slot of the same name.
class SharedLibraryScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void theNoteShowsItsTextLiterallyInOrderAndLoadsItsMedia() {
    NoteRig rig;
    SharedNoteScreen& screen = rig.open();
    const QStringList texts = shownTexts(&screen);
    const QStringList expected{QStringLiteral("Weekly sync"),
                               QStringLiteral("Shared by owner@example.com \u00b7 Read-only copy"),
                               SharedNoteScreen::kMediaIncluded,
                               QStringLiteral("<b>x</b><img src=x>"),
                               QStringLiteral("My own notes"),
                               QStringLiteral("Summary"),
                               QStringLiteral("Budget agreed"),
                               QStringLiteral("Within limits"),
                               QStringLiteral("Actions"),
                               QStringLiteral("Send the minutes"),
                               QStringLiteral("Transcript"),
                               QStringLiteral("Hello there"),
                               QStringLiteral("Untimed")};
    QStringList shown;
    for (const QString& text : texts) {
      // Only expected texts are kept, so the comparison proves their order and that none is
      // missing or shown twice. Other texts on the page do not fail it.
      if (expected.contains(text)) shown << text;
    }
    QCOMPARE(shown, expected);
    QVERIFY(!texts.contains(SharedNoteScreen::kNotShared));
    QVERIFY(!texts.contains(SharedNoteScreen::kMediaPaused));
    for (QLabel* label : screen.findChildren<QLabel*>()) {
      // Qt labels guess the format by default and would render this text as markup. Plain text is
      // what keeps it literal.
      if (label->text() == QStringLiteral("<b>x</b><img src=x>")) QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    // One button per integer start; the transcript time is its own text.
    QVERIFY(rig.button(QStringLiteral("0:01:05")) != nullptr);
    QVERIFY(rig.button(QStringLiteral("0:01:05"))->isEnabled());
    QVERIFY(desktop_testing::misnamedButtons(&screen).isEmpty());
    QVERIFY(rig.button(SharedNoteScreen::kSharedWith) != nullptr);
    rig.button(SharedNoteScreen::kSharedWith)->click();
    QCOMPARE(rig.reviewed.size(), std::size_t(1));
    QCOMPARE(rig.reviewed.front().first, QStringLiteral("share-1"));
    QCOMPARE(rig.reviewed.front().second, QStringLiteral("doc-1"));

    QVERIFY(screen.reader() != nullptr);
    QCOMPARE(screen.cards().size(), std::size_t(1));
    // The first command sent is already the media list: the note was handed in with the inputs, so
    // opening it needs no get.
    const Value& list = *rig.engine->commands.front().find("command");
    // The expected version is the media_version of the item, and after 0 asks from the beginning.
    QCOMPARE(desktop_testing::text(list),
             desktop_testing::text(json(R"({"action": "media_list", "share_id": "share-1", "document_id": "doc-1",
                                             "after": 0, "expected_version": 7})")));
  }

  void playingReadsEveryChunkAndTranscriptTimesSeek() {
    NoteRig rig;
    SharedNoteScreen& screen = rig.open();
    QPushButton* play = rig.button(zelvan::ui::SharedMediaCard::kPlay);
    QVERIFY(play != nullptr && play->isEnabled());
    play->click();
    rig.settle();
    const std::vector<std::string>& log = rig.engine->media.log;
    for (const Value& chunk : rig.engine->media.entries) {
      // The log names a chunk by the first eight characters of its id.
      const std::string read = "media_read " + chunk.find("id")->as_string().substr(0, 8) + " 0";
      QVERIFY2(std::find(log.begin(), log.end(), read) != log.end(), read.c_str());
    }
    QString source;
    for (const std::string& entry : rig.plugin.log) {
      // Later entries overwrite earlier ones, so the last source given to the player counts. The 7
      // is the length of the prefix with its space.
      if (entry.rfind("source ", 0) == 0) source = QString::fromStdString(entry.substr(7));
    }
    QVERIFY2(source.endsWith(QStringLiteral("/rec-1.wav")), qPrintable(source));
    // Playing from the beginning sends no seek, so the one expected below can only come from the
    // transcript time.
    QVERIFY(rig.seeks().empty());

    rig.button(QStringLiteral("0:01:05"))->click();
    rig.settle();
    // The start of 65000 ms times 1000 gives 65000000 microseconds.
    QCOMPARE(rig.seeks(), std::vector<std::string>{"seek 65000000"});
    QVERIFY(!screen.mediaMessage());
  }

  // The audio covers 0 up to but not including 70000 ms. A start outside it still gets a button
  // with a label, but a disabled one.
  void aTimeIsPlayableOnlyInsideTimedAudio_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("timed");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("the start") << "0" << true << "0:00:00" << true;
    // The label drops the fraction: 69999 ms are 69.999 s and show as 1:09, not rounded up to
    // 1:10.
    QTest::newRow("the last millisecond") << "69999" << true << "0:01:09" << true;
    QTest::newRow("the end") << "70000" << true << "0:01:10" << false;
    // This is 2 to the power of 62. Times 1000 it is 250 times 2 to the power of 64, which wraps
    // to exactly 0 in 64 bits and would pass for the playable beginning. The range therefore has
    // to be checked without trusting the product.
    QTest::newRow("a start that overflows when multiplied") << "4611686018427387904" << true
                                                            << "1281023894007:36:27" << false;
    // The label shows the largest signed 64-bit number of milliseconds: 9223372036854775 s are
    // 2562047788015 hours, 12 minutes and 55 seconds. A larger start is thus cut to that limit for
    // display and is not playable.
    QTest::newRow("beyond 64 bits") << "18446744073709551615" << true << "2562047788015:12:55" << false;
    // The label is cut to zero, but the button must not take over the playable state of a real
    // zero.
    QTest::newRow("before the start") << "-1" << true << "0:00:00" << false;
    // The audio is there and longer than 5 s, yet without start times a moment cannot be matched
    // to it.
    QTest::newRow("audio without start times") << "5000" << false << "0:00:05" << false;
  }
  void aTimeIsPlayableOnlyInsideTimedAudio() {
    QFETCH(QString, start);
    QFETCH(bool, timed);
    QFETCH(QString, label);
    QFETCH(bool, enabled);
    NoteRig rig(timed);
    // The start travels as text and is parsed as JSON here, because some rows do not fit a signed
    // 64-bit column.
    rig.open(withSegments({json(start.toStdString())}));
    QPushButton* button = rig.button(label);
    QVERIFY(button != nullptr);
    QCOMPARE(button->isEnabled(), enabled);
    // Qt ignores click() on a disabled button, so the disabled rows also show that no seek slips
    // through.
    button->click();
    rig.settle();
    // The start at 0 is enabled but expects no seek, as playback begins there anyway. Every other
    // enabled row expects exactly one.
    QCOMPARE(rig.seeks().size(), std::size_t(enabled && start != QStringLiteral("0") ? 1 : 0));
  }

  // Only the boolean true shares the media. The empty row stands for a document without the key,
  // and the last row is the word true as a JSON text.
  void withoutSharedMediaNoReaderIsMade_data() {
    QTest::addColumn<QString>("mediaShared");
    QTest::newRow("absent") << "";
    QTest::newRow("false") << "false";
    QTest::newRow("a text") << "\"true\"";
  }
  void withoutSharedMediaNoReaderIsMade() {
    QFETCH(QString, mediaShared);
    NoteRig rig;
    Value shared = NoteRig::item();
    Value& document = *const_cast<Value*>(shared.find("document"));
    Value stripped = Value::object();
    // The document is rebuilt without the key, so that absent is tested as really absent and not
    // as some empty value.
    for (const auto& [key, value] : document.as_object()) {
      if (key != "media_shared") stripped.set(key, value);
    }
    if (!mediaShared.isEmpty()) stripped.set("media_shared", json(mediaShared.toStdString()));
    shared.set("document", std::move(stripped));
    SharedNoteScreen& screen = rig.open(shared);
    QVERIFY(screen.reader() == nullptr);
    // Without the permission not even a media list is asked for.
    QVERIFY(rig.engine->commands.empty());
    const QStringList texts = shownTexts(&screen);
    QVERIFY(texts.contains(SharedNoteScreen::kNotShared));
    QVERIFY(!texts.contains(SharedNoteScreen::kMediaIncluded));
    // The time remains visible as a disabled button, since the transcript itself is still shared.
    QVERIFY(!rig.button(QStringLiteral("0:01:05"))->isEnabled());
  }

  // The first two changes end the page as a whole and replace the note by a notice. The other five
  // only take the media away and leave the text readable.
  void losingTheAccessRuleReleasesTheMedia_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("shown");
    QTest::newRow("another account") << "account" << SharedNoteScreen::kAccountChanged;
    QTest::newRow("the share ended") << "revoked" << SharedNoteScreen::kEnded;
    QTest::newRow("a capture") << "capture" << SharedNoteScreen::kMediaPaused;
    QTest::newRow("the background") << "background" << SharedNoteScreen::kMediaPaused;
    QTest::newRow("the app detached") << "detached" << SharedNoteScreen::kMediaPaused;
    QTest::newRow("a page on top") << "covered" << SharedNoteScreen::kMediaPaused;
    QTest::newRow("another endpoint") << "endpoint" << SharedNoteScreen::kMediaPaused;
  }
  void losingTheAccessRuleReleasesTheMedia() {
    QFETCH(QString, change);
    QFETCH(QString, shown);
    NoteRig rig;
    SharedNoteScreen& screen = rig.open();
    // Playing first puts files in the scratch folder and a source in the player, so there is
    // something to release.
    rig.button(zelvan::ui::SharedMediaCard::kPlay)->click();
    rig.settle();
    QCOMPARE(rig.mediaFolders().size(), 1);
    // Opening and playing may have logged stops of their own, so the check below asks for more
    // than this number.
    const auto stops = std::count(rig.plugin.log.begin(), rig.plugin.log.end(), "stop");
    if (change == QStringLiteral("account")) rig.devices.signIn("A2");
    if (change == QStringLiteral("revoked")) rig.revoke();
    if (change == QStringLiteral("capture")) rig.devices.setCapturing(true);
    if (change == QStringLiteral("background")) rig.devices.setForeground(false);
    if (change == QStringLiteral("detached")) emit rig.lifecycle.changed(zelvan::ui::LifecycleState::detached);
    if (change == QStringLiteral("endpoint")) rig.devices.setEndpoint(QStringLiteral("E2"));
    // The only change without a signal: the flag is read when the screen is told that the page
    // changed.
    if (change == QStringLiteral("covered")) {
      rig.pageCurrent = false;
      screen.pageChanged();
    }
    // Checked before any event loop turn: the reader and cards must be gone the moment the change
    // is announced. Deleting the folder may take a few turns and is checked after settling.
    QVERIFY(screen.reader() == nullptr);
    QVERIFY(screen.cards().empty());
    QVERIFY(!screen.contextAllowed());
    rig.settle();
    QVERIFY(rig.mediaFolders().isEmpty());
    QVERIFY(std::count(rig.plugin.log.begin(), rig.plugin.log.end(), "stop") > stops);
    QVERIFY2(shownTexts(&screen).contains(shown), qPrintable(shownTexts(&screen).join(u'|')));
    // The note's text stays unless the page as a whole changed.
    const bool noteShown = shown == SharedNoteScreen::kMediaPaused;
    QCOMPARE(shownTexts(&screen).contains(QStringLiteral("Hello there")), noteShown);
    // Released media stays released until the page becomes current again.
    const int lists = rig.engine->count("media_list");
    // One more change notice while the rule is still broken must not start another media list.
    rig.devices.changed();
    rig.settle();
    QCOMPARE(rig.engine->count("media_list"), lists);
  }

  void aPageBackOnTopStartsTheMediaAgain() {
    NoteRig rig;
    SharedNoteScreen& screen = rig.open();
    // No get reply is scripted in this test, so the media has to come back from the note the
    // screen already holds.
    rig.pageCurrent = false;
    screen.pageChanged();
    QVERIFY(screen.reader() == nullptr);
    rig.pageCurrent = true;
    screen.pageChanged();
    rig.settle();
    QVERIFY(screen.reader() != nullptr);
    QCOMPARE(screen.cards().size(), std::size_t(1));
    QVERIFY(!shownTexts(&screen).contains(SharedNoteScreen::kMediaPaused));
  }

  void memoryPressureKeepsTheMediaAwayUntilRefreshed() {
    NoteRig rig;
    // Needed for the Refresh further down, which fetches the note again.
    rig.engine->answer("get", NoteRig::item());
    SharedNoteScreen& screen = rig.open();
    rig.button(zelvan::ui::SharedMediaCard::kPlay)->click();
    rig.settle();
    // Unlike a pause, this state is not lifted by the page returning to the top. Only Refresh ends
    // it.
    emit rig.memory.warning();
    rig.settle();
    QVERIFY(screen.reader() == nullptr);
    QVERIFY(rig.mediaFolders().isEmpty());
    QVERIFY(shownTexts(&screen).contains(SharedNoteScreen::kMemoryLow));
    QVERIFY(shownTexts(&screen).contains(QStringLiteral("Hello there")));
    // A page that comes back on top does not bring the media back.
    rig.pageCurrent = false;
    screen.pageChanged();
    rig.pageCurrent = true;
    screen.pageChanged();
    rig.settle();
    QVERIFY(screen.reader() == nullptr);

    rig.button(SharedNoteScreen::kRefresh)->click();
    rig.settle();
    // The one get is from Refresh, so neither the warning nor the page's return fetched the note.
    QCOMPARE(rig.engine->count("get"), 1);
    QVERIFY(screen.reader() != nullptr);
    QVERIFY(!screen.mediaMessage());
    QVERIFY(!shownTexts(&screen).contains(SharedNoteScreen::kMemoryLow));
    QCOMPARE(screen.cards().size(), std::size_t(1));
  }

  void leavingThePageDeletesTheMedia() {
    NoteRig rig;
    rig.open();
    rig.button(zelvan::ui::SharedMediaCard::kPlay)->click();
    rig.settle();
    QCOMPARE(rig.mediaFolders().size(), 1);
    // From here on the reference that open() returned is dangling, so only the rig may be asked.
    // The folder has to go although the screen that made it no longer exists.
    rig.screen.reset();
    rig.settle();
    QVERIFY(rig.mediaFolders().isEmpty());
  }

  void theInitialMomentPlaysOnceWhenItBecomesPlayable() {
    NoteRig rig;
    rig.engine->answer("get", NoteRig::item());
    SharedNoteScreen& screen =
        rig.open(NoteRig::item(), json(R"({"recording_id": "rec-1", "start_ms": 65000})"));
    // Nothing was clicked: the seek follows from the initial moment alone, once opening has loaded
    // the timed audio.
    QCOMPARE(rig.seeks(), std::vector<std::string>{"seek 65000000"});
    QVERIFY(screen.initialPositionUsed());
    rig.button(SharedNoteScreen::kRefresh)->click();
    rig.settle();
    QVERIFY(screen.reader() != nullptr);
    // Refresh builds a new reader from a new get, yet the moment has been used and is not played a
    // second time.
    QCOMPARE(rig.seeks().size(), std::size_t(1));
  }

  void anInitialMomentThatIsNotPlayableWaits() {
    NoteRig rig(false);
    SharedNoteScreen& screen =
        rig.open(NoteRig::item(), json(R"({"recording_id": "rec-1", "start_ms": 65000})"));
    QVERIFY(screen.reader() != nullptr);
    // The media loads, but untimed audio cannot place the moment. It stays unused instead of being
    // spent on a failed try.
    QVERIFY(!screen.initialPositionUsed());
    QVERIFY(rig.seeks().empty());
  }

  // An empty reply stands for a refused get. In the two version rows the note itself is well
  // formed and only media_version is not a whole number.
  void aRefreshThatIsNotAValidNoteKeepsTheText_data() {
    QTest::addColumn<QString>("reply");
    QTest::newRow("no share id") << R"({"owner_account": "B9", "document": {"id": "doc-1", "title": "T"}})";
    QTest::newRow("not a map") << R"([1, 2])";
    QTest::newRow("a media version in text")
        << R"({"share_id": "share-1", "owner_account": "B9", "document": {"id": "doc-1", "title": "T",
              "media_shared": true, "media_version": "7"}})";
    QTest::newRow("a fractional media version")
        << R"({"share_id": "share-1", "owner_account": "B9", "document": {"id": "doc-1", "title": "T",
              "media_shared": true, "media_version": 7.5}})";
    QTest::newRow("a refused get") << "";
  }
  void aRefreshThatIsNotAValidNoteKeepsTheText() {
    QFETCH(QString, reply);
    NoteRig rig;
    if (reply.isEmpty()) {
      rig.engine->refuse("get");
    } else {
      rig.engine->answer("get", json(reply.toStdString()));
    }
    SharedNoteScreen& screen = rig.open();
    rig.button(SharedNoteScreen::kRefresh)->click();
    rig.settle();
    QCOMPARE(screen.mediaMessage().value_or(QString()), zelvan::ui::SharedMediaUnavailable::kText);
    QVERIFY(screen.reader() == nullptr);
    QVERIFY(shownTexts(&screen).contains(zelvan::ui::SharedMediaUnavailable::kText));
    // Either text will do: the old note where the reply was unusable, or the title T where the
    // reply was a readable note with a bad media version.
    QVERIFY(shownTexts(&screen).contains(QStringLiteral("<b>x</b><img src=x>")) ||
            shownTexts(&screen).contains(QStringLiteral("T")));
  }

  void theListKeepsOnlySharedItemsOfLiveShares() {
    LibraryRig rig;
    // Of these seven entries four are malformed: one lacks a title, one lacks an owner, one has a
    // number as title and one is no object at all.
    Value bad = documents({listed("share-1", "doc-1", "Weekly sync"), listed("share-2", "doc-2", "Plans"),
                           listed("share-3", "doc-3", "Ended"), json(R"({"share_id": "share-1", "owner_account":
                           "B9", "document": {"id": "doc-4"}})"),
                           json(R"({"share_id": "share-1", "document": {"id": "doc-5", "title": "No owner"}})"),
                           json(R"({"share_id": "share-1", "owner_account": "B9", "document": {"id": "doc-6",
                           "title": 6}})"), json(R"("a text")")});
    rig.note.engine->answer("list", bad);
    SharedLibraryScreen& screen = rig.open();
    QCOMPARE(rig.note.engine->actions(), std::vector<std::string>{"list"});
    // The entry of the ended share counts here because it is well formed. It is left out only when
    // the rows are made, which is why three items give two rows.
    QCOMPARE(screen.items().size(), std::size_t(3));
    QVERIFY(!screen.loading());
    QVERIFY(rig.row(QStringLiteral("Weekly sync")) != nullptr);
    QVERIFY(rig.row(QStringLiteral("Plans")) != nullptr);
    QVERIFY(rig.row(QStringLiteral("Ended")) == nullptr);
    const QStringList texts = rig.texts();
    QVERIFY(texts.contains(QStringLiteral("Shared by owner@example.com · Read-only copy")));
    QVERIFY(texts.contains(QStringLiteral("Shared by Another Quadrel account · Read-only copy")));
    QVERIFY(!texts.contains(SharedLibraryScreen::kEmpty));
    QVERIFY(desktop_testing::misnamedButtons(&screen).isEmpty());
    QVERIFY(named(&screen, SharedLibraryScreen::kRefresh)->isEnabled());
  }

  // What others share is marked with the two people of sharing: each row
  // of the list and the note's button that reviews its share.
  void sharedItemsShowTheSharingIcon() {
    using zelvan::ui::Icon;
    // Icons cannot be compared directly, so both sides are painted at the same size and compared
    // as images.
    const auto image = [](const QIcon& icon, int size) { return icon.pixmap(size, size).toImage(); };
    LibraryRig rig;
    SharedNoteScreen* note = rig.openWeeklySync();
    QVERIFY(note != nullptr);
    QPushButton* review = named<QPushButton>(note, SharedNoteScreen::kSharedWith);
    QVERIFY(review != nullptr);
    const int size = std::max(review->iconSize().width(), 16);
    // The expected icon must be painted in the button's own text colour and size, or the images
    // differ even for the same shape.
    const QColor ink = review->palette().color(review->foregroundRole());
    QVERIFY(image(review->icon(), size) == image(zelvan::ui::makeIcon(Icon::people, ink, size), size));

    rig.screen->back();
    rig.note.settle();
    QAbstractButton* row = rig.row(QStringLiteral("Weekly sync"));
    QVERIFY(row != nullptr);
    bool people = false;
    for (const QLabel* label : row->findChildren<QLabel*>()) {
      // Labels that show text have no pixmap and are passed over.
      if (label->pixmap().isNull()) continue;
      const QColor color = label->palette().color(label->foregroundRole());
      people = people || label->pixmap().toImage() == image(zelvan::ui::makeIcon(Icon::people, color, 24), 24);
    }
    QVERIFY(people);
  }

  void whenEveryShareHasEndedNothingIsListedAndNoEmptyText() {
    LibraryRig rig;
    rig.note.engine->answer("list", documents({listed("share-3", "doc-3", "Ended")}));
    rig.open();
    QVERIFY(rig.row(QStringLiteral("Ended")) == nullptr);
    // The empty text depends on what the engine answered and not on the visible rows: one entry
    // came back, even though it has no row.
    QVERIFY(!rig.texts().contains(SharedLibraryScreen::kEmpty));
    // Without this the earlier reply would be served once more before the empty one.
    rig.note.engine->answers["list"].clear();
    rig.note.engine->answer("list", documents({}));
    wait(rig.screen->load());
    QVERIFY(rig.texts().contains(SharedLibraryScreen::kEmpty));
  }

  // Both rows finish the earlier load first, while the later one is still waiting.
  void onlyTheLaterOfTwoLoadsApplies_data() {
    QTest::addColumn<bool>("laterFails");
    QTest::newRow("the later one lists") << false;
    QTest::newRow("the later one fails") << true;
  }
  void onlyTheLaterOfTwoLoadsApplies() {
    QFETCH(bool, laterFails);
    LibraryRig rig;
    rig.note.engine->answer("list", documents({listed("share-1", "doc-1", "Weekly sync")}));
    SharedLibraryScreen& screen = rig.open();
    zelvan::ui::Latch first;
    zelvan::ui::Latch second;
    rig.note.engine->answers["list"].clear();
    rig.note.engine->hold("list", documents({listed("share-1", "doc-1", "From the first")}), first);
    if (laterFails) {
      // Pushed by hand, because hold() sets no failure and refuse() sets no latch, and this reply
      // needs both.
      rig.note.engine->answers["list"].push_back(SharedNotebookEngine::Answer{
          Value(), zelvan::ui::StorageFailure(QStringLiteral("closed"), QStringLiteral("Notebook is locked.")),
          second});
    } else {
      rig.note.engine->hold("list", documents({listed("share-2", "doc-2", "From the second")}), second);
    }
    // Both loads are under way before a latch opens. Each took its reply when it asked, so the
    // first is tied to the first latch and the second to the other.
    const auto firstLoad = zelvan::testing::started(screen.load());
    const auto secondLoad = zelvan::testing::started(screen.load());
    first.open();
    rig.note.settle();
    QVERIFY(firstLoad->done);
    // The earlier load has ended, but it must neither clear the loading state nor put its own
    // items in, since a later load has taken over.
    QVERIFY(screen.loading());
    QCOMPARE(screen.items().front().find("document")->find("title")->as_string(), std::string("Weekly sync"));
    second.open();
    rig.note.settle();
    // The load itself succeeds in both rows. A failed request is caught inside it and reported
    // through error().
    QVERIFY(secondLoad->succeeded());
    QVERIFY(!screen.loading());
    QCOMPARE(screen.error().has_value(), laterFails);
    const std::string title = screen.items().front().find("document")->find("title")->as_string();
    // A failed load keeps the items that were there before, so the user does not lose the list.
    QCOMPARE(title, laterFails ? std::string("Weekly sync") : std::string("From the second"));
    if (laterFails) QVERIFY(rig.texts().contains(SharedLibraryScreen::kListFailed));

    // The error goes as soon as a load starts again.
    zelvan::ui::Latch third;
    rig.note.engine->answers["list"].clear();
    rig.note.engine->hold("list", documents({}), third);
    zelvan::ui::runDetached(screen.load());
    // Checked while the reply is still held, so the error is cleared at the start of the load and
    // not by its result.
    QVERIFY(!screen.error());
    // Releases the detached load and lets it finish while the rig still exists.
    third.open();
    rig.note.settle();
  }

  // An empty value in the second column means that no page opens and the list shows an error.
  void openingFollowsTheGetAnswer_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("opens");
    QTest::newRow("a note") << "note" << "note";
    QTest::newRow("a notebook") << "notebook" << "overview";
    QTest::newRow("a malformed answer") << "malformed" << "";
    QTest::newRow("a refusal") << "refused" << "";
  }
  void openingFollowsTheGetAnswer() {
    QFETCH(QString, answer);
    QFETCH(QString, opens);
    LibraryRig rig;
    rig.note.engine->answer("list", documents({listed("share-1", "doc-1", "Weekly sync")}));
    if (answer == QStringLiteral("note")) rig.note.engine->answer("get", NoteRig::item());
    if (answer == QStringLiteral("notebook")) {
      // A notebook_overview in the document is what makes the answer open as a notebook instead of
      // a note.
      rig.note.engine->answer("get", listed("share-1", "doc-1", "Team notebook",
                                            R"({"notebook_overview": {"draft": {"title": "Team"}}})"));
    }
    if (answer == QStringLiteral("malformed")) rig.note.engine->answer("get", json(R"({"document": {}})"));
    if (answer == QStringLiteral("refused")) rig.note.engine->refuse("get");
    SharedLibraryScreen& screen = rig.open();
    rig.row(QStringLiteral("Weekly sync"))->click();
    rig.note.settle();
    // The command at 0 is the list. The get names the owner and the document taken from the
    // clicked entry, not the share.
    const Value& get = *rig.note.engine->commands[1].find("command");
    QCOMPARE(desktop_testing::text(get),
             desktop_testing::text(json(R"({"action": "get", "owner_account": "B9", "document_id": "doc-1"})")));
    QWidget* page = screen.topPage();
    if (opens.isEmpty()) {
      QVERIFY(page == nullptr);
      QCOMPARE(screen.error().value_or(QString()), SharedLibraryScreen::kOpenFailed);
      QVERIFY(rig.texts().contains(SharedLibraryScreen::kOpenFailed));
      return;
    }
    QVERIFY(page != nullptr);
    QVERIFY(!screen.error());
    const bool note = opens == QStringLiteral("note");
    QCOMPARE(page->findChild<SharedNoteScreen*>() != nullptr, note);
    QCOMPARE(page->findChild<zelvan::ui::NotebookOverviewScreen*>() != nullptr, !note);
    if (!note) {
      // The overview of somebody else's notebook is for reading, so none of the controls that
      // search, export, edit or rebuild one's own may be there.
      for (const char* control : {"Search this notebook", "Export overview", "Edit", "Update overview",
                                  "Create notebook overview", "Overview versions"}) {
        QVERIFY2(named(page, QString::fromLatin1(control)) == nullptr, control);
      }
    }
    QVERIFY(desktop_testing::misnamedButtons(page).isEmpty());
    named(page, QStringLiteral("Back"))->click();
    rig.note.settle();
    QVERIFY(screen.topPage() == nullptr);
  }

  void aNoteOfASharedNotebookOpensOnlyWhenListed() {
    LibraryRig rig;
    rig.note.engine->answer("list", documents({listed("share-1", "doc-1", "Weekly sync")}));
    rig.note.engine->answer("get", NoteRig::item());
    SharedLibraryScreen& screen = rig.open();
    // This id is not in the loaded list, so the screen has to turn it down itself. The get count
    // of 0 below shows that the engine was not even asked.
    screen.openNote(QStringLiteral("doc-9"), json(R"({"recording_id": "rec-1", "start_ms": 65000})"));
    rig.note.settle();
    QVERIFY(screen.topPage() == nullptr);
    QCOMPARE(rig.note.engine->count("get"), 0);
    screen.openNote(QStringLiteral("doc-1"), json(R"({"recording_id": "rec-1", "start_ms": 65000})"));
    rig.note.settle();
    QVERIFY(screen.topPage() != nullptr);
    // The moment it was opened at plays as soon as the audio is ready.
    QCOMPARE(rig.note.seeks(), std::vector<std::string>{"seek 65000000"});
  }

  void aDialogOrAPageOverTheNotePausesItsMedia() {
    LibraryRig rig;
    // A guarded pointer becomes null if the screen is deleted, while a bare one would dangle.
    const QPointer<SharedNoteScreen> below = rig.openWeeklySync();
    SharedLibraryScreen& screen = *rig.screen;
    QVERIFY(below->reader() != nullptr);
    QDialog dialog;
    // A modal dialog covers the page without becoming one of the screen's pages, so the pause has
    // to come from the dialog being shown.
    dialog.setModal(true);
    dialog.show();
    rig.note.settle();
    QVERIFY(below->reader() == nullptr);
    QVERIFY(rig.texts().contains(SharedNoteScreen::kMediaPaused));
    dialog.hide();
    rig.note.settle();
    QVERIFY(below->reader() != nullptr);

    // Opens the same note a second time on top of itself. The copy below gives its reader up while
    // the one on top gets its own, and gets it back when the top page is closed.
    screen.openNote(QStringLiteral("doc-1"), std::nullopt);
    rig.note.settle();
    QCOMPARE(screen.pages().size(), std::size_t(2));
    QVERIFY(below->reader() == nullptr);
    QVERIFY(screen.topPage()->findChild<SharedNoteScreen*>()->reader() != nullptr);
    named(screen.topPage(), QStringLiteral("Back"))->click();
    rig.note.settle();
    QCOMPARE(screen.pages().size(), std::size_t(1));
    QVERIFY(below->reader() != nullptr);
  }

  // The save dialog of a card is no page over the note: the media stays
  // and the copy is written where the user chose.
  void aCardsSaveDialogKeepsTheMediaAndSavesTheCopy() {
    LibraryRig rig;
    const QPointer<SharedNoteScreen> note = rig.openWeeklySync();
    QVERIFY(note->reader() != nullptr);
    named<QPushButton>(note, zelvan::ui::SharedMediaCard::kCopy)->click();
    // The copy is prepared before the user is asked for a place, which can take longer than
    // settle() allows, hence a wait with a limit of 20 s.
    QVERIFY(desktop_testing::runUntil([&rig] { return rig.note.dialogs.open(); }, std::chrono::seconds(20)));
    // The dialog the desktop shows while the user chooses.
    QFileDialog picker;
    // Keeps the picker an ordinary Qt widget instead of handing it to the system. It is modal like
    // the dialog that pauses the media in the test above, but here the media must stay.
    picker.setOption(QFileDialog::DontUseNativeDialog);
    picker.setModal(true);
    picker.show();
    rig.note.settle();
    QVERIFY(note->reader() != nullptr);
    QVERIFY(!rig.texts().contains(SharedNoteScreen::kMediaPaused));
    const QString target = rig.note.root.filePath(QStringLiteral("copy.wav"));
    // Hidden before the answer is given, in the order a user would see it: the picker closes, then
    // the file is written.
    picker.hide();
    rig.note.dialogs.answer(target);
    // Saving is over when the button for it has gone. The wait also ends if the note is deleted,
    // so a lost page does not use up the full time.
    QVERIFY(desktop_testing::runUntil(
        [&] { return !note || named<QPushButton>(note, zelvan::ui::SharedMediaCard::kSaving) == nullptr; },
        std::chrono::seconds(20)));
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The recording's 70 seconds, the time its two parts leave open silent.
    QCOMPARE(saved.size(), qint64(44 + 70 * 32000));
    QCOMPARE(saved.read(44), zelvan::ui::sharedWavHeader(70 * 32000));
    QVERIFY(!rig.texts().contains(zelvan::ui::SharedMediaCard::kCopyFailed));
  }

  // The window takes the home, and the memberships with it, before the
  // page that shows the screen.
  void theScreenOutlivesTheMemberships() {
    LibraryRig rig;
    rig.openWeeklySync();
    QVERIFY(rig.screen->topPage()->findChild<SharedNoteScreen*>() != nullptr);
    // The reverse of the order in which the rig would destroy them: the screen is taken down when
    // the memberships it was given are already gone.
    rig.note.memberships.reset();
    rig.screen.reset();
    rig.note.settle();
    QVERIFY(rig.note.mediaFolders().isEmpty());
  }

  void anAccountChangeEndsOpenPagesForGood() {
    LibraryRig rig;
    rig.openWeeklySync();
    SharedLibraryScreen& screen = *rig.screen;
    QVERIFY(rig.texts().contains(QStringLiteral("Hello there")));
    // Opening a note does not yet create a folder for its media. The other tests see one only
    // after playing.
    QCOMPARE(rig.note.mediaFolders().size(), 0);
    rig.note.devices.signIn("A2");
    rig.note.settle();
    QVERIFY(rig.texts().contains(SharedLibraryScreen::kAccountChanged));
    QVERIFY(rig.texts().contains(SharedNoteScreen::kTitle));
    QVERIFY(screen.items().empty());
    QVERIFY(!screen.loading());
    // Coming back to the first account must not revive what was open. The page was ended for good
    // and the items stay empty.
    rig.note.devices.signIn("A1");
    rig.note.settle();
    QVERIFY(rig.texts().contains(SharedLibraryScreen::kAccountChanged));
    QVERIFY(!rig.texts().contains(QStringLiteral("Hello there")));
    QVERIFY(screen.items().empty());
    // The only list command is the one from opening, so neither change of account loaded the list
    // again.
    QCOMPARE(rig.note.engine->count("list"), 1);
  }

  void aRevokedShareEndsItsOpenPage() {
    LibraryRig rig;
    rig.openWeeklySync();
    SharedLibraryScreen& screen = *rig.screen;
    QVERIFY(screen.topPage()->findChild<SharedNoteScreen*>()->reader() != nullptr);
    rig.note.revoke();
    rig.note.settle();
    QVERIFY(rig.texts().contains(SharedNoteScreen::kEnded));
    // The page stays on the stack and shows the notice, but the note's screen inside it is gone
    // along with its text and media.
    QVERIFY(screen.topPage()->findChild<SharedNoteScreen*>() == nullptr);
    QVERIFY(rig.note.mediaFolders().isEmpty());
    named(screen.topPage(), QStringLiteral("Back"))->click();
    rig.note.settle();
    // The list was not scripted to change, so the row disappears because of the updated
    // memberships alone.
    QVERIFY(rig.row(QStringLiteral("Weekly sync")) == nullptr);
  }
};

// Supplies the program's main function for this test class. The include after it is needed because
// a class with Q_OBJECT is defined here in a source file and not in a header.
ZELVAN_QT_TEST_MAIN(SharedLibraryScreenTest)
#include "shared_library_screen_test.moc"
