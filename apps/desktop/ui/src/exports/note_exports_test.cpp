// The export gate, the copy into a chosen file and the export service, over
// the scripted request interface and over the real engine.
#include "exports/note_exports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "engine/backend.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"

using core::json::Value;
using desktop_testing::folderEntries;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::testing::WatchedApi;
using zelvan::ui::ExportDelivery;
using zelvan::ui::ExportStream;
using zelvan::ui::NoteExports;
using zelvan::ui::StorageFailure;

namespace {

using desktop_testing::json;

// A permission that gives the listed answers in turn, then the last one
// for ever; it counts how often it was asked.
struct Answers {
  // Needs at least one entry, since the last one is what repeats.
  std::vector<bool> answers;
  int asked = 0;
  bool operator()() {
    // With {true, false} the first call gives index 0 and each later one index 1, so a withdrawn
    // permission stays withdrawn.
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(asked), answers.size() - 1);
    ++asked;
    return answers[at];
  }
};

std::function<bool()> permission(const std::shared_ptr<Answers>& answers) {
  // The closure holds a shared pointer, so copies of the std::function made on the way through the
  // coroutines advance one common counter. Copying Answers itself would give each copy its own
  // position in the list.
  return [answers] { return (*answers)(); };
}

// Byte lists of the given sizes, each filled with its own letter.
class ListStream final : public ExportStream {
 public:
  // `failAt` is the index of the read that throws; the default -1 never matches because next_
  // starts at 0 and only grows.
  explicit ListStream(std::vector<int> sizes, int failAt = -1) : sizes_(std::move(sizes)), failAt_(failAt) {}
  QCoro::Task<std::optional<QByteArray>> read() override {
    // Thrown inside a coroutine, so the failure reaches the copy where it awaits the read, as an
    // error in a real source would.
    if (next_ == failAt_) throw std::system_error(std::make_error_code(std::errc::io_error), "stream broke");
    if (next_ >= static_cast<int>(sizes_.size())) co_return std::nullopt;
    const int at = next_++;
    // The letter follows the list's index, so lists that were swapped, lost or repeated show up
    // when the target is compared with joined().
    co_return std::optional<QByteArray>(QByteArray(sizes_[at], static_cast<char>('a' + at)));
  }
  static QByteArray joined(const std::vector<int>& sizes) {
    QByteArray out;
    for (std::size_t i = 0; i < sizes.size(); ++i) out += QByteArray(sizes[i], static_cast<char>('a' + i));
    return out;
  }

 private:
  std::vector<int> sizes_;
  int failAt_;
  int next_ = 0;
};


