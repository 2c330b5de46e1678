// The documents workspace over the scripted request interface, whose
// replies the tests release in the order they choose, and once over the
// real engine.
#include "documents_workspace.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <memory>
#include <stdexcept>

#include "accessible_names.h"
#include "fake_notebook_api.h"
#include "note_text_editor.h"
#include "qt_test.h"
#include "task_wait.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::DocumentsWorkspace;
using zelvan::ui::DocumentsWorkspaceInputs;
using zelvan::ui::DocumentsWorkspaceState;
using zelvan::ui::Note;
using zelvan::ui::NotebookSelection;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;
using zelvan::ui::WorkspacePanels;
using zelvan::ui::WorkspaceShell;

namespace {

// The last three digits are not zero, so a time cut to whole seconds would not compare equal.
constexpr std::int64_t kNowMs = 1'700'000'000'123;

// Parses with the same fake that compares the requests.
Value json(std::string_view text) { return FakeNotebookApi::json(text); }
// Decimal text, ready to be spliced into an expected JSON request.
std::string now() { return std::to_string(kNowMs); }

// Runs what the event loop holds: queued starts, redraws and deletions.
void settle() {
  // Deferred deletions are flushed separately, because `processEvents` does not handle
  // `DeferredDelete` events.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A note record: one note with these blocks and recordings.
Value noteRecord(const std::string& id, const std::string& title, const std::string& blocks = "[]",
                 const std::string& recordings = "{}") {
  // The arguments are spliced in unescaped: `id` and `title` must hold no quote or backslash, and
  // `blocks` and `recordings` must be valid JSON text themselves.
  return json(R"({"document":{"id":")" + id + R"(","title":")" + title +
              R"(","organization":{"notebook_id":null,"pinned":false,"archived":false,"trashed":false,"tags":[]}},)" +
              R"("blocks":)" + blocks + R"(,"recordings":)" + recordings + R"(,"recording":null})");
}

// Each summary carries just an id and a title, in the order given, so a test can tell the replies
// apart by their titles.
Value summaries(std::initializer_list<std::pair<const char*, const char*>> notes) {
  Value list = Value::array();
  for (const auto& [id, title] : notes) {
    Value summary = Value::object();
    summary.set("id", id);
    summary.set("title", title);
    list.push(std::move(summary));
  }
  return list;
}

// The folders differ only in their ids; name, count and times are the same for each.
Value folders(std::initializer_list<const char*> ids) {
  Value list = Value::array();
  for (const char* id : ids) {
    Value folder = json(R"({"version":1,"name":"Work","count":2,"created_at_unix_ms":1,"updated_at_unix_ms":2})");
    folder.set("id", id);
    list.push(std::move(folder));
  }
  return list;
}

// The request expected while all notebooks are selected. It has no "notebook_id" key at all,
// whereas a selected notebook adds one to the filter.
const char* kListAll =
    R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","pinned":null,"sort":"updated"}}})";