// The size of the copy's content file while it is being written, -1 when none.
qint64 contentSize(const QString& folder) {
  // Before the scratch folder exists the answer is -1; once the content file has been created but
  // not written it is 0. theCopy uses this difference to tell the first gate from the later ones.
  for (const QString& name : folderEntries(folder)) {
    if (name.startsWith(".quadrel-export-")) {
      const QFileInfo content(folder + "/" + name + "/content");
      return content.exists() ? content.size() : -1;
    }
  }
  return -1;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  // The marker keeps a file that cannot be opened apart from one that is merely empty, which
  // matters for the empty stream row.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace

class NoteExportsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Qt Test calls init before each test function and each data row, so request logs and scripted
    // answers do not carry over. Authorization is granted by default; tests that need a refusal
    // script it themselves.
    api_ = std::make_unique<FakeNotebookApi>();
    api_->answer("export", "authorize", json(R"({"allowed":true})"));
  }

  // The gate asks the caller before and after the engine, and the engine
  // in between when the request's turn comes.
  void theGate_data() {
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<QString>("engineCode");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The number of authorize requests expected to reach the engine, which shows at which of the
    // three questions the gate stopped.
    QTest::addColumn<int>("requests");
    QTest::newRow("allowed") << QList<bool>{true} << QString() << "no_failure" << "The task succeeded." << 1;
    QTest::newRow("withdrawn before") << QList<bool>{false} << QString() << "local_only"
                                      << "Export is paused by your current privacy or recording choice." << 0;
    // The first answer passes authorizeExport's own check and the second is used up by callWhile
    // before sending. The failure therefore carries the "cancelled" code of queued work and no
    // request is logged.
    QTest::newRow("withdrawn at its turn")
        << QList<bool>{true, false} << QString() << "cancelled" << "Queued work was cancelled." << 0;
    // The request went out and was answered, but the third answer is false, so authorizeExport
    // throws its second message although the engine had agreed.
    QTest::newRow("withdrawn while the engine answered")
        << QList<bool>{true, true, false} << QString() << "local_only" << "Export was paused before delivery." << 1;
    QTest::newRow("engine refuses") << QList<bool>{true} << "local_only" << "local_only"
                                    << "Export is disabled by Keep notes on this device." << 1;
  }
  void theGate() {
    QFETCH(QList<bool>, answers);
    QFETCH(QString, engineCode);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(int, requests);
    if (!engineCode.isEmpty()) api_->refuse("export", "authorize", StorageFailure(engineCode, message));
    auto asked = std::make_shared<Answers>(Answers{std::vector<bool>(answers.begin(), answers.end())});
    QCOMPARE_FAILURE(failureOf(zelvan::ui::authorizeExport(*api_, permission(asked))), code, message);
    // Builds a list holding the same text `requests` times, so rows with 0 expect an empty log.
    QCOMPARE(api_->texts(), QStringList(requests, R"({"op":"export","command":{"action":"authorize"}})"));
    // Without a predicate the caller always allows it.
    api_->clearLog();
    // Left out for the refusing row, where the engine would turn this call down as well.
    if (engineCode.isEmpty()) {
      wait(zelvan::ui::authorizeExport(*api_));
      QCOMPARE(api_->names(), QStringList{"export/authorize"});
    }
  }

  // The copy asks before it starts, before every slice of at most 64 KiB
  // and once more before the rename; no more than one slice reaches the
  // disk between two answers.
  void theCopy_data() {
    QTest::addColumn<std::vector<int>>("lists");
    // The content file's size at each authorize request, in order. The first is taken before the
    // scratch folder exists, the last just before the rename.
    QTest::addColumn<std::vector<qint64>>("seen");
    // No slices means only the opening gate and the one before the rename. The content file is
    // created all the same, so the target ends up as an empty file.
    QTest::newRow("empty stream") << std::vector<int>{} << std::vector<qint64>{-1, 0};
    QTest::newRow("empty list asks nothing") << std::vector<int>{0, 3} << std::vector<qint64>{-1, 0, 3};
    QTest::newRow("one slice") << std::vector<int>{65536} << std::vector<qint64>{-1, 0, 65536};
    // 131077 bytes make three slices, so there are five gates: the opening one, one before each
    // slice and the final one. Each size is the sum of the slices written so far.
    QTest::newRow("a list over one slice")
        << std::vector<int>{65536 * 2 + 5} << std::vector<qint64>{-1, 0, 65536, 131072, 131077};
    // Slices do not run across lists: 65537 bytes give 65536 and 1, and the next list gives 10
    // more. Joining the lists first would show 65536 followed directly by 65547.
    QTest::newRow("lists of several sizes")
        << std::vector<int>{65537, 10} << std::vector<qint64>{-1, 0, 65536, 65537, 65547};
  }
  void theCopy() {
    QFETCH(std::vector<int>, lists);
    QFETCH(std::vector<qint64>, seen);
    QTemporaryDir folder;
    const QString target = folder.filePath("note.md");
    WatchedApi watched(*api_);
    std::vector<qint64> sizes;
    // The callback measures the file while the copy is waiting at a gate. ExportContent writes
    // without a buffer of its own, so each finished slice already shows in the size.
    watched.onRequest = [&](const Value&) { sizes.push_back(contentSize(folder.path())); };
    wait(zelvan::ui::saveExportCopy(watched, std::make_unique<ListStream>(lists), target, [] { return true; }));
    QCOMPARE(sizes, seen);
    QCOMPARE(readAll(target), ListStream::joined(lists));
    // The scratch folder lies in this same directory, so finding the target alone also proves the
    // folder was deleted.
    QCOMPARE(folderEntries(folder.path()), QStringList{"note.md"});
  }

  // The copy replaces a file the user chose to replace.
  void anExistingTargetIsReplaced() {
    QTemporaryDir folder;
    const QString target = folder.filePath("note.md");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the new content on purpose: writing over the old file without truncating it
    // would leave a tail behind "fresh".
    old.write("an older and longer export");
    old.close();
    wait(zelvan::ui::saveExportCopy(*api_, zelvan::ui::bytesByteStream("fresh"), target, [] { return true; }));
    QCOMPARE(readAll(target), QByteArray("fresh"));
    QCOMPARE(folderEntries(folder.path()), QStringList{"note.md"});
  }

  // Whatever stops a copy leaves neither the target nor the temporary folder.
  void aStoppedCopyLeavesNothing_data() {
    QTest::addColumn<int>("allowedChecks");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // Each gate asks three times: before the request, at its turn and after
    // the answer. Four slices: the first gate asks 1-3, the slices' gates
    // 4-15, the gate before the rename 16-18.
    QTest::newRow("withdrawn mid-copy")
        << 6 << -1 << QString() << "local_only" << "Export is paused by your current privacy or recording choice.";
    // Fifteen answers carry all four slices through. The sixteenth fails the last gate, so a
    // complete content file is still thrown away rather than renamed.
    QTest::newRow("withdrawn before the rename")
        << 15 << -1 << QString() << "local_only" << "Export is paused by your current privacy or recording choice.";
    // The single list at index 0 is written as four slices, then the second read throws. A
    // thousand granted answers is far more than the 15 questions asked by then, so the permission
    // plays no part.
    QTest::newRow("stream breaks") << 1000 << 1 << QString() << "no_storage_failure" << "stream broke";
    // Fails at the opening gate, before a scratch folder is made, and checks that the engine's own
    // code and message come through unchanged.
    QTest::newRow("engine refuses")
        << 1000 << -1 << "capture_priority" << "capture_priority"
        << "background work paused for recording; committed work is retained";
  }
  void aStoppedCopyLeavesNothing() {
    QFETCH(int, allowedChecks);
    QFETCH(int, failAt);
    QFETCH(QString, refusal);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString target = folder.filePath("note.md");
    auto asked = std::make_shared<Answers>();
    asked->answers.assign(static_cast<std::size_t>(allowedChecks), true);
    // This closing false is the entry that repeats, so the permission stays withdrawn after
    // `allowedChecks` questions.
    asked->answers.push_back(false);
    if (!refusal.isEmpty()) {
      // Withdraws the grant scripted in init, so that the refusal decides the authorize requests.
      api_->forget("export", "authorize");
      api_->refuse("export", "authorize", StorageFailure(refusal, message));
    }
    auto copy = zelvan::ui::saveExportCopy(*api_, std::make_unique<ListStream>(std::vector<int>{65536 * 4}, failAt),
                                           target, permission(asked));
    try {
      wait(std::move(copy));
      QFAIL("the copy succeeded");
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.code(), code);
      QCOMPARE(failure.message(), message);
    } catch (const std::system_error& failure) {
      // Ties this handler to the row expecting a broken stream: a row that expects a storage
      // failure has a different code and fails here.
      QCOMPARE(QString("no_storage_failure"), code);
      // The text of a std::system_error also includes the description of its error code, so the
      // message is searched for instead of compared whole.
      QVERIFY2(QString(failure.what()).contains(message), failure.what());
    }
    QCOMPARE(folderEntries(folder.path()), QStringList());
  }

  // A folder that cannot take the temporary folder fails before anything is
  // written, with a file-system failure.
  void anUnwritableFolderFailsAtTheStart() {
    QTemporaryDir folder;
    const QString locked = folder.filePath("locked");
    QVERIFY(QDir().mkdir(locked));
    // The owner may list and enter the folder but not create entries in it, which makes mkdtemp
    // fail.
    QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool writable = QFileInfo(locked).isWritable();  // as root every folder is
    // The first target's parent does not exist and the second's refuses new entries; both fail
    // when the scratch folder is created.
    for (const QString& target : {folder.filePath("missing/note.md"), locked + "/note.md"}) {
      if (target.startsWith(locked) && writable) continue;
      api_->clearLog();
      QVERIFY_THROWS_EXCEPTION(std::system_error,
                               wait(zelvan::ui::saveExportCopy(*api_, zelvan::ui::bytesByteStream("x"), target,
                                                               [] { return true; })));
      // One authorize request shows that the copy passed the opening gate and stopped before
      // asking about any slice.
      QCOMPARE(api_->names(), QStringList{"export/authorize"});
    }
    QCOMPARE(folderEntries(locked), QStringList());
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  // The service's commands, key for key.
  void theServiceCommands() {
    // The fixed time reappears as now_ms in the render and finish commands below.
    channel::FakeClock clock(1'700'000'000'500);
    NoteExports exports(*api_, [] { return true; }, clock);
    api_->answer("export", "options", json(R"({"items":[],"unreadable":0,"next":null})"));
    api_->answer("export", "history", json(R"({"events":[],"unreadable":0,"next":null})"));
    api_->answer("export", "render", json(R"({"id":"e1","path":"/nowhere","file_name":"a.md"})"));
    api_->answer("export", "finish", json("{}"));
    api_->answer("export", "release", json(R"({"released":true})"));
    wait(exports.options("n1", std::nullopt));
    wait(exports.options("n1", 7));
    wait(exports.history(std::nullopt, QString("n1")));
    wait(exports.history(12, std::nullopt));
    const Value prepared = wait(exports.prepare(json(R"({"document_id":"n1","format":"json"})")));
    QCOMPARE(prepared, json(R"({"id":"e1","path":"/nowhere","file_name":"a.md"})"));
    // Cancelling needs only the id, so the path "/nowhere" is not opened.
    const ExportDelivery cancelled = wait(exports.cancel(prepared));
    QCOMPARE(cancelled.outcome, QString("cancelled"));
    QCOMPARE(cancelled.warning, std::optional<QString>());
    // The exact texts fix the key order, the explicit nulls for absent cursors and ids, and the
    // sequence: authorize precedes render, while cancelling asks for no authorization because no
    // content leaves.
    QCOMPARE(api_->texts(),
             (QStringList{
                 R"({"op":"export","command":{"action":"options","document_id":"n1","after":null,"limit":50}})",
                 R"({"op":"export","command":{"action":"options","document_id":"n1","after":7,"limit":50}})",
                 R"({"op":"export","command":{"action":"history","before":null,"document_id":"n1"}})",
                 R"({"op":"export","command":{"action":"history","before":12,"document_id":null}})",
                 R"({"op":"export","command":{"action":"authorize"}})",
                 R"({"op":"export","command":{"action":"render","selection":{"document_id":"n1","format":"json"},"now_ms":1700000000500}})",
                 R"({"op":"export","command":{"action":"finish","id":"e1","outcome":"cancelled","destination":"Export cancelled","now_ms":1700000000500}})",
                 R"({"op":"export","command":{"action":"release","id":"e1"}})",
             }));
  }

  // Recording the outcome and releasing the file never fail a delivery;
  // they become its warning, the history sentence first.
  void deliveryWarnings_data() {
    QTest::addColumn<bool>("finishFails");
    QTest::addColumn<bool>("releaseFails");
    QTest::addColumn<QString>("warning");
    QTest::newRow("both fail") << true << true
                               << "The cancelled result could not be recorded in sharing history. Temporary export "
                                  "cleanup will run when the notebook closes or reopens.";
    QTest::newRow("finish fails") << true << false
                                  << "The cancelled result could not be recorded in sharing history.";
    QTest::newRow("release fails") << false << true
                                   << "Temporary export cleanup will run when the notebook closes or reopens.";
  }
  void deliveryWarnings() {
    QFETCH(bool, finishFails);
    QFETCH(bool, releaseFails);
    QFETCH(QString, warning);
    channel::FakeClock clock;
    NoteExports exports(*api_, [] { return true; }, clock);
    // One failure serves both requests. Its text is absent from the expected warnings, since
    // recordDelivery builds them from fixed sentences and the outcome.
    const StorageFailure conflict("conflict", "operation conflicts with current state");
    finishFails ? api_->refuse("export", "finish", conflict) : api_->answer("export", "finish", json("{}"));
    releaseFails ? api_->refuse("export", "release", conflict) : api_->answer("export", "release", json("{}"));
    const ExportDelivery delivery = wait(exports.cancel(json(R"({"id":"e1","path":"/x"})")));
    QCOMPARE(delivery.outcome, QString("cancelled"));
    QCOMPARE(delivery.warning, std::optional<QString>(warning));
    // Both names are expected in each row, so the release is still requested after the record has
    // failed.
    QCOMPARE(api_->names(), (QStringList{"export/finish", "export/release"}));
  }

  // A failed copy is recorded "failed" and released, and its own failure
  // goes on even when the record fails too.
  void aFailedSave_data() {
    QTest::addColumn<bool>("finishFails");
    QTest::newRow("recorded") << false;
    QTest::newRow("record fails too") << true;
  }
  void aFailedSave() {
    // When true, a second failure of another type arises during clean-up, which the exception
    // check below tells apart from the copy's own.
    QFETCH(bool, finishFails);
    QTemporaryDir folder;
    channel::FakeClock clock(1'700'000'000'000);
    WatchedApi watched(*api_);
    NoteExports exports(watched, [] { return true; }, clock);
    const StorageFailure conflict("conflict", "operation conflicts with current state");
    finishFails ? api_->refuse("export", "finish", conflict) : api_->answer("export", "finish", json("{}"));
    api_->answer("export", "release", json("{}"));
    Value prepared = json(R"({"id":"e1"})");
    // The source file really exists and can be read, so the failure has to come from the target's
    // missing folder.
    prepared.set("path", folder.filePath("rendered.md").toStdString());
    QFile rendered(folder.filePath("rendered.md"));
    QVERIFY(rendered.open(QIODevice::WriteOnly));
    rendered.write("# Note\n");
    rendered.close();
    // The scripted conflict is a StorageFailure; expecting std::system_error shows that the copy's
    // exception is rethrown and not the one from the record.
    QVERIFY_THROWS_EXCEPTION(std::system_error, wait(exports.save(prepared, folder.filePath("missing/note.md"))));
    QCOMPARE(watched.commands("finish"),
             QStringList{R"({"action":"finish","id":"e1","outcome":"failed","destination":"Chosen folder","now_ms":1700000000000})"});
    // The single authorize is the copy's opening gate. The release follows in both rows, whether
    // or not finish was refused.
    QCOMPARE(api_->names(), (QStringList{"export/authorize", "export/finish", "export/release"}));
  }

  // Over the real engine: a note's text renders, is copied onto the chosen
  // file, recorded "saved" and released; Keep notes on this device stops
  // any export at the gate.
  void overTheRealEngine() {
    desktop_testing::EngineNote note;
    QTemporaryDir chosen;
    zelvan::ui::NotebookBackend* backend = note.backend.get();
    const std::string& id = note.id;

    channel::FakeClock clock(1'700'000'001'000);
    WatchedApi watched(*backend);
    NoteExports exports(watched, [] { return true; }, clock);
    Value selection = json(
        R"({"format":"markdown","sections":["text"],"timestamps":false,"speakers":false,"source_links":false,"attachment_ids":[],"audio_resources":[]})");
    selection.set("document_id", id);
    const Value prepared = wait(exports.prepare(selection));
    const QString path = QString::fromStdString(prepared.find("path")->as_string());
    // Read now because a successful save releases the rendered file, after which there would be
    // nothing to compare the target with.
    const QByteArray rendered = readAll(path);
    QVERIFY2(rendered.contains("Ship in May"), rendered.constData());
    const QString target = chosen.filePath("budget.md");
    const ExportDelivery delivery = wait(exports.save(prepared, target));
    QCOMPARE(delivery.outcome, QString("saved"));
    QCOMPARE(delivery.warning, std::optional<QString>());
    QCOMPARE(readAll(target), rendered);
    // The copy does not touch its source; the rendered file is gone because the engine deleted it
    // on release.
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(folderEntries(chosen.path()), QStringList{"budget.md"});
    // The first authorize and the render belong to prepare. The next three authorizes are the
    // save's opening gate, its one slice and the gate before the rename, so the rendered note fits
    // in a single slice.
    QCOMPARE(watched.names(), (QStringList{"export/authorize", "export/render", "export/authorize", "export/authorize",
                                           "export/authorize", "export/finish", "export/release"}));
    // Asked after the release, so it also shows that the event outlives the rendered file.
    const Value history = wait(exports.history(std::nullopt, QString::fromStdString(id)));
    const Value& event = history.find("events")->as_array().at(0);
    QCOMPARE(*event.find("state"), Value("saved"));
    QCOMPARE(*event.find("destination"), Value("Chosen folder"));

    wait(backend->call(json(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})")));
    // Empties the log of the save and history requests, so the next comparison covers only the
    // refused prepare.
    watched.clearLog();
    QCOMPARE_FAILURE(failureOf(exports.prepare(selection)), "local_only",
                     "Export is disabled by Keep notes on this device.");
    // No render request follows the refusal, so the engine produces no file that would need
    // releasing.
    QCOMPARE(watched.names(), QStringList{"export/authorize"});
  }

 private:
  // Replaced by init for each row. Tests hand out references to it, directly or through a
  // WatchedApi, so it has to outlive the tasks they wait for.
  std::unique_ptr<FakeNotebookApi> api_;
};

ZELVAN_QT_TEST_MAIN(NoteExportsTest)
#include "note_exports_test.moc"