QString accessibleName(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The shown control under `root` with this accessible name, else null.
template <class T = QAbstractButton>
T* named(QWidget* root, const QString& name) {
  // `isVisibleTo` ignores whether `root` itself is on screen but skips a control hidden by a
  // parent below it. With several matches the first one found is returned.
  for (T* widget : root->findChildren<T*>()) {
    if (widget->isVisibleTo(root) && accessibleName(widget) == name) return widget;
  }
  return nullptr;
}

// Empty labels are left out, so a label that is visible but blank does not count as shown text.
QStringList labels(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

// A chrome scope whose destination the test sets and whose reports it reads.
class TestPanels final : public WorkspacePanels {
 public:
  int section() const override { return section_; }
  // Keeps the flags in the order of the calls and ignores which object reported them.
  void reportMobileDetail(const QObject*, bool shown) override { reports.push_back(shown); }
  // Emits `changed` even when the section is the same as before. The value is stored first, so a
  // slot that reads `section()` sees the new one.
  void setSection(int section) {
    section_ = section;
    emit changed();
  }
  std::vector<bool> reports;

 private:
  int section_ = 0;
};

// Answers the same panels for every widget. The pointer is not owned, so the panels must outlive
// the shell.
class ShellWithPanels final : public WorkspaceShell {
 public:
  explicit ShellWithPanels(WorkspacePanels* panels) : panels_(panels) {}
  WorkspacePanels* panels(const QWidget&) const override { return panels_; }

 private:
  WorkspacePanels* panels_;
};

// The gate is taken by value and so lives in the coroutine frame while it is suspended; the
// released bool is dropped.
QCoro::Task<> untilReleased(OneShot<bool> gate) { co_await gate; }

// One list for the whole process, because the handler below is a plain function and cannot capture
// a test object. Events stay in it from one test to the next unless a test clears it.
std::vector<QAccessible::Event>& accessibilityEvents() {
  static std::vector<QAccessible::Event> events;
  return events;
}
// Keeps the type and not the pointer, since the event need not outlive the call.
void recordAccessibilityEvent(QAccessibleEvent* event) { accessibilityEvents().push_back(event->type()); }

// Encodes 32 bytes from the system generator, so each call gives a fresh key.
std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

}  // namespace

// Qt Test runs each private slot as a test, with `init` before and `cleanup` after it, so every
// test starts with its own fake api, clock and report lists. Replies are either scripted ahead
// with `answer` or given to a waiting request with `release` or `fail`. An index names a request
// by its place in the log, which starts again at 0 after `clearLog`.
class DocumentsWorkspaceTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::vector<QString> reported_;
  std::vector<Note> tools_;

  // The callbacks capture this object and the clock is passed as a raw pointer, so a view must be
  // gone before `init` replaces the clock; the tests hold their views as locals.
  DocumentsWorkspaceInputs inputs() {
    DocumentsWorkspaceInputs in;
    in.backend = api_;
    in.clock = clock_.get();
    in.canRecord = true;
    in.selectionReport = [this](QString id) { reported_.push_back(id); };
    in.toolsAction = [this](const Note& note) { tools_.push_back(note); };
    return in;
  }

  // A workspace at a window size; the list requests answered with one note.
  std::unique_ptr<DocumentsWorkspace> shown(QSize size = {1280, 720}, DocumentsWorkspaceInputs in = {},
                                            const WorkspaceShell& shell = WorkspaceShell::plain()) {
    // Inputs without a backend are replaced as a whole, so a caller that changes one field has to
    // start from `inputs()`.
    if (!in.backend) in = inputs();
    auto view = std::make_unique<DocumentsWorkspace>(std::move(in), shell);
    view->resize(size);
    view->show();
    // Runs the queued start, after which the first two list requests are in the log.
    settle();
    return view;
  }
  // Must come before the view is shown if the start is to find its replies ready.
  void answerLists() {
    api_->answer("documents", "list", summaries({{"N", "Untitled note"}}));
    api_->answer("notebooks", "list", folders({}));
  }
  // Opens note N with these blocks, every reply at once.
  std::unique_ptr<DocumentsWorkspace> withNote(const std::string& blocks, const std::string& recordings = "{}",
                                               QSize size = {1280, 720}) {
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note", blocks, recordings));
    // No "output" member: the note opens without a current output.
    api_->answer("output", "get", json(R"({"automatic":true})"));
    auto view = shown(size);
    zelvan::testing::wait(view->state().select("N"));
    settle();
    // Drops the start and opening requests, so that index 0 is the first request the test itself
    // causes.
    api_->clearLog();
    return view;
  }
  NoteTextEditor* dialog(QWidget* view) {
    // Settles first, so that an editor opened or closed by a queued event is seen in its final
    // state.
    settle();
    for (NoteTextEditor* editor : view->findChildren<NoteTextEditor*>()) {
      if (editor->isVisible()) return editor;
    }
    return nullptr;
  }

 private slots:
  void init() {
    api_ = std::make_shared<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNowMs);
    reported_.clear();
    tools_.clear();
  }
  void cleanup() {
    // Pending deletions run while the fake api still exists; only then is this reference to it
    // given up.
    settle();
    api_.reset();
  }

  // The start sends both list requests before either reply; of two loads
  // the newer wins, whichever reply comes last.
  void theLibraryLoadsNotesAndNotebooksTogether() {
    auto view = shown();
    QCOMPARE(api_->requests().size(), std::size_t{2});
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], kListAll));
    QVERIFY(FakeNotebookApi::same(api_->requests()[1], R"({"op":"notebooks","command":{"action":"list"}})"));
    QVERIFY(view->state().loading());

    view->state().refresh();
    // Requests 2 and 3 belong to the refresh, 0 and 1 to the start. The newer pair is answered
    // first, so the old replies arrive late and would overwrite "Newer" and the folder "F" if they
    // were accepted.
    api_->release(2, summaries({{"b", "Newer"}}));
    api_->release(3, folders({"F"}));
    api_->release(0, summaries({{"a", "Older"}}));
    api_->release(1, folders({}));
    settle();
    QVERIFY(!view->state().loading());
    QCOMPARE(view->state().notebooks().size(), std::size_t{1});
    auto* list = named<QListWidget>(view.get(), "Notes");
    QVERIFY(list);
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QString("Newer"));
  }

  void aFailedListLoadKeepsTheList() {
    auto view = shown();
    api_->release(0, summaries({{"a", "Kept"}}));
    api_->release(1, folders({}));
    view->state().refresh();
    // Fails the waiting request by family and name. The notebook half of the same refresh
    // succeeds, so the failure of one list is tested alone.
    api_->fail("documents", "list", StorageFailure("busy", "The notebook is busy."));
    api_->release("notebooks", "list", folders({}));
    settle();
    QCOMPARE(view->state().notice(), std::optional<QString>("The notebook is busy."));
    QCOMPARE(named<QListWidget>(view.get(), "Notes")->item(0)->text(), QString("Kept"));
  }

  // The selected notebook was deleted elsewhere: all notebooks again and
  // one more list pair, without the notebook filter.
  void aVanishedNotebookResetsTheSelection() {
    auto view = shown();
    api_->release(0, summaries({}));
    api_->release(1, folders({"F"}));
    view->state().setNotebookSelection(NotebookSelection::of("F"));
    // Indexes below count from the refresh: 0 and 1 are its pair, 2 and 3 the pair sent after the
    // reset.
    api_->clearLog();
    view->state().refresh();
    QVERIFY(FakeNotebookApi::same(
        api_->requests()[0],
        R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","pinned":null,"sort":"updated","notebook_id":"F"}}})"));
    api_->release(0, summaries({{"x", "In F"}}));
    // The reply lists "G" but not the selected "F", which is what triggers the reset. The checks
    // follow without `settle()`, so the new pair must be sent while this reply is being handled.
    api_->release(1, folders({"G"}));
    QCOMPARE(view->state().notebookSelection(), NotebookSelection{});
    QCOMPARE(api_->names(2), (QStringList{"documents/list", "notebooks/list"}));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2], kListAll));
    api_->release(2, summaries({{"y", "Anywhere"}}));
    api_->release(3, folders({"G"}));
    // Still four: the second reply also lacks "F", but nothing is selected any more, so no third
    // pair follows.
    QCOMPARE(api_->requests().size(), std::size_t{4});
    QCOMPARE(view->state().summaries().size(), std::size_t{1});
  }

  // Opening a note loads it, then its output; of two openings the second
  // wins whichever replies come last, and only it is reported.
  void theLastOpeningWins() {
    answerLists();
    auto view = shown();
    api_->clearLog();
    DocumentsWorkspaceState& state = view->state();
    state.select("A");
    state.select("B");
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], R"({"op":"documents","command":{"op":"get","id":"A"}})"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[1], R"({"op":"documents","command":{"op":"get","id":"B"}})"));
    // B's note arrives first and causes request 2, its output load; A's is still waiting at index
    // 0.
    api_->release(1, noteRecord("B", "Second"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2],
                                  R"({"op":"output","command":{"action":"get","document_id":"B"}})"));
    api_->release(2, json(R"({"output":{"id":"o1","draft":{}},"automatic":true})"));
    api_->release(0, noteRecord("A", "First"));
    settle();
    // A's late reply must not start an output load of its own, which would be a fourth request.
    QCOMPARE(api_->requests().size(), std::size_t{3});
    QCOMPARE(state.openNoteId(), std::optional<QString>("B"));
    QCOMPARE(reported_, std::vector<QString>{"B"});
    QVERIFY(state.output().has_value());
    QVERIFY(labels(view.get()).contains("Second"));
  }

  void loadFailures_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("outputMessage");
    // Shown for failures that are not a `StorageFailure`; their own text, here "the worker
    // stopped", must not reach the user.
    const QString fixed = "Could not finish this operation. Your saved notes are retained.";
    QTest::newRow("note load, engine failure") << "documents" << true << "A" << "Note was not found." << "";
    QTest::newRow("note load, other failure") << "documents" << false << "A" << fixed << "";
    QTest::newRow("output load, engine failure") << "output" << true << "B" << "" << "Note was not found.";
    QTest::newRow("output load, other failure") << "output" << false << "B" << "" << fixed;
  }
  // A failed note load leaves the note that was open; a failed output load
  // still opens the note, with no output and the output message.
  void loadFailures() {
    QFETCH(QString, failing);
    QFETCH(bool, storage);
    QFETCH(QString, open);
    QFETCH(QString, notice);
    QFETCH(QString, outputMessage);
    answerLists();
    auto view = shown();
    DocumentsWorkspaceState& state = view->state();
    state.select("A");
    api_->release("documents", "get", noteRecord("A", "First"));
    api_->release("output", "get", json(R"({"output":{"id":"o"},"automatic":true})"));
    state.select("B");
    const std::string family = failing.toStdString();
    // The output request goes out only after the note has arrived, so B's note must be released
    // before its output can fail.
    if (family == "output") api_->release("documents", "get", noteRecord("B", "Second"));
    if (storage) {
      api_->fail(family, "get", StorageFailure("not_found", "Note was not found."));
    } else {
      api_->fail(family, "get", std::runtime_error("the worker stopped"));
    }
    settle();
    QCOMPARE(state.openNoteId(), std::optional<QString>(open));
    // An absent message and an empty one compare equal here; the empty cells of the table stand
    // for both.
    QCOMPARE(state.notice().value_or(QString()), notice);
    QCOMPARE(state.outputMessage().value_or(QString()), outputMessage);
    if (family == "output") QVERIFY(!state.currentOutput());
  }
};

// `Q_OBJECT` is used in a .cpp here, so the moc file has to be included below the full class
// definition.
ZELVAN_QT_TEST_MAIN(DocumentsWorkspaceTest)
#include "documents_workspace_test.moc"
