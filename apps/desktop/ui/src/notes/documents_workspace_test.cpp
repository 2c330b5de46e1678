// The documents workspace over the scripted request interface, whose
// replies the tests release in the order they choose, and once over the
// real engine.
#include "notes/documents_workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QLineEdit>
#include <QEventLoop>
#include <QListView>
#include <QMenu>
#include <QTimer>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QPointer>
#include <QTest>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QStackedWidget>
#include <QBuffer>
#include <QClipboard>
#include <QScopeGuard>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <sys/stat.h>

#include "accessible_names.h"
#include "engine/backend.h"
#include "engine/byte_stream.h"
#include "engine/native_bindings.h"
#include "engine/waits.h"
#include "event_pump.h"
#include "fake_file_dialogs.h"
#include "fake_notebook_api.h"
#include "height_changes.h"
#include "mind_maps/mind_map_view.h"
#include "notes/document_transcript.h"
#include "notes/note_output_view.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "task_wait.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "text/base64.h"
#include "translation/translation_widgets.h"
#include "testing/drawn_icons.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"
#include "widgets/input_policy.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"
#include "widgets/workspace_message.h"

using core::json::Value;
using desktop_testing::accessibleName;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::DocumentsWorkspace;
using zelvan::ui::DocumentsWorkspaceInputs;
using zelvan::ui::DocumentsWorkspaceState;
using zelvan::ui::Note;
using zelvan::ui::NotebookSelection;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::WorkspaceMessage;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;
using zelvan::ui::WorkspacePanels;
using zelvan::ui::WorkspaceShell;

namespace {

// The fake clock starts here in init(), so a request sent before a test moves the clock carries
// this number as its "now_ms". The rename test, for instance, can compare its whole request, which
// ends in 1700000000123.
constexpr std::int64_t kNowMs = 1'700'000'000'123;

using desktop_testing::json;
// The start time as decimal text, joined into expected request JSON by concatenation or put where
// theTextDialogs writes NOW. It reads the constant, not the clock, so it fits requests made before
// the clock is advanced.
std::string now() { return std::to_string(kNowMs); }

// Runs what the event loop holds: queued starts, redraws and deletions.
using desktop_testing::settle;

// A note record: one note with these blocks and recordings.
Value noteRecord(const std::string& id, const std::string& title, const std::string& blocks = "[]",
                 const std::string& recordings = "{}") {
  // The record is pasted together as text and then parsed. `blocks` and `recordings` must
  // therefore already be valid JSON, and `id` and `title` must hold nothing that needs escaping.
  // The organization leaves the note unfiled and out of archive and trash, and "recording" stays
  // null until a test such as audioBlockCards sets it on the returned value.
  return json(R"({"document":{"id":")" + id + R"(","title":")" + title +
              R"(","organization":{"notebook_id":null,"pinned":false,"archived":false,"trashed":false,"tags":[]}},)" +
              R"("blocks":)" + blocks + R"(,"recordings":)" + recordings + R"(,"recording":null})");
}

// Rows keep the order of the arguments, and tests address them by that index. A row holds an id
// and a title and nothing else; a test that needs an organization or a recording id adds it to the
// returned value, as aRowTellsItsNotebook does.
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

// The folders share one name, "Work", and one count, and differ by id. An empty list is a valid
// argument and stands for a library without notebooks.
Value folders(std::initializer_list<const char*> ids) {
  Value list = Value::array();
  for (const char* id : ids) {
    Value folder = json(R"({"version":1,"name":"Work","count":2,"created_at_unix_ms":1,"updated_at_unix_ms":2})");
    // The id is set after the parse because it is the one field that varies; the rest of the
    // folder is a fixed text.
    folder.set("id", id);
    list.push(std::move(folder));
  }
  return list;
}

// The list request of a fresh workspace: no search text, no pinned filter, no notebook. With a
// notebook chosen the filter gains a "notebook_id" field, while without one the field is absent
// rather than null, which aVanishedNotebookResetsTheSelection relies on when it expects this exact
// request again after the reset.
const char* kListAll =
    R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","pinned":null,"sort":"updated"}}})";

// The list of every note the titles of recordings' notes are read from.
const char* kListEveryNote = R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"all"}}})";

// Collects the readable texts under `root` in the order of the widget tree, not of the screen, so
// callers ask whether a text is contained or join the list for a failure message. Called on one
// card it gives that card's texts alone, as blocksInRecordOrder uses it.
QStringList labels(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // A label's text as a screen reader reads it.
    const QString name = label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
    // isVisibleTo(root) asks whether the label would show if `root` did, so labels on a tab page
    // that is not current are left out. Labels that carry a picture and no name have nothing to
    // read and are skipped too.
    if (label->isVisibleTo(root) && !name.isEmpty()) out << name;
  }
  return out;
}

// A chrome scope whose destination the test sets and whose reports it reads.
class TestPanels final : public WorkspacePanels {
 public:
  int section() const override { return section_; }
  // Reports are appended and not overwritten, so a test can read the latest with back(). That call
  // needs at least one report, which the test has once a workspace was shown with these panels.
  void reportMobileDetail(const void*, bool shown) override { reports.push_back(shown); }
  void setSection(int section) {
    // The section is stored before the signal goes out: a listener that reads section() while
    // handling changed() must already get the new destination.
    section_ = section;
    emit changed();
  }
  std::vector<bool> reports;

 private:
  int section_ = 0;
};

class ShellWithPanels final : public WorkspaceShell {
 public:
  // The pointer is borrowed. The panels have to outlive this shell, and both have to outlive the
  // workspace; layoutAndTheNarrowDetailReport declares them in the order panels, shell, view, so
  // they are destroyed the other way round.
  explicit ShellWithPanels(WorkspacePanels* panels) : panels_(panels) {}
  WorkspacePanels* panels(const QWidget&) const override { return panels_; }

 private:
  WorkspacePanels* panels_;
};

// Turns a one-time gate into a task without a result, the type the record action returns. The gate
// comes by value, and completing the test's own copy ends this wait too: recordingForTheNote keeps
// one copy in its lambda and completes the other.
QCoro::Task<> untilReleased(OneShot<bool> gate) { co_await gate; }

// A shell without motion, whose text scale the test sets.
class StillShell final : public WorkspaceShell {
 public:
  // With a duration of zero the sliding panel is at its final width after settle(), so tests can
  // compare exact pixel widths without waiting for an animation.
  int motionMs(const QWidget&, int) const override { return 0; }
  qreal textScale(const QWidget&) const override { return scale; }
  // Text scale that textScale() hands out for whatever widget asks. It is read while the workspace
  // lays itself out, so a test sets it before making the view.
  qreal scale = 1;
};
// One shell serves the whole program and outlives the views made with it. Its scale therefore
// carries over from test to test: whoever changes it must put it back to 1, as scrollingTabs does
// right after building its view.
StillShell& stillShell() {
  static StillShell shell;
  return shell;
}

// The default content of detailView. Since its single block is text, the Attachments page of such
// a note has no cards, which detailTexts counts on when it looks for the page's empty message.
const std::string kTextBlock = R"([{"id":"B","kind":"text","version":1,"removed":false,"data":{"text":"hello"}}])";
// An output of every section.
const char* kLongOutput =
    R"({"id":"R1","draft":{"summary":[{"text":"Budget agreed"},{"text":"Ship in May"}],)"
    R"("decisions":[{"text":"The launch moves to May"}],"questions":[{"text":"Who leads the migration?"}]},)"
    R"("resolved_sources":{}})";
// "questions" is present but empty and "decisions" is not there at all. The empty list makes the
// Open questions page say that this saved version has none, a different message from the one shown
// when a note has no output.
const char* kOneOutput = R"({"id":"R1","draft":{"summary":[{"text":"Budget agreed"}],"questions":[]},"resolved_sources":{}})";

// Note N as a long note: `count` text blocks of a few lines each.
std::string longTextBlocks(int count) {
  // The index goes into both the id and the text, so a test can name a paragraph far down: with a
  // count of 30 the last one is "Paragraph 29". Returned as text, ready for the `blocks` argument
  // of noteRecord().
  Value list = Value::array();
  for (int index = 0; index < count; ++index) {
    Value block = json(R"({"kind":"text","version":1,"removed":false})");
    block.set("id", "B" + std::to_string(index));
    Value data = Value::object();
    data.set("text", "Paragraph " + std::to_string(index) +
                         ": what was said about the plans, the people and the dates, long enough to wrap.");
    block.set("data", std::move(data));
    list.push(std::move(block));
  }
  // The writer's result is dereferenced without a check; the list is built from plain strings and
  // false flags, so writing it is expected to succeed.
  return *core::json::write(list);
}

// `count` image blocks, "photo-0.png" on, of assets "A0" on.
Value imageBlocks(int count) {
  // Returned as a value and not as text, so that anAttachmentAddedFromAScrolledTab can push one
  // more block before writing it out. The declared length of 70 bytes is far below the size at
  // which attachmentCards expects no thumbnail, so these cards do ask for one.
  Value list = Value::array();
  for (int index = 0; index < count; ++index) {
    Value block = json(R"({"kind":"image","version":1,"removed":false})");
    block.set("id", "I" + std::to_string(index));
    Value data = Value::object();
    data.set("asset_id", "A" + std::to_string(index));
    data.set("file_name", "photo-" + std::to_string(index) + ".png");
    data.set("byte_length", 70);
    block.set("data", std::move(data));
    list.push(std::move(block));
  }
  return list;
}

// A command of an output family about one note.
Value outputCommand(const char* family, const char* action, const std::string& id) {
  Value command = Value::object();
  command.set("action", action);
  command.set("document_id", id);
  // `action` is a plain character pointer, and comparing it with a literal by == would compare
  // addresses; the string_view makes it a comparison of text. The explicit null "before" gives the
  // request the same shape as the one detailTexts expects from the workspace.
  if (std::string_view(action) == "outputs") command.set("before", Value());
  Value request = Value::object();
  request.set("op", family);
  request.set("command", std::move(command));
  return request;
}

// A note with one text block and one output, made through the engine's
// generation job commands as a model runner makes them; its id.
std::string generatedNote(zelvan::ui::NotebookBackend& backend) {
  // Sends one command and runs the event loop until its reply is there, so the steps below can be
  // written in order, each taking the id it needs from the reply before.
  const auto call = [&backend](const std::string& text) { return zelvan::testing::wait(backend.call(json(text))); };
  const std::string id = call(R"({"op":"documents","command":{"op":"create","title":"Sync","now_ms":1700000000000,"notebook_id":null}})")
                             .find("id")->as_string();
  call(R"({"op":"documents","command":{"op":"add_text","id":")" + id +
       R"(","text":"We agreed on the budget and ship in May.","now_ms":1700000000001}})");
  // The job is begun after the text was added, since the job works on the note named by
  // document_id. The now_ms values of the four timed commands grow by one, from ...000 for the
  // note to ...003 for the finish.
  const std::string job = call(R"({"op":"generation_job","command":{"action":"begin_document","model_id":"desktop/pc/llm/m1","context_tokens":4096,"now_ms":1700000000002,"document_id":")" +
                               id + R"("}})").find("id")->as_string();
  const std::string attempt =
      call(R"({"op":"generation_job","command":{"action":"attempt","index":0,"job_id":")" + job + R"("}})")
          .find("id")->as_string();
  // The checkpoint is built as a value because "raw" is itself a JSON text: setting it as a string
  // leaves the escaping of its inner quotes to the writer, where pasting would need them escaped
  // by hand.
  Value checkpoint = json(R"({"op":"generation_job","command":{"action":"checkpoint","complete":true}})");
  checkpoint.find("command")->set("attempt_id", attempt);
  checkpoint.find("command")->set("raw", R"({"title":"Sync","summary":[{"text":"Budget agreed"},{"text":"Ship in May"}]})");
  zelvan::testing::wait(backend.call(checkpoint));
  // Finishing comes last, after the complete checkpoint of the job's single attempt. The note then
  // has an output with two summary items, "Budget agreed" and "Ship in May", which
  // generatedNotesOverTheRealEngine looks for on the page.
  call(R"({"op":"generation_job","command":{"action":"finish","now_ms":1700000000003,"job_id":")" + job + R"("}})");
  return id;
}

// Stands in for the generate action: it notes the id and ends at once, so whatever the workspace
// does after generating follows without a wait. `calls` is a reference into the test's frame,
// which must outlive the task; `id` is taken by value and so lives in the coroutine.
QCoro::Task<> countGenerate(std::vector<QString>& calls, QString id) {
  calls.push_back(std::move(id));
  co_return;
}

// Recording R1 of note N: an older transcript V1 and the current V2.
const std::string kRecordingR1 =
    R"({"R1":{"title":"Standup","version":1,"capture":{"recording_id":"R1","state":"ready"},"transcripts":[)"
    R"({"revision":{"id":"V1","source":"model"},"segments":[{"id":"s1","start_ms":0,"end_ms":4000,"text":"Old"}]},)"
    R"({"revision":{"id":"V2","source":"model"},"segments":[{"id":"s1","start_ms":0,"end_ms":4000,"text":"Hello"},)"
    R"({"id":"s2","start_ms":75000,"end_ms":80000,"text":"Budget"}]}]}})";
// A text block and an image block with its attachment.
const std::string kSourceBlocks =
    R"([{"id":"B","kind":"text","version":2,"removed":false,"data":{"text":"Quoted text"}},)"
    R"({"id":"I","kind":"image","version":1,"removed":false,"data":{"asset_id":"A1"}}])";

// Qt's accessibility update handler is a plain function pointer that gets no context of the
// caller's, so the recorded events live in a static. theNotice clears it before it installs the
// handler, otherwise events of an earlier run would count.
std::vector<QAccessible::Event>& accessibilityEvents() {
  static std::vector<QAccessible::Event> events;
  return events;
}
// The event belongs to whoever raised it and may be gone after the call, so its type is copied and
// the pointer is not kept.
void recordAccessibilityEvent(QAccessibleEvent* event) { accessibilityEvents().push_back(event->type()); }

// Draws 32 fresh random bytes on every call, so two RealNotebooks do not share a key. The engine
// is given the key as base64 text.
std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

// A notebook of the real engine in a folder of its own.
struct RealNotebook {
  // The order of the members matters. They are made top to bottom, the folder before the engine
  // and the engine before the backend opened with both, and destroyed bottom to top, so the folder
  // is removed after the backend has let go of it.
  QTemporaryDir root;
  // The first path is that of the built notebook library, given by the build. The second names a
  // file that does not exist, so these tests run on the notebook library alone.
  zelvan::ui::NativeBindings engine{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  // Opening is asynchronous; wait() runs the event loop until the backend is there, so a
  // RealNotebook is usable as soon as it is constructed. Tests drop their view first and then wait
  // for close(), so that no workspace still asks a closed backend.
  std::shared_ptr<zelvan::ui::NotebookBackend> backend =
      zelvan::testing::wait(zelvan::ui::NotebookBackend::open(root.path(), randomKey(), engine));

  // A note made through the engine, untitled, in no notebook; its id.
  QString untitledNote() const {
    // Waits for the engine's reply and takes the id from it, since the engine chooses the id. The
    // note is made behind the workspace's back; a view made later finds it through its own lists.
    const Value made = zelvan::testing::wait(backend->call(
        json(R"({"op":"documents","command":{"op":"create","title":"Untitled note","now_ms":1700000000000,"notebook_id":null}})")));
    return QString::fromStdString(made.find("id")->as_string());
  }
};

// An image attachment "photo.png" declared `declared` bytes long whose
// stream yields `streamed` bytes.
zelvan::ui::AcquiredAttachment photo(qint64 declared, qint64 streamed) {
  // The declared and the streamed size are separate so that a source can promise more than it
  // yields: photo(600'000, 500'000) is the short read of the acquisitions test. With equal sizes
  // it is an ordinary complete file.
  zelvan::ui::AcquiredAttachment attachment;
  attachment.fileName = QStringLiteral("photo.png");
  attachment.mediaType = QStringLiteral("image/png");
  attachment.image = true;
  attachment.byteLength = declared;
  // The content is a run of one letter and no real picture, which is enough here because the fake
  // interface answers these imports without decoding them.
  attachment.bytes = std::make_unique<zelvan::ui::BufferByteStream>(QByteArray(streamed, 'x'), 100'000);
  return attachment;
}

// An acquisition that waits for `gate` (when given), runs `before`, then
// hands over photos of these declared and streamed sizes one by one.
QCoro::Task<int> handOverPhotos(std::shared_ptr<zelvan::ui::OneShot<bool>> gate, std::function<void()> before,
                                std::vector<std::pair<qint64, qint64>> sizes, zelvan::ui::AttachmentConsumer consumer,
                                zelvan::ui::AttachmentCancelled) {
  // While the gate is closed the acquisition counts as running, which lets a test look at the
  // workspace in that state. Without a gate it goes straight on.
  if (gate) co_await *gate;
  // Runs after the gate and before the first photo. The cancelled row of acquisitions calls
  // cancelAttachment() here, so the cancellation falls inside the acquisition but ahead of
  // anything handed over.
  if (before) before();
  int handed = 0;
  for (const std::pair<qint64, qint64>& size : sizes) {
    zelvan::ui::AcquiredAttachment attachment = photo(size.first, size.second);
    // Each photo is awaited before the next is made, so imports do not overlap, and one that
    // throws ends the loop. An empty list of sizes hands over nothing and yields 0.
    co_await consumer(std::move(attachment));
    ++handed;
  }
  co_return handed;
}

// The device's resources as the host reads them on a calm machine.
Value calmReading() {
  // 8 GiB of memory with 4 GiB available, no pressure of any kind. attachmentPreviews compares
  // this whole value with the "resources" field of the thumbnail request, so calling the function
  // twice must give equal values.
  return json(R"({"total_memory_bytes":8589934592,"available_memory_bytes":4294967296,)"
              R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal",)"
              R"("processor_count":8})");
}

// A PNG of one colour.
QByteArray pngOf(QSize size, QColor colour) {
  // The format has no transparency and PNG loses nothing, so a pixel read back from a drawn
  // thumbnail can be compared for the exact colour. The size must not be empty, or there is no
  // picture to save.
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray png;
  // The buffer writes into `png` itself; nothing has to be copied out afterwards.
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// The part of an image card's preview area drawn unlike its background.
QRect paintedPart(QWidget* preview) {
  // The pixel at the top left corner is taken as the background, so the drawing has to leave that
  // corner free. The painted area grows by one pixel rectangle at a time into the smallest
  // rectangle around all differing pixels; where nothing differs the result stays empty. Sizes are
  // in pixels of the grabbed image.
  const QImage shot = preview->grab().toImage();
  const QColor background = shot.pixelColor(0, 0);
  QRect painted;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixelColor(x, y) != background) painted |= QRect(x, y, 1, 1);
    }
  }
  return painted;
}

}  // namespace

// Tests of the workspace, run one data row at a time with a fresh fake interface and clock. As the
// tests use it, answer() gives a standing reply for a family and operation, and a request without
// one is held until release() or fail() names it by index or by name. forget() withdraws a
// standing reply so that later requests are held, and clearLog() makes the indexes start from 0
// again. A function ending in _data fills the rows of the test it is named after.
class DocumentsWorkspaceTest : public QObject {
  Q_OBJECT

 private:
  // Shared with the workspace through its inputs. actionItemsTab counts the owners after the view
  // is gone and expects this pointer to be the last one.
  std::shared_ptr<FakeNotebookApi> api_;
  // The workspace gets this clock as a raw pointer, so it must live longer than the view; views
  // are locals of the tests, while the clock stays until the next init(). Time moves when a test
  // advances it, directly or through advanceUntil().
  std::unique_ptr<channel::FakeClock> clock_;
  // The ids given to selectionReport, in the order they came. theLastOpeningWins compares the
  // whole list to show that an overtaken note is not reported.
  std::vector<QString> reported_;
  // The recordings handed to toolsAction when "Open recording" is pressed; audioBlockCards expects
  // none from a disabled button.
  std::vector<Note> tools_;
  QStringList played_;

  // Plays recorded as "R1@start" or "R1@start-end".
  void recordPlays(DocumentsWorkspaceInputs& in) {
    // Without an end the play runs on, so the record holds the start alone: 75000 ms of R1 becomes
    // "R1@75000". The form with both ends, "R1@75000-80000", tells tests that the other action was
    // used.
    in.playAction = [this](const Note& note, std::int64_t start) {
      played_ << note.id() + "@" + QString::number(start);
    };
    in.playSegmentAction = [this](const Note& note, std::int64_t start, std::int64_t end) {
      played_ << note.id() + "@" + QString::number(start) + "-" + QString::number(end);
    };
  }
  // Note N with recording R1 and the source blocks open at a size.
  std::unique_ptr<DocumentsWorkspace> sourceView(QSize size, bool recordingActive = false) {
    // The transcript asks for the speakers of its recording as it loads. Answering that beforehand
    // with an empty map lets it show its turns without names, with no request left waiting.
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    // `recordingActive` is captured by value and applied on top of the usual inputs, so the note
    // opens with the recording already running and not as a later change.
    return detailView(size, nullptr, [this, recordingActive](DocumentsWorkspaceInputs& in) {
      recordPlays(in);
      in.recordingActive = recordingActive;
    }, stillShell(), kSourceBlocks, kRecordingR1);
  }
  static zelvan::ui::DocumentTranscript* transcriptOf(DocumentsWorkspace& view) {
    // Looks the transcript up by its key, so it works for note N alone. It gives null when there
    // is no such view, and callers dereference the result directly: use it with a note whose
    // transcript the workspace keeps.
    return qobject_cast<zelvan::ui::DocumentTranscript*>(view.keyedWidget("transcript-N"));
  }

  // The common inputs: the fake interface, the fake clock, recording possible, and two actions
  // that write into the members. A test changes the fields it is about and hands the result to
  // shown(), or later to setInputs().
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
    // Inputs without a backend are taken as "none given" and replaced whole, so other fields set
    // on them would be lost. A test that sets fields must start from inputs(), which brings the
    // backend.
    if (!in.backend) in = inputs();
    auto view = std::make_unique<DocumentsWorkspace>(std::move(in), shell);
    // The size is set before the first show so that the wide or narrow layout is chosen for the
    // size under test from the start. settle() then runs the queued start; on return the first
    // list requests are in the log.
    view->resize(size);
    view->show();
    settle();
    return view;
  }
  // Drops `file` on the note's attachment area, as a file manager does,
  // and waits until it is attached without a notice.
  void dropAttachment(DocumentsWorkspace& view, const QString& file) {
    // Settling first matters: a redraw that is still queued would replace the drop area, and the
    // events would go to a widget about to be deleted.
    DocumentsWorkspaceState& state = view.state();
    settle();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    QWidget* target = view.findChild<QWidget*>("attachmentDrop");
    // A drop is preceded by a drag entering the same widget, as the window system does it. `data`
    // stays on this frame through both events, which hold a pointer to it and do not own it.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // sendEvent() returns once the drop has been handled, so the import must already count as
    // running here. A check that fails in this helper leaves the helper alone, so callers ask
    // QTest::currentTestFailed() before going on.
    QVERIFY(state.attaching());
    // Moves the fake clock in steps of 10 ms until the import is over, for imports that wait on
    // time as well as on replies.
    QVERIFY(desktop_testing::advanceUntil(*clock_, [&state] { return !state.attaching(); },
                                          std::chrono::milliseconds(10)));
    QVERIFY2(!state.notice(), qPrintable(state.notice().value_or(QString())));
  }
  // The shown scrolling area of this name: the note's column or a list.
  static QScrollArea* shownScrollArea(QWidget& view, const QString& name) {
    // After a redraw several areas of the same name can exist, the old ones hidden until they are
    // deleted, so the name alone is not enough. Gives null when none is visible.
    for (auto* area : view.findChildren<QScrollArea*>(name)) {
      if (area->isVisible()) return area;
    }
    return nullptr;
  }
  void answerLists() {
    // Standing replies for both list requests: one note, N, and no notebooks. Set before the view
    // is made, they let the library finish loading inside shown().
    api_->answer("documents", "list", summaries({{"N", "Untitled note"}}));
    api_->answer("notebooks", "list", folders({}));
  }
  // Opens note N with these blocks, every reply at once.
  std::unique_ptr<DocumentsWorkspace> withNote(const std::string& blocks, const std::string& recordings = "{}",
                                               QSize size = {1280, 720}) {
    // The replies come before the view so that nothing is held while the note opens. The blocks
    // and recordings are JSON texts, passed on to noteRecord().
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note", blocks, recordings));
    api_->answer("output", "get", json(R"({"automatic":true})"));
    auto view = shown(size);
    zelvan::testing::wait(view->state().select("N"));
    settle();
    // The requests made while opening are dropped from the log, so in the tests that follow
    // request 0 is the first one made by what the test does.
    api_->clearLog();
    return view;
  }
  // Note N open with one attachment block "photo.png" of this kind and
  // length, its requests kept in the log.
  std::unique_ptr<DocumentsWorkspace> attachmentNote(const std::string& kind, qint64 length, DocumentsWorkspaceInputs in) {
    // Like withNote() but without clearing the log: the requests for the attachment and its
    // thumbnail are made while the note opens, and attachmentCards checks whether they were sent.
    answerLists();
    api_->answer("documents", "get",
                 noteRecord("N", "Untitled note",
                            R"([{"id":"I","kind":")" + kind +
                                R"(","version":1,"removed":false,"data":{"asset_id":"A","file_name":"photo.png","byte_length":)" +
                                std::to_string(length) + "}}]"));
    api_->answer("output", "get", json(R"({"automatic":true})"));
    auto view = shown({1280, 720}, std::move(in));
    zelvan::testing::wait(view->state().select("N"));
    settle();
    return view;
  }
  NoteTextEditor* dialog(QWidget* view) {
    // An editor is opened and closed through queued work, so the queue is run first. The result is
    // the visible editor, or null once it has closed, which tests use to show that a save was
    // accepted.
    settle();
    for (NoteTextEditor* editor : view->findChildren<NoteTextEditor*>()) {
      if (editor->isVisible()) return editor;
    }
    return nullptr;
  }

  // Note N open in a workspace of this size, with an output when given;
  // the inputs are the test's own with `adjust` applied.
  std::unique_ptr<DocumentsWorkspace> detailView(QSize size, const char* output = nullptr,
                                                 std::function<void(DocumentsWorkspaceInputs&)> adjust = {},
                                                 const WorkspaceShell& shell = stillShell(),
                                                 const std::string& blocks = kTextBlock,
                                                 const std::string& recordings = "{}") {
    // The whole answer set is in place before the view exists, so select() below can be waited
    // for. `output` is the text of one output object; null gives a reply with no "output" member,
    // the case of a note without generated notes.
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note", blocks, recordings));
    api_->answer("output", "get", output ? json(std::string(R"({"automatic":true,"output":)") + output + "}")
                                         : json(R"({"automatic":true})"));
    DocumentsWorkspaceInputs in = inputs();
    // Applied to a complete set of inputs, so `adjust` has to state just what differs. It runs
    // once, before the workspace is made.
    if (adjust) adjust(in);
    auto view = shown(size, std::move(in), shell);
    zelvan::testing::wait(view->state().select("N"));
    settle();
    // Same rule as in withNote(): what follows is numbered from request 0. Requests that are still
    // held at this point are not expected by the tests that use this.
    api_->clearLog();
    return view;
  }
  static QStringList tabLabels(QWidget* view) {
    QStringList out;
    // A view without a tab row gives an empty list instead of failing, and a comparison with the
    // expected names then shows the difference.
    auto* tabs = view->findChild<QTabBar*>("noteTabs");
    for (int i = 0; tabs && i < tabs->count(); ++i) out << tabs->tabText(i);
    return out;
  }
  static QTabBar* tabsOf(QWidget* view) {
    // Picks the tab row of the current drawing; a row left from the drawing before is hidden while
    // it waits to be deleted. Like the other finders it must be called again after a redraw, since
    // a pointer kept from before may be gone.
    for (QTabBar* tabs : view->findChildren<QTabBar*>("noteTabs")) {
      if (tabs->isVisibleTo(view)) return tabs;
    }
    return nullptr;
  }
  // The note's Attachments tab chosen with a click, in its active window:
  // its shown button `name`.
  static QPushButton* attachmentButton(QWidget* view, const QString& name) {
    // The keyboard focus these tests are about is given in an active window, so the window is
    // activated and waited for. If it does not become active the result is null, which the callers
    // check.
    view->activateWindow();
    if (!QTest::qWaitForWindowActive(view)) return nullptr;
    QTabBar* bar = tabsOf(view);
    // The tab is found by its label, so the helper follows a change in the order of the tabs; the
    // tab labels used here are those of the wide layout.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tabLabels(view).indexOf("Attachments")).center());
    settle();
    QPushButton* shown = nullptr;
    for (auto* candidate : view->findChildren<QPushButton*>()) {
      if (candidate->isVisible() && candidate->text() == name) shown = candidate;
    }
    return shown;
  }
  static zelvan::ui::SlidingTranscriptPanel* panelOf(QWidget* view) {
    // Judges by the panel's parent and not by the panel itself, because a closed panel is hidden
    // and slidingPanel still has to find it to ask whether it is open.
    for (auto* panel : view->findChildren<zelvan::ui::SlidingTranscriptPanel*>()) {
      if (panel->parentWidget() && panel->parentWidget()->isVisibleTo(view)) return panel;
    }
    return nullptr;
  }

 private slots:
  void init() {
    // Runs before each data row. The fake interface is made anew, so no standing reply, held
    // request or log entry passes from one row to the next, and the recorded calls are emptied
    // with it.
    api_ = std::make_shared<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNowMs);
    reported_.clear();
    tools_.clear();
    played_.clear();
  }
  void cleanup() {
    // Queued deletions run while the fake interface is still held by the test; it is let go
    // afterwards.
    settle();
    api_.reset();
  }

  // The start sends both list requests before either reply; of two loads
  // the newer wins, whichever reply comes last.
  void theLibraryLoadsNotesAndNotebooksTogether() {
    // No standing reply is set, so both requests are held and the count of two shows that the
    // second did not wait for the first.
    auto view = shown();
    QCOMPARE(api_->requests().size(), std::size_t{2});
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], kListAll));
    QVERIFY(FakeNotebookApi::same(api_->requests()[1], R"({"op":"notebooks","command":{"action":"list"}})"));
    QVERIFY(view->state().loading());

    // The second load becomes requests 2 and 3. They are answered first and the first load's
    // replies come after them, so a workspace that simply took the last reply would end with
    // "Older" and without notebooks.
    view->state().refresh();
    api_->release(2, summaries({{"b", "Newer"}}));
    api_->release(3, folders({"F"}));
    api_->release(0, summaries({{"a", "Older"}}));
    api_->release(1, folders({}));
    settle();
    QVERIFY(!view->state().loading());
    // One notebook, F, comes from the newer reply; the older reply has none, so a count of 1 shows
    // that it was dropped.
    QCOMPARE(view->state().notebooks().size(), std::size_t{1});
    auto* list = named<QListView>(view.get(), "Notes");
    QVERIFY(list);
    QCOMPARE(list->model()->rowCount(), 1);
    QCOMPARE(list->model()->index(0, 0).data().toString(), QString("Newer"));
  }

  // A row tells the name of its note's notebook; an unfiled note's row
  // tells none.
  void aRowTellsItsNotebook() {
    // summaries() gives no organization, so it is added here: the first note sits in folder F, the
    // second in none. The row has to turn the id into the folder's name through the list of
    // notebooks, which holds "Work" for F.
    Value notes = summaries({{"a", "Filed"}, {"b", "Unfiled"}});
    notes.as_array()[0].set("organization", json(R"({"notebook_id":"F","pinned":false,"tags":[]})"));
    notes.as_array()[1].set("organization", json(R"({"notebook_id":null,"pinned":false,"tags":[]})"));
    api_->answer("documents", "list", std::move(notes));
    api_->answer("notebooks", "list", folders({"E", "F"}));
    auto view = shown();
    auto* list = named<QListView>(view.get(), "Notes");
    QVERIFY(list && list->model()->rowCount() == 2);
    const auto description = [list](int row) {
      return list->model()->index(row, 0).data(Qt::AccessibleDescriptionRole).toString();
    };
    // The notebook's name stands between the two fixed parts. For the unfiled note the part is
    // left out altogether, with no empty place between commas.
    QCOMPARE(description(0), QString("Saved on this device, Work, Note"));
    QCOMPARE(description(1), QString("Saved on this device, Note"));
  }

  // A row pressed while the list is read again opens on its release, the
  // note still under the pointer.
  void aRowPressedWhileTheListIsReadAgainOpens() {
    api_->answer("documents", "list", summaries({{"a", "First"}, {"b", "Second"}}));
    api_->answer("notebooks", "list", folders({}));
    auto view = shown();
    auto* list = named<QListView>(view.get(), "Notes");
    QVERIFY(list && list->model()->rowCount() == 2);
    // Presses row `row`, reads `notes` as the list, releases there: the
    // notes asked for since the rows were read again.
    const auto pressReadRelease = [&](int row, Value notes) {
      // The point is worked out before the list is read again and used for both the press and the
      // release, as a pointer that does not move. `row` therefore names a place on the screen, not
      // a note.
      const QPoint at = list->visualRect(list->model()->index(row, 0)).center();
      api_->forget("documents", "list");
      api_->answer("documents", "list", std::move(notes));
      QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
      zelvan::testing::wait(view->state().refresh());
      settle();
      // Cleared between the press and the release, so the ids collected below come from the
      // release alone.
      api_->clearLog();
      QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
      settle();
      QStringList asked;
      for (const Value& request : api_->requests()) {
        const Value* command = request.find("command");
        // Commands of the notebooks family name their operation "action" and have no "op", hence
        // the check for null before the comparison.
        if (command && command->find("op") && *command->find("op") == Value("get")) {
          asked << QString::fromStdString(command->find("id")->as_string());
        }
      }
      return asked;
    };
    // The list comes back with the same note in that place under a new title: the note is
    // recognised by its id, not by its row object or text, and opens.
    QCOMPARE(pressReadRelease(0, summaries({{"a", "First, renamed"}, {"b", "Second"}})), QStringList{"a"});
    QCOMPARE(list->model()->index(0, 0).data().toString(), QString("First, renamed"));
    // Read again with another note in its place: the release opens none.
    QCOMPARE(pressReadRelease(1, summaries({{"a", "First, renamed"}, {"c", "Third"}, {"b", "Second"}})), QStringList());
    QCOMPARE(list->model()->index(1, 0).data().toString(), QString("Third"));
  }

  void aFailedListLoadKeepsTheList() {
    // The first load is answered by index and gives the row that has to survive. The second then
    // fails for the notes and succeeds for the notebooks, so the failure comes from one half of
    // the pair.
    auto view = shown();
    api_->release(0, summaries({{"a", "Kept"}}));
    api_->release(1, folders({}));
    view->state().refresh();
    api_->fail("documents", "list", StorageFailure("busy", "The notebook is busy."));
    api_->release("notebooks", "list", folders({}));
    settle();
    // A StorageFailure carries a message meant for the reader, and it becomes the notice word for
    // word.
    QCOMPARE(view->state().notice(), std::optional<QString>("The notebook is busy."));
    QCOMPARE(named<QListView>(view.get(), "Notes")->model()->index(0, 0).data().toString(), QString("Kept"));
  }

  // The selected notebook was deleted elsewhere: all notebooks again and
  // one more list pair, without the notebook filter.
  void aVanishedNotebookResetsTheSelection() {
    auto view = shown();
    api_->release(0, summaries({}));
    api_->release(1, folders({"F"}));
    // Choosing the notebook belongs to the preparation; the log is cleared after it, so that
    // request 0 below is the refresh.
    view->state().setNotebookSelection(NotebookSelection::of("F"));
    api_->clearLog();
    view->state().refresh();
    QVERIFY(FakeNotebookApi::same(
        api_->requests()[0],
        R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","pinned":null,"sort":"updated","notebook_id":"F"}}})"));
    // The notes of F arrive, but the notebooks that come with them no longer include F. The row
    // "In F" belongs to a filter that has stopped making sense, and the workspace goes back to no
    // selection.
    api_->release(0, summaries({{"x", "In F"}}));
    api_->release(1, folders({"G"}));
    QCOMPARE(view->state().notebookSelection(), NotebookSelection{});
    QCOMPARE(api_->names(2), (QStringList{"documents/list", "notebooks/list"}));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2], kListAll));
    api_->release(2, summaries({{"y", "Anywhere"}}));
    api_->release(3, folders({"G"}));
    // Four requests and no more: the second load answers with the same folder G, there is no
    // selection left to lose, and the reset does not start another round.
    QCOMPARE(api_->requests().size(), std::size_t{4});
    QCOMPARE(view->state().summaries().size(), std::size_t{1});
  }

  // The rows show when the Library's own lists come, before the list of
  // every note answers; the titles given to recordings' notes reach the
  // home and the open note's transcript when it does. Of two reads the one
  // after the newer change wins; a failed read is made again at the next
  // load.
  void theRowsDoNotWaitForTheRecordingsTitles() {
    // `titles` and `told` are declared before the view because the inputs refer to them:
    // titleOverride reads the map and recordingTitlesListed replaces it, which is how the home and
    // the workspace share the titles in this test.
    std::map<QString, QString> titles;
    int told = 0;
    const auto titled = [this, &titles, &told](int changes) {
      DocumentsWorkspaceInputs in = inputs();
      in.changeCounter = changes;
      // An id without an entry gives no override, and the recording then keeps its own title. That
      // is why the transcript shows "Standup" until the list of every note has answered.
      in.titleOverride = [&titles](const QString& id) -> std::optional<QString> {
        const auto found = titles.find(id);
        return found == titles.end() ? std::nullopt : std::optional(found->second);
      };
      in.recordingTitlesListed = [&titles, &told](std::map<QString, QString> listed) {
        titles = std::move(listed);
        ++told;
      };
      return in;
    };
    // A summary tied to recording R1 with a title the user chose. Read by the workspace it becomes
    // the single pair R1 and that title, the map compared below.
    const auto everyNote = [](const char* title) {
      Value note = summaries({{"N", title}}).as_array()[0];
      note.set("legacy_recording_id", "R1");
      note.set("title_overridden", true);
      Value list = Value::array();
      list.push(std::move(note));
      return list;
    };
    // The held lists of every note, oldest first; the Library's own held
    // lists answered with note N and no notebooks.
    const auto answerLibrary = [this] {
      // Answers what the Library needs and hands back the indexes of the reads of every note,
      // still held. Both kinds are "documents/list", so they are told apart by comparing the whole
      // request and not the name.
      std::vector<std::size_t> reads;
      for (const std::size_t held : api_->held()) {
        const QString name = api_->names(held).front();
        const bool everyNote = FakeNotebookApi::same(api_->requests()[held], kListEveryNote);
        if (name == "notebooks/list") {
          api_->release(held, folders({}));
        } else if (everyNote) {
          reads.push_back(held);
        } else if (name == "documents/list") {
          api_->release(held, summaries({{"N", "Untitled note"}}));
        }
      }
      return reads;
    };
    api_->answer("documents", "get", noteRecord("N", "Untitled note", kTextBlock, kRecordingR1));
    api_->answer("output", "get", json(R"({"automatic":true})"));
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    auto view = shown({1280, 720}, titled(0));
    // Three requests at the start: the pair the rows need, and the read for the titles as request
    // 2. A first load with its titles still waiting must already count as loaded, which the checks
    // after answerLibrary() show.
    QCOMPARE(api_->names(), (QStringList{"documents/list", "notebooks/list", "documents/list"}));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2], kListEveryNote));

    QCOMPARE(answerLibrary(), std::vector<std::size_t>{2});
    settle();
    QVERIFY(!view->state().loading());
    auto* list = named<QListView>(view.get(), "Notes");
    QVERIFY(list);
    QCOMPARE(list->model()->rowCount(), 1);
    QCOMPARE(list->model()->index(0, 0).data().toString(), QString("Untitled note"));
    QCOMPARE(told, 0);

    zelvan::testing::wait(view->state().select("N"));
    settle();
    const auto shownTitle = [&view] {
      QLabel* title = transcriptOf(*view)->findChild<QLabel*>("recordingTitle");
      return title ? title->text() : QString();
    };
    QCOMPARE(shownTitle(), QString("Standup"));
    // Releasing the held read makes the title reach the page of a note that is already open,
    // without the note being read again by the test.
    api_->release(2, everyNote("Team sync"));
    settle();
    QCOMPARE(told, 1);
    QCOMPARE(titles, (std::map<QString, QString>{{"R1", "Team sync"}}));
    QCOMPARE(shownTitle(), QString("Team sync"));

    // Two changes give two reads. They are answered newest first, and `told` goes from 1 to 2 and
    // not to 3: the older answer is dropped and not reported, otherwise "Team sync" would come
    // back over "Weekly".
    view->setInputs(titled(1));
    view->setInputs(titled(2));
    std::vector<std::size_t> reads = answerLibrary();
    QCOMPARE(reads.size(), std::size_t{2});
    api_->release(reads[1], everyNote("Weekly"));
    api_->release(reads[0], everyNote("Team sync"));
    settle();
    QCOMPARE(told, 2);
    QCOMPARE(titles, (std::map<QString, QString>{{"R1", "Weekly"}}));
    QCOMPARE(shownTitle(), QString("Weekly"));

    view->setInputs(titled(3));
    reads = answerLibrary();
    QCOMPARE(reads.size(), std::size_t{1});
    // A failed read leaves the titles as they were. It also stays owed: the refresh below comes
    // without a new change, yet it sends the read again.
    api_->fail(reads[0], StorageFailure("busy", "The notebook is busy."));
    settle();
    QCOMPARE(titles, (std::map<QString, QString>{{"R1", "Weekly"}}));
    view->state().refresh();
    reads = answerLibrary();
    QCOMPARE(reads.size(), std::size_t{1});
    api_->release(reads[0], everyNote("Retro"));
    settle();
    QCOMPARE(told, 3);
    QCOMPARE(shownTitle(), QString("Retro"));
  }

  // Opening a note loads it, then its output; of two openings the second
  // wins whichever replies come last, and only it is reported.
  void theLastOpeningWins() {
    answerLists();
    auto view = shown();
    api_->clearLog();
    DocumentsWorkspaceState& state = view->state();
    // Neither opening is waited for; both requests go out and are held. That makes A the overtaken
    // opening from this point on.
    state.select("A");
    state.select("B");
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], R"({"op":"documents","command":{"op":"get","id":"A"}})"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[1], R"({"op":"documents","command":{"op":"get","id":"B"}})"));
    // B's record arrives first and its output is then asked for, as request 2. A's record comes
    // last of all and must change nothing.
    api_->release(1, noteRecord("B", "Second"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2],
                                  R"({"op":"output","command":{"action":"get","document_id":"B"}})"));
    api_->release(2, json(R"({"output":{"id":"o1","draft":{}},"automatic":true})"));
    api_->release(0, noteRecord("A", "First"));
    settle();
    // The shown note's mind map loads too; nothing is asked for "A".
    QCOMPARE(api_->names(), (QStringList{"documents/get", "documents/get", "output/get", "mind_map/get"}));
    QCOMPARE(state.openNoteId(), std::optional<QString>("B"));
    // The report is made for the note that is shown, once. An id A in this list would tell the
    // home about a note that was overtaken.
    QCOMPARE(reported_, std::vector<QString>{"B"});
    QVERIFY(state.output().has_value());
    QVERIFY(labels(view.get()).contains("Second"));
  }

  // A note asked for while the list reloads stays the one that opens: the
  // reload, done first, does not open the note shown before it again (a
  // just-saved recording's "Open note" showed the previous note).
  void aNoteAskedForDuringAReloadOpens() {
    // At first everything is answered at once, so A opens through the noteId of the inputs.
    answerLists();
    api_->answer("documents", "get", noteRecord("A", "First"));
    api_->answer("output", "get", json("{}"));
    DocumentsWorkspaceInputs in = inputs();
    in.noteId = "A";
    auto view = shown({1280, 720}, in);
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("A"));
    // The standing reply for notes is withdrawn while that for the lists stays: B's record is
    // held, and the reload started by the change counter finishes before it.
    api_->forget("documents", "get");
    api_->clearLog();
    in.noteId = "B";
    ++in.changeCounter;
    view->setInputs(in);
    settle();
    // The note that was asked for goes first and the lists follow. A second "documents/get" in
    // this list would be the reload reading A again.
    QCOMPARE(api_->names(), (QStringList{"documents/get", "documents/list", "notebooks/list"}));
    api_->release(0, noteRecord("B", "Second"));
    settle();
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("B"));
    QCOMPARE(api_->names().count("documents/get"), 1);
  }

  void loadFailures_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("outputMessage");
    // The text for failures that are not a StorageFailure, whose own words are not meant for the
    // reader. A StorageFailure shows its message as it is.
    const QString fixed = "Could not finish this operation. Your saved notes are retained.";
    // The rows pair what fails with what is open afterwards: when the record fails, note A stays
    // and there is a notice; when the output fails, B is open and the message belongs to the
    // output instead.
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
    // For an output failure the record has to arrive first, because the output is asked for after
    // it. For a failing record this step is left out and there is no output request to fail.
    if (family == "output") api_->release("documents", "get", noteRecord("B", "Second"));
    if (storage) {
      api_->fail(family, "get", StorageFailure("not_found", "Note was not found."));
    } else {
      // A plain exception stands for a failure outside the engine. Its text, "the worker stopped",
      // must not appear; the fixed sentence is expected instead.
      api_->fail(family, "get", std::runtime_error("the worker stopped"));
    }
    settle();
    QCOMPARE(state.openNoteId(), std::optional<QString>(open));
    QCOMPARE(state.notice().value_or(QString()), notice);
    QCOMPARE(state.outputMessage().value_or(QString()), outputMessage);
    // A still had an output when B was asked for. With B open and its output failed, that older
    // output must not be shown as B's.
    if (family == "output") QVERIFY(!state.currentOutput());
  }

  // While a recording runs the engine holds a note's output back until
  // the recording ends: a note opened or saved meanwhile shows what is
  // stored as soon as its record has answered, and its output follows.
  void aNoteShowsWhileARecordingHoldsItsOutput_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<QString>("outputMessage");
    // The message tells that the output comes after the recording. It is expected for a note
    // opened meanwhile; the other rows change note N, whose output is already on the page, and
    // expect no message.
    const QString after = DocumentsWorkspaceState::kOutputAfterRecording;
    QTest::newRow("another note opened") << "open" << "agenda" << after;
    QTest::newRow("text edited") << "Edit text" << "hello world" << "";
    QTest::newRow("text added") << "Text" << "hello world" << "";
    QTest::newRow("renamed") << "Rename note" << "Team sync" << "";
    QTest::newRow("starred") << "pinned" << "hello" << "";
    QTest::newRow("archived") << "archived" << "hello" << "";
  }
  void aNoteShowsWhileARecordingHoldsItsOutput() {
    QFETCH(QString, change);
    QFETCH(QString, shownText);
    QFETCH(QString, outputMessage);
    // The note is opened with its output before the recording starts, so the saves below begin
    // from a complete page.
    auto view = detailView({1280, 720}, kOneOutput);
    DocumentsWorkspaceState& state = view->state();
    DocumentsWorkspaceInputs in = state.inputs();
    in.recordingActive = true;
    view->setInputs(in);
    settle();
    // Without a standing reply the output request is held, which is how the engine's holding back
    // is played here. It is released at the end of the test.
    api_->forget("output", "get");
    api_->forget("documents", "get");
    const std::string id = change == "open" ? "M" : "N";
    const std::string title = change == "open" ? "Planning" : change == "Rename note" ? "Team sync" : "Untitled note";
    const std::string text = change == "open" ? "agenda" : shownText.toStdString();
    Value stored = noteRecord(id, title,
                              R"([{"id":"B","kind":"text","version":2,"removed":false,"data":{"text":")" + text + R"("}}])");
    // Starring and archiving change no text, so the record is told apart by its organization: the
    // key named by `change` is set to true, and the comparison with the open record below depends
    // on it.
    if (change == "pinned" || change == "archived")
      stored.find("document")->find("organization")->set(change.toStdString(), true);
    api_->answer("documents", "get", stored);
    api_->answer("documents", "edit_text", Value());
    api_->answer("documents", "add_text", Value());
    api_->answer("documents", "rename", json(R"({"id":"N","title":"Team sync"})"));
    api_->answer("documents", "organize", Value());
    api_->clearLog();
    if (change == "open") {
      // The task is not waited for: it would end after the output, which is held, and the wait
      // would not return.
      state.select("M");
    } else if (change == "pinned" || change == "archived") {
      state.organize(change, true);
    } else {
      QTest::mouseClick(named(view.get(), change), Qt::LeftButton);
      NoteTextEditor* editor = dialog(view.get());
      QVERIFY(editor);
      // The rename dialog has a one-line field and the text dialogs have a larger one, so the
      // field that is found decides how the text is entered.
      if (auto* line = editor->findChild<QLineEdit*>()) {
        line->setText(shownText);
      } else {
        editor->findChild<QPlainTextEdit*>()->setPlainText(shownText);
      }
      QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
    }
    settle();
    QVERIFY(api_->names().contains("output/get"));
    // The whole record is compared, so the page has taken the one just read and not merely kept or
    // patched the earlier one.
    QCOMPARE(state.openRecord(), std::optional<Value>(stored));
    QVERIFY2(labels(view.get()).join("|").contains(shownText), qPrintable(labels(view.get()).join("|")));
    QVERIFY(labels(view.get()).contains(QString::fromStdString(title)));
    QCOMPARE(state.outputMessage().value_or(QString()), outputMessage);
    // The lists read again after a save do not wait for the output either.
    if (change != "open") QVERIFY(api_->names().contains("documents/list"));
    QCOMPARE(reported_.back(), QString::fromStdString(id));

    // The held output answers once the recording lets it.
    api_->release("output", "get", json(std::string(R"({"automatic":true,"output":)") + kOneOutput + "}"));
    settle();
    QVERIFY(state.output().has_value());
    QVERIFY(!state.outputMessage());
    QVERIFY(labels(view.get()).contains("Budget agreed"));
    QCOMPARE(state.openRecord(), std::optional<Value>(stored));
  }

  // A recording that starts while a note waits for its output holds that
  // output: the note shows at once.
  void aRecordingStartedWhileANoteOpensShowsIt() {
    answerLists();
    auto view = shown();
    DocumentsWorkspaceState& state = view->state();
    // The record is answered but the output is not, and without a recording the note waits for
    // both. That is why there is no open record before the inputs change.
    api_->answer("documents", "get", noteRecord("M", "Planning", kTextBlock));
    state.select("M");
    settle();
    QVERIFY(!state.openRecord());
    DocumentsWorkspaceInputs in = state.inputs();
    // The change of inputs alone brings the note up; no reply arrives between the check above and
    // the ones below.
    in.recordingActive = true;
    view->setInputs(in);
    settle();
    QCOMPARE(state.openNoteId(), std::optional<QString>("M"));
    QVERIFY(labels(view.get()).contains("Planning"));
    QCOMPARE(state.outputMessage(), std::optional<QString>(DocumentsWorkspaceState::kOutputAfterRecording));
    api_->release("output", "get", json(R"({"automatic":true})"));
    settle();
    QVERIFY(!state.outputMessage());
    QCOMPARE(state.openNoteId(), std::optional<QString>("M"));
  }

  // "Rename note": a blank title sends nothing; the trimmed title goes out
  // with the title that was shown; a refusal stays in the dialog with the
  // typed text; after success the note and the lists reload.
  void renamingTheNote() {
    // The requests of the opening are cleared by withNote(), so the empty log checked below shows
    // that the blank title sent nothing.
    auto view = withNote("[]");
    QTest::mouseClick(named(view.get(), "Rename note"), Qt::LeftButton);
    NoteTextEditor* editor = dialog(view.get());
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("Note title"));
    auto* field = editor->findChild<QLineEdit*>();
    QCOMPARE(field->text(), QString("Untitled note"));

    field->setText("   ");
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(api_->requests().empty());
    QCOMPARE(editor->error(), std::optional<QString>("Enter a note title."));

    // The spaces are cut from what is sent and not from the field: after the refusal the field
    // still has them, as the user typed them.
    field->setText("  Team sync  ");
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(api_->requests().size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"rename","id":"N","expected_title":"Untitled note","title":"Team sync","now_ms":)" +
                                      now() + "}}"));
    // Request 0 is the rename itself. Its failure is shown in the dialog and leaves "Save" usable,
    // so the same text can go out again as request 1.
    api_->fail(0, StorageFailure("conflict", "This note changed elsewhere. Review it and try again."));
    QCOMPARE(editor->error(), std::optional<QString>("This note changed elsewhere. Review it and try again."));
    QCOMPARE(field->text(), QString("  Team sync  "));
    QVERIFY(named(editor, "Save")->isEnabled());

    QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
    api_->release(1, json(R"({"id":"N","title":"Team sync"})"));
    // After the accepted rename the note comes first, then its output, then the lists. The names
    // are counted from 1 because request 0 was the refused try.
    QCOMPARE(api_->names(1), (QStringList{"documents/rename", "documents/get", "output/get", "documents/list",
                                         "notebooks/list"}));
    QVERIFY(!dialog(view.get()));
  }

  // An attachment block: its size and availability, a thumbnail only for
  // images small enough, and a plain copy saved only while exports are
  // allowed.
  void attachmentCards_data() {
    // The rows vary what the engine knows of the file: its length, and whether it is on this
    // device. 33'554'433 bytes is one more than 32 MiB (32 x 1024 x 1024), the first length for
    // which no thumbnail is asked for.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("thumbnail");
    QTest::addColumn<QString>("preview");
    QTest::newRow("an image saved here") << "image" << qint64(600'000) << true << "600000 bytes · saved here" << true
                                         << "Image preview unavailable. You can save the original.";
    QTest::newRow("an image too large to preview")
        << "image" << qint64(33'554'433) << true << "33554433 bytes · saved here" << false << "";
    QTest::newRow("a file still arriving")
        << "file" << qint64(10) << false << "10 bytes · Waiting for file to download" << false << "";
  }
  void attachmentCards() {
    QFETCH(QString, kind);
    QFETCH(qint64, length);
    QFETCH(bool, local);
    QFETCH(QString, state);
    QFETCH(bool, thumbnail);
    QFETCH(QString, preview);
    api_->answer("documents", "get_attachment",
                 json(std::string(R"({"complete":true,"chunks":1,"local_available":)") + (local ? "true" : "false") +
                      "}"));
    // The reply counts as ready, yet the card cannot show its data as a picture. The first row
    // therefore expects the text about the unavailable preview, and the copy can still be saved.
    api_->answer("documents", "attachment_thumbnail",
                 json(R"({"state":"ready","media_type":"image/png","data":"bm90IGEgcG5n"})"));
    auto view = attachmentNote(kind.toStdString(), length, inputs());
    auto* card = view->findChild<QWidget*>("attachmentCard");
    QVERIFY(card);
    QCOMPARE(card->findChild<QLabel*>("attachmentState")->text(), state);
    // Whether a thumbnail was asked for is read from the log, so a row with false shows that no
    // request was made and not merely that no picture appeared.
    QCOMPARE(api_->names().contains("documents/attachment_thumbnail"), thumbnail);
    if (!preview.isEmpty()) QCOMPARE(card->findChild<QLabel*>("attachmentPreview")->text(), preview);
    QCOMPARE(named(card, "Save a copy")->isEnabled(), local);
    // The desktop recovers no photos of an interrupted selection.
    QCOMPARE(view->state().recoveredPhotos(), std::size_t{0});
    QVERIFY(!view->findChild<QWidget*>("recoveredPhotos"));
  }

  // An image card's preview area in both themes: the thumbnail shown
  // whole, fitted into the area and centred, or the image icon while there
  // is none; the row's icon of an image or a file; the thumbnail requests
  // carry the device's resources.
  void attachmentPreviews_data() {
    // `thumbnail` is the size of the picture the engine sends, invalid for none; `drawn` is the
    // size expected on the card. The area is 240 high: 300 by 600 is scaled by 0.4 to 120 by 240,
    // and 40 by 20 fits and is not enlarged.
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QSize>("thumbnail");
    QTest::addColumn<QSize>("drawn");
    for (const bool dark : {false, true}) {
      const QByteArray theme = dark ? "dark, " : "light, ";
      // A tall image of 300 by 600 shows 120 by 240; a small one unchanged.
      QTest::newRow(theme + "a tall image") << dark << "image" << QSize(300, 600) << QSize(120, 240);
      QTest::newRow(theme + "a small image") << dark << "image" << QSize(40, 20) << QSize(40, 20);
      QTest::newRow(theme + "no thumbnail yet") << dark << "image" << QSize() << QSize(48, 48);
      QTest::newRow(theme + "a file") << dark << "file" << QSize() << QSize();
    }
  }
  void attachmentPreviews() {
    QFETCH(bool, dark);
    QFETCH(QString, kind);
    QFETCH(QSize, thumbnail);
    QFETCH(QSize, drawn);
    const QColor ink(200, 30, 40);
    // An invalid size stands for "no thumbnail yet" and is answered with the state "deferred",
    // which leaves the card with its icon.
    if (thumbnail.isValid()) {
      const QByteArray png = pngOf(thumbnail, ink);
      Value reply = json(R"({"state":"ready","media_type":"image/png"})");
      // The encoder takes bytes without sign, while QByteArray holds plain characters; the cast
      // changes the view of the same memory, which stays alive in `png` for the call.
      reply.set("data", core::text::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                                            static_cast<std::size_t>(png.size()))));
      api_->answer("documents", "attachment_thumbnail", std::move(reply));
    } else {
      api_->answer("documents", "attachment_thumbnail", json(R"({"state":"deferred"})"));
    }
    api_->answer("documents", "get_attachment", json(R"({"complete":true,"chunks":1,"local_available":true})"));
    DocumentsWorkspaceInputs in = inputs();
    in.resources = []() -> QCoro::Task<Value> { co_return calmReading(); };
    auto view = attachmentNote(kind.toStdString(), 600'000, std::move(in));
    // The theme is applied after the note is drawn, so the card has to follow a change of theme
    // and not just start in one.
    zelvan::ui::applyTheme(view.get(), zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark
                                                                     : zelvan::ui::Brightness::light,
                                                                false));
    // Takes the theme off on every way out, including a failed check. The guard is declared after
    // the view, so it runs while the view still exists.
    const auto cleared = qScopeGuard([&view] { zelvan::ui::clearTheme(view.get()); });
    settle();
    auto* card = view->findChild<QWidget*>("attachmentCard");
    QVERIFY(card);
    auto* icon = card->findChild<QLabel*>("attachmentIcon");
    QVERIFY(icon && !icon->pixmap().isNull());
    QVERIFY(!paintedPart(icon).isEmpty());
    auto* preview = card->findChild<QWidget*>("attachmentPreview");
    // A file's card has an icon in its row but no preview area at all, and the checks below would
    // have nothing to measure.
    if (kind == "file") {
      QVERIFY(!preview);
      return;
    }
    QVERIFY(preview && preview->isVisibleTo(view.get()));
    QCOMPARE(preview->height(), 240);
    QVERIFY(api_->names().contains("documents/attachment_thumbnail"));
    for (const Value& request : api_->requests()) {
      const Value* op = request.find("command")->find("op");
      // A request may use "action" in place of "op", so the pointer is checked first. Each
      // thumbnail request has to carry the reading the inputs gave.
      if (op && *op == Value("attachment_thumbnail")) QCOMPARE(*request.find("command")->find("resources"), calmReading());
    }
    const QRect painted = paintedPart(preview);
    QVERIFY2(!painted.isEmpty(), "nothing drawn");
    if (thumbnail.isValid()) {
      QCOMPARE(painted.size(), drawn);
      QCOMPARE(preview->grab().toImage().pixelColor(painted.center()), ink);
    } else {
      // The strokes of an icon need not reach the edges of its 48 by 48 box, so just bounds are
      // checked: more than 24 wide and no more than 48 either way.
      QVERIFY2(painted.width() <= drawn.width() && painted.height() <= drawn.height() && painted.width() > 24,
               qPrintable(QString("%1x%2").arg(painted.width()).arg(painted.height())));
    }
    // One pixel of difference is allowed because an odd remainder cannot be shared equally between
    // the two sides.
    QVERIFY(std::abs(painted.center().x() - preview->width() / 2) <= 1);
    QVERIFY(std::abs(painted.center().y() - preview->height() / 2) <= 1);
  }

  // Over the real engine: a photo added through the workspace shows whole
  // in its card, and again from what the engine stored once the note is
  // opened anew.
  void imagePreviewsOverTheRealEngine() {
    RealNotebook notebook;
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = notebook.backend;
    const QString id = notebook.untitledNote();
    QTemporaryDir files;
    QFile photoFile(files.filePath("photo.png"));
    QVERIFY(photoFile.open(QIODevice::WriteOnly));
    photoFile.write(pngOf(QSize(300, 600), QColor(200, 30, 40)));
    photoFile.close();
    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    in.resources = []() -> QCoro::Task<Value> { co_return calmReading(); };
    // The real engine answers in its own time, so these conditions are waited for by moving the
    // fake clock in small steps while the event loop runs.
    const auto runUntil = [this](const std::function<bool()>& done) {
      return desktop_testing::advanceUntil(*clock_, done, std::chrono::milliseconds(10));
    };
    const auto previewShown = [](DocumentsWorkspace& view) {
      auto* preview = view.findChild<QWidget*>("attachmentPreview");
      // 120 by 240 is the 300 by 600 picture fitted into the 240 high area, so this size shows
      // that the picture is whole and not cropped.
      return preview && paintedPart(preview).size() == QSize(120, 240);
    };
    {
      // The first view lives in its own block and is gone before the second opens. What the second
      // shows therefore comes from the engine and not from anything the first view kept.
      auto view = shown({1280, 720}, in);
      DocumentsWorkspaceState& state = view->state();
      zelvan::testing::wait(state.refresh());
      zelvan::testing::wait(state.select(id));
      dropAttachment(*view, photoFile.fileName());
      // A failed check inside dropAttachment() leaves just the helper; without this line the test
      // would run on and wait for a preview that cannot come.
      if (QTest::currentTestFailed()) return;
      QVERIFY(runUntil([&] { return previewShown(*view); }));
    }
    auto view = shown({1280, 720}, in);
    zelvan::testing::wait(view->state().refresh());
    zelvan::testing::wait(view->state().select(id));
    QVERIFY(runUntil([&] { return previewShown(*view); }));
    // The view goes before the backend is closed, and the close is waited for before the
    // notebook's folder is removed at the end of the function.
    view.reset();
    zelvan::testing::wait(backend->close());
  }

  // Saving during a recording fails without leaving a file behind.
  void attachmentCopyRefused() {
    api_->answer("documents", "get_attachment", json(R"({"complete":true,"chunks":1,"local_available":true})"));
    desktop_testing::FakeFileDialogs dialogs;
    QTemporaryDir dir;
    // A path is queued so that the save dialog is answered and the refusal comes from the saving
    // itself.
    dialogs.queue(dir.filePath("photo.png"));
    DocumentsWorkspaceInputs in = inputs();
    in.fileDialogs = &dialogs;
    // Exports are allowed as such and the recording alone stands in the way, so the message
    // checked below is that of a copy tried and not made.
    in.exportAllowed = true;
    in.recordingActive = true;
    auto view = attachmentNote("file", 600'000, in);
    auto* card = view->findChild<QWidget*>("attachmentCard");
    named(card, "Save a copy")->click();
    settle();
    QCOMPARE(card->findChild<QLabel*>("attachmentMessage")->text(),
             QStringLiteral("Could not save this copy. The encrypted original is retained."));
    // Hidden entries are listed as well, so a temporary file left beside the target would be
    // found.
    QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    QCOMPARE(dialogs.requests().front().title, QStringLiteral("Save an unencrypted copy"));
    QCOMPARE(dialogs.requests().front().detail, QStringLiteral("photo.png"));
  }

  // Drops on the open note: items refused say why and send nothing; while
  // an import runs a drag is not taken.
  void drops_data() {
    // One row for each kind of refusal: too many items, an item that is no file, and a file that
    // is not a regular one. 17 is the first number above the limit of 16.
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("notice");
    QTest::newRow("seventeen files") << "many" << "Drop at most 16 attachments at a time.";
    QTest::newRow("a folder") << "folder" << "Drop local files, not folders or promised downloads.";
    QTest::newRow("a pipe") << "fifo" << "Only regular local files can be attached.";
  }
  void drops() {
    QFETCH(QString, dropped);
    QFETCH(QString, notice);
    auto view = withNote("[]");
    QTemporaryDir dir;
    QList<QUrl> urls;
    if (dropped == "many") {
      for (int index = 0; index < 17; ++index) {
        QFile file(dir.filePath(QStringLiteral("f%1.txt").arg(index)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        urls.push_back(QUrl::fromLocalFile(file.fileName()));
      }
    } else if (dropped == "folder") {
      urls.push_back(QUrl::fromLocalFile(dir.path()));
    } else {
      const QString pipe = dir.filePath("pipe");
      // A pipe without a writer blocks whoever opens it for reading in the usual way, so the
      // refusal has to come from looking at what kind of file it is.
      QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
      urls.push_back(QUrl::fromLocalFile(pipe));
    }
    QMimeData data;
    data.setUrls(urls);
    auto* target = view->findChild<QWidget*>("attachmentDrop");
    QVERIFY(target);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // The drag is accepted although the items will be refused: what they are is judged at the
    // drop, where the notice can say why.
    QVERIFY(enter.isAccepted());
    QVERIFY(target->findChild<QWidget*>("attachmentDropOverlay")->isVisible());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // The refusal may come after some asynchronous steps. The loop gives it up to 20 turns of 100
    // ms on the fake clock and ends as soon as there is a notice.
    for (int turn = 0; turn < 20 && !view->state().notice(); ++turn) {
      clock_->advance(std::chrono::milliseconds(100));
      settle();
    }
    QCOMPARE(view->state().notice().value_or(QString()), notice);
    QVERIFY(api_->requests().empty());
    QVERIFY(!view->state().attaching());

    // An acquisition with no photos that stops at its gate: nothing is imported, but the workspace
    // counts as attaching until the gate opens.
    auto gate = std::make_shared<zelvan::ui::OneShot<bool>>();
    QCoro::Task<> running = view->state().runAcquisition(
        std::bind_front(handOverPhotos, gate, std::function<void()>(), std::vector<std::pair<qint64, qint64>>{}));
    settle();
    // Looked up again because the note is drawn anew when an acquisition starts, and the earlier
    // area may be gone.
    target = view->findChild<QWidget*>("attachmentDrop");
    QDragEnterEvent during(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Marked as not accepted before it is sent, so the check afterwards depends on the widget
    // alone and not on the state an event starts with.
    during.ignore();
    QCoreApplication::sendEvent(target, &during);
    QVERIFY(!during.isAccepted());
    // Opened and waited for so that the task ends while the view still exists.
    gate->complete(true);
    zelvan::testing::wait(std::move(running));
  }

  // One acquisition at a time for the open note: its imports are sent,
  // then the note and the library load again; a failure shows its text, a
  // cancelled one nothing.
  void acquisitions_data() {
    QTest::addColumn<qint64>("streamed");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QStringList>("sent");
    // 600'000 bytes go out in three append requests. A stream that ends at 500'000 sends one
    // before the shortfall shows; then get_attachment asks whether the attachment was completed
    // after all, and abort_attachment gives it up.
    const QStringList appended{"documents/begin_attachment", "documents/append_attachment",
                               "documents/append_attachment", "documents/append_attachment"};
    QTest::newRow("imported") << qint64(600'000) << false << ""
                              << appended + QStringList{"documents/finish_attachment", "documents/get", "output/get",
                                                        "documents/list", "notebooks/list"};
    QTest::newRow("read short")
        << qint64(500'000) << false << "The attachment could not be read completely. Try importing it again."
        << QStringList{"documents/begin_attachment", "documents/append_attachment", "documents/get_attachment",
                       "documents/abort_attachment"};
    // The cancellation comes before the first photo is handed over, so not even begin_attachment
    // is sent and there is nothing to give up.
    QTest::newRow("cancelled") << qint64(600'000) << true << "" << QStringList{};
  }
  void acquisitions() {
    QFETCH(qint64, streamed);
    QFETCH(bool, cancel);
    QFETCH(QString, notice);
    QFETCH(QStringList, sent);
    auto view = withNote("[]");
    DocumentsWorkspaceState& state = view->state();
    api_->answer("documents", "begin_attachment", json(R"({"id":"A"})"));
    api_->answer("documents", "append_attachment", Value::object());
    api_->answer("documents", "finish_attachment", Value::object());
    api_->answer("documents", "get_attachment", json(R"({"complete":false})"));
    api_->answer("documents", "abort_attachment", json(R"({"done":true})"));
    auto gate = std::make_shared<zelvan::ui::OneShot<bool>>();
    std::function<void()> before;
    // The callback refers to the workspace's state, which outlives the acquisition because the
    // test waits for the task before the view goes.
    if (cancel) before = [&state] { state.cancelAttachment(); };
    // bind_front keeps the gate, the callback and the sizes, and leaves the last two parameters,
    // the consumer and the cancelled check, for the workspace to supply.
    QCoro::Task<> running = state.runAcquisition(std::bind_front(handOverPhotos, gate, before,
                                                                 std::vector<std::pair<qint64, qint64>>{{600'000, streamed}}));
    QVERIFY(state.attaching());
    int second = 0;
    // A second acquisition while the first waits at its gate returns at once without calling its
    // source; the counter stays 0. The task made inside exists to satisfy the type and would hand
    // over nothing.
    zelvan::testing::wait(state.runAcquisition([&second](zelvan::ui::AttachmentConsumer, zelvan::ui::AttachmentCancelled) {
      ++second;
      return QCoro::Task<int>(handOverPhotos({}, {}, {}, {}, {}));
    }));
    QCOMPARE(second, 0);
    gate->complete(true);
    zelvan::testing::wait(std::move(running));
    settle();
    QVERIFY(!state.attaching());
    QCOMPARE(state.notice().value_or(QString()), notice);
    QCOMPARE(api_->names(), sent);
    if (!sent.isEmpty()) {
      // The request carries the declared length of 600000 in the short row too: the engine is told
      // what the source promised, and the difference shows later.
      QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                    R"({"op":"documents","command":{"op":"begin_attachment","id":"N","file_name":"photo.png","media_type":"image/png","kind":"image","byte_length":600000}})"));
    }
  }

  // "File" on a note's Attachments tab, its page scrolled to the end of
  // the cards: the note stays where it was scrolled to, the cards keep
  // their heights as their answers come (a list scrolled below them would
  // be pulled up), and the new card shows in the list, with "File" below it.
  // A note asked for from a page that goes as it opens it (a task's link
  // to its note), the keyboard on that page's link, or where the library
  // kept it from before (the note shown then): once the note is shown, the
  // keyboard is in it, on its tabs.
  void aNoteAskedForFromElsewhereTakesTheFocus_data() {
    QTest::addColumn<bool>("kept");
    QTest::newRow("from a link that goes") << false;
    QTest::newRow("kept in the note shown before") << true;
  }
  void aNoteAskedForFromElsewhereTakesTheFocus() {
    QFETCH(bool, kept);
    // Declared first and so destroyed last: it is in force for the whole life of the view,
    // including the view's own destruction.
    const zelvan::ui::InputPolicy policy;
    auto view = detailView({1280, 720});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    auto* link = new QPushButton(QStringLiteral("From Planning"), view.get());
    link->show();
    if (kept) {
      QAbstractButton* rename = named(view.get(), "Rename note");
      QVERIFY(rename);
      // The note's own "Rename note" button takes the keyboard; it disappears when N makes way for
      // M, so the focus has to move to the new note rather than get lost with the button.
      rename->setFocus(Qt::TabFocusReason);
    } else {
      link->setFocus(Qt::TabFocusReason);
    }
    api_->answer("documents", "get", noteRecord("M", "Planning"));
    DocumentsWorkspaceInputs in = view->state().inputs();
    in.noteId = QStringLiteral("M");
    view->setInputs(std::move(in));
    // The link is hidden while M is still being opened, as a page does that goes away once it has
    // asked for the note. The focus it had must not fall to some other control.
    link->hide();
    settle();
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("M"));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused->isVisible() && focused->objectName() == "noteTabs",
             qPrintable(focused ? accessibleName(focused) + " " + focused->objectName() : QStringLiteral("nothing")));
  }

  // A library chip chosen with the keyboard, and "Restore from trash" from
  // the open note's menu: the library is listed again, the note read
  // again; the keyboard stays on the chip, and on the note's options, also
  // where it was on the note's row before; a row that leaves the list
  // otherwise leaves it on the row in its place.
  void theFocusAfterAChipAndARestore() {
    const zelvan::ui::InputPolicy policy;
    auto view = detailView({1280, 720});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    // Tells three cases apart in failure messages: no focus, focus on a hidden control, and the
    // name of the control that has it.
    const auto focusName = [] {
      QWidget* focused = QApplication::focusWidget();
      return !focused ? QStringLiteral("nothing") : focused->isVisible() ? accessibleName(focused) : QStringLiteral("hidden");
    };
    QAbstractButton* trash = named(view.get(), "Trash");
    QVERIFY(trash);
    trash->setFocus(Qt::TabFocusReason);
    // A key press and not a click, because the keyboard's place after the redraw is what is
    // checked.
    QTest::keyClick(trash, Qt::Key_Space);
    settle();
    QCOMPARE(focusName(), QString("Trash"));
    QVERIFY(view->state().openNoteId());

    api_->answer("documents", "organize", json(R"({"id":"N"})"));
    QAbstractButton* options = named(view.get(), "Note options");
    QVERIFY(options);
    options->setFocus(Qt::TabFocusReason);
    auto* menu = view->findChild<QMenu*>("noteOptions");
    QAction* trashEntry = nullptr;
    // The entry is found by its data, "trash", which does not depend on the label it has at the
    // moment.
    for (QAction* action : menu->actions()) {
      if (action->data().toString() == "trash") trashEntry = action;
    }
    QVERIFY(trashEntry);
    // Triggering the action runs it without opening the menu, so the focus stays where the lines
    // above put it: on the options button here, on the note's row in the second case.
    trashEntry->trigger();
    settle();
    QCOMPARE(focusName(), QString("Note options"));

    // The keyboard on the note's row, which leaves the list with the note:
    // from the menu opened with the mouse, the menu's button has the
    // keyboard, the control pressed; else the row in its place has it.
    const auto focusOnRow = [&] {
      api_->forget("documents", "list");
      api_->answer("documents", "list", summaries({{"N", "Untitled note"}, {"M", "Other"}}));
      zelvan::testing::wait(view->state().refresh());
      settle();
      auto* list = named<QListView>(view.get(), "Notes");
      QVERIFY(list && list->model()->rowCount() == 2);
      list->setCurrentIndex(list->model()->index(0, 0));
      list->setFocus(Qt::MouseFocusReason);
      api_->forget("documents", "list");
      api_->answer("documents", "list", summaries({{"M", "Other"}}));
    };
    view->state().chooseChip("All");
    focusOnRow();
    // The earlier pointer belongs to a menu that may have been deleted with its drawing of the
    // note, so the entry is looked up again.
    trashEntry = nullptr;
    for (QAction* action : view->findChild<QMenu*>("noteOptions")->actions()) {
      if (action->data().toString() == "trash") trashEntry = action;
    }
    trashEntry->trigger();
    settle();
    QCOMPARE(focusName(), QString("Note options"));
    focusOnRow();
    // The same loss of the row, but caused without any control being pressed: the focus stays in
    // the list and moves to "Other", the note that took the first place.
    zelvan::testing::wait(view->state().organize("archived", true));
    settle();
    auto* list = named<QListView>(view.get(), "Notes");
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(list->currentIndex().data().toString(), QString("Other"));
  }

  // A note's "Image", "File" and "Paste attachment", pressed with the
  // keyboard and ended with nothing attached (no file chosen, nothing to
  // paste): the note is drawn anew while the button is off, and again
  // after; the keyboard is on the button pressed, never on a control
  // elsewhere in the workspace.
  void anAttachmentButtonKeepsTheFocus_data() {
    QTest::addColumn<QString>("button");
    for (const char* button : {"Image", "File", "Paste attachment"}) QTest::newRow(button) << QString(button);
  }
  void anAttachmentButtonKeepsTheFocus() {
    QFETCH(QString, button);
    const zelvan::ui::InputPolicy policy;
    desktop_testing::FakeFileDialogs dialogs;
    // Text on the clipboard is no attachment, so "Paste attachment" ends with nothing attached.
    // For the other two buttons the file dialogs have no answer queued, which stands for a dialog
    // closed without a choice.
    QApplication::clipboard()->setText(QStringLiteral("only text"));
    auto view = detailView({1280, 720}, nullptr, [&dialogs](DocumentsWorkspaceInputs& in) { in.fileDialogs = &dialogs; });
    QPushButton* pressed = attachmentButton(view.get(), button);
    QVERIFY(pressed);
    pressed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pressed, Qt::Key_Space);
    // The press starts an acquisition; once it is over the note is drawn a last time, and settle()
    // below lets that drawing finish before the focus is read.
    QVERIFY(desktop_testing::advanceUntil(*clock_, [&view] { return !view->state().attaching(); },
                                          std::chrono::milliseconds(10)));
    settle();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused->isVisible() && accessibleName(focused) == button,
             qPrintable(focused ? accessibleName(focused) : QStringLiteral("nothing")));
    // The refused paste is told as every message of what an action did is.
    QCOMPARE(desktop_testing::shownNotices(view.get()),
             button == "Paste attachment"
                 ? QStringList{"No local image or file is on the clipboard. Paste text inside the note editor."}
                 : QStringList());
  }

  // A file chosen in the system's dialog, which takes the keyboard while
  // it is open, and added: the keyboard is back on "File", shown.
  void anAddedFileLeavesTheFocusOnFile() {
    // A window has the keyboard back from a modal dialog on a display only.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) QSKIP("no window activation offscreen");
    const zelvan::ui::InputPolicy policy;
    // Qt's own file dialog, modal over the window: the file's name typed
    // into it, its completions open, and Return.
    class TypedFileDialogs final : public zelvan::ui::FileDialogs {
     public:
      // The full path of the file to choose. It is set after the file has been written and read
      // when the dialog opens.
      QString typed;
      // Answers the dialogs this test does not open, so that the class meets the whole interface
      // without writing each one.
      desktop_testing::FakeFileDialogs unused;
      QCoro::Task<std::optional<QString>> openFile(QWidget* parent, QString title, QString filter) override {
        return unused.openFile(parent, std::move(title), std::move(filter));
      }
      QCoro::Task<QStringList> openFiles(QWidget* parent, QString title, QString) override {
        // Lives in the coroutine's frame and starts in the file's folder, so typing the bare name
        // is enough to choose it.
        QFileDialog dialog(parent, title, QFileInfo(typed).absolutePath());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        // exec() below blocks in an event loop of its own, so the typing is queued first and runs
        // inside that loop. The dialog is the timer's context: the call is dropped if the dialog
        // goes first.
        QTimer::singleShot(0, &dialog, [this, &dialog] {
          QVERIFY(QTest::qWaitForWindowActive(&dialog));
          auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
          QVERIFY(name);
          // Typed in two parts with a pause between them, which gives the list of completions time
          // to open. The rest and Return must then still reach the name field.
          QTest::keyClicks(name, QFileInfo(typed).fileName().left(3));
          QTest::qWait(100);
          QTest::keyClicks(name, QFileInfo(typed).fileName().mid(3));
          QTest::keyClick(name, Qt::Key_Return);
        });
        const QStringList files = dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
        co_return files;
      }
      QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, QString title, QString name) override {
        return unused.saveFile(parent, std::move(title), std::move(name));
      }
      QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) override {
        return unused.chooseFolder(parent, std::move(title));
      }
    } dialogs;
    QTemporaryDir dir;
    QFile file(dir.filePath("report.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the report");
    file.close();
    dialogs.typed = file.fileName();
    auto view = detailView({1280, 720}, nullptr, [&dialogs](DocumentsWorkspaceInputs& in) { in.fileDialogs = &dialogs; });
    QPushButton* pressed = attachmentButton(view.get(), "File");
    QVERIFY(pressed);
    // The record read after the import has to hold the new block, so the reply for the note
    // without it is replaced before the button is pressed.
    api_->forget("documents", "get");
    api_->answer("documents", "get",
                 noteRecord("N", "Untitled note",
                            R"([{"id":"F","kind":"file","version":1,"removed":false,)"
                            R"("data":{"asset_id":"AF","file_name":"report.txt","byte_length":10}}])"));
    api_->answer("documents", "begin_attachment", json(R"({"id":"AF"})"));
    api_->answer("documents", "append_attachment", Value::object());
    api_->answer("documents", "finish_attachment", Value::object());
    api_->answer("documents", "get_attachment", json(R"({"complete":true,"chunks":1,"local_available":true})"));
    pressed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pressed, Qt::Key_Space);
    QVERIFY(desktop_testing::advanceUntil(*clock_, [&view] { return !view->state().attaching(); },
                                          std::chrono::milliseconds(10)));
    settle();
    // The new card shows that the import went through and the note was drawn again; the focus is
    // checked against that drawing.
    QVERIFY(view->findChild<QWidget*>("block-F"));
    // The window has the keyboard back from the dialog, on "File".
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused->isVisible() && accessibleName(focused) == "File",
             qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + accessibleName(focused)
                                : QStringLiteral("nothing")));
  }

  void anAttachmentAddedFromAScrolledTab() {
    const zelvan::ui::InputPolicy policy;
    desktop_testing::FakeFileDialogs dialogs;
    QTemporaryDir dir;
    QFile file(dir.filePath("report.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the report");
    file.close();
    // The file the dialog will give when "File" is pressed far below.
    dialogs.queueFiles({file.fileName()});
    const Value thumbnail = json(R"({"state":"ready","media_type":"image/png","data":"bm90IGEgcG5n"})");
    const Value available = json(R"({"complete":true,"chunks":1,"local_available":true})");
    api_->answer("documents", "get_attachment", available);
    api_->answer("documents", "attachment_thumbnail", thumbnail);
    auto view = detailView({1280, 720}, nullptr, [&dialogs](DocumentsWorkspaceInputs& in) { in.fileDialogs = &dialogs; },
                           stillShell(), *core::json::write(imageBlocks(4)));
    // Under the home's bars, which leave the note's column too little
    // height for its header: the header scrolls away above the tabs.
    QWidget window;
    auto* around = new QVBoxLayout(&window);
    around->setContentsMargins(0, 0, 0, 0);
    // 300 of the window's 720 pixels go to the space above, so about 420 are left for the
    // workspace.
    around->addSpacing(300);
    around->addWidget(view.get());
    // The window owns what its layout holds, and so does the test's unique_ptr. Taking the view
    // out of the window first keeps it from being deleted twice; the guard is declared after the
    // window and therefore runs before it.
    const auto unparent = qScopeGuard([&view] { view->setParent(nullptr); });
    window.resize(1280, 720);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    settle();
    QTabBar* bar = tabsOf(view.get());
    // Tab 6 is "Attachments", the last of the seven tabs of the wide layout.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(6).center());
    settle();
    // The note is drawn anew: its shown column and list, as they are now.
    const auto shownArea = [&view](const QString& name) { return shownScrollArea(*view, name); };
    // Two areas scroll here, one inside the other: the column with the header and the tabs, and
    // the list of cards. Their positions are noted and compared separately.
    QScrollArea* column = shownArea("noteDetailColumn");
    QScrollArea* list = shownArea("blocks-N-false-true");
    QVERIFY(column && list);
    // Scrolled as far as the column goes, the tab row at the top, then
    // the list to its end.
    column->verticalScrollBar()->setValue(column->verticalScrollBar()->maximum());
    QVERIFY(column->verticalScrollBar()->value() > 0);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    // Read after settling, because the layout may still adjust the positions that were just set.
    const int columnAt = column->verticalScrollBar()->value();
    const int listAt = list->verticalScrollBar()->value();
    QVERIFY(listAt > 0);

    // The same four images with a text file after them: what the engine would answer once the
    // import is done.
    Value blocks = imageBlocks(4);
    blocks.push(json(R"({"id":"F","kind":"file","version":1,"removed":false,)"
                     R"("data":{"asset_id":"AF","file_name":"report.txt","byte_length":10}})"));
    api_->forget("documents", "get");
    api_->answer("documents", "get", noteRecord("N", "Untitled note", *core::json::write(blocks)));
    api_->answer("documents", "begin_attachment", json(R"({"id":"AF"})"));
    api_->answer("documents", "append_attachment", Value::object());
    api_->answer("documents", "finish_attachment", Value::object());
    // The cards' answers come after the note is drawn again.
    api_->forget("documents", "get_attachment");
    api_->forget("documents", "attachment_thumbnail");
    QPushButton* add = nullptr;
    for (auto* button : list->findChildren<QPushButton*>()) {
      if (button->isVisible() && button->text() == "File") add = button;
    }
    QVERIFY(add);
    QTest::mouseClick(add, Qt::LeftButton);
    QVERIFY(desktop_testing::advanceUntil(*clock_, [&view] { return !view->state().attaching(); },
                                          std::chrono::milliseconds(10)));
    settle();
    // The note was drawn again, so the earlier pointers may refer to deleted areas. The comparison
    // is between the positions of the old areas and those of the new ones.
    column = shownArea("noteDetailColumn");
    list = shownArea("blocks-N-false-true");
    QVERIFY(column && list);
    QList<QWidget*> cards;
    // Direct children of the list's content are the blocks themselves; a deeper search would also
    // walk into the parts of the cards.
    for (QWidget* card : list->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (card->objectName().startsWith("block-")) cards << card;
    }
    QCOMPARE(cards.size(), qsizetype(5));
    // Watches the five cards from before their answers arrive, so a card that grows or shrinks
    // when its state comes is recorded.
    desktop_testing::HeightChanges heights{cards[0], cards[1], cards[2], cards[3], cards[4]};
    // Releasing one reply can cause another request, so the oldest held one is answered until none
    // is left. The limit of 40 turns ends a loop that would not come to rest.
    for (int turn = 0; turn < 40 && !api_->held().empty(); ++turn) {
      const std::size_t index = api_->held().front();
      api_->release(index, api_->names(index).front() == "documents/attachment_thumbnail" ? thumbnail : available);
      settle();
    }
    QVERIFY(api_->held().empty());
    QCOMPARE(heights.changed, QStringList());

    QCOMPARE(column->verticalScrollBar()->value(), columnAt);
    // At least as far as before and not exactly: the list has grown by a card, and showing it may
    // take the list further down.
    QVERIFY(list->verticalScrollBar()->value() >= listAt);
    // Maps the widget into the list's viewport and asks for its whole rectangle, so a card that is
    // cut off at the edge does not count as shown.
    const auto inList = [list](QWidget* widget) {
      return list->viewport()->rect().contains(QRect(widget->mapTo(list->viewport(), QPoint()), widget->size()));
    };
    QWidget* added = list->widget()->findChild<QWidget*>("block-F");
    QVERIFY(added && inList(added));
    QVERIFY(inList(list->widget()->findChild<QWidget*>("addControls")));
  }

  // "Paste attachment" refused (no file on the clipboard) on a note's
  // Attachments tab scrolled to the end of its cards: the notice comes
  // above the workspace, and the list stays scrolled with the controls in
  // view, not back at its first card.
  void aRefusedPasteFromAScrolledTabKeepsThePlace() {
    const zelvan::ui::InputPolicy policy;
    QGuiApplication::clipboard()->setText(QStringLiteral("only text"));
    const Value thumbnail = json(R"({"state":"ready","media_type":"image/png","data":"bm90IGEgcG5n"})");
    const Value available = json(R"({"complete":true,"chunks":1,"local_available":true})");
    api_->answer("documents", "get_attachment", available);
    api_->answer("documents", "attachment_thumbnail", thumbnail);
    // Six images make the list longer than its viewport, without the window with a space above it
    // that the test before needs.
    auto view = detailView({1280, 720}, nullptr, {}, stillShell(), *core::json::write(imageBlocks(6)));
    view->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view->window()));
    settle();
    QTabBar* bar = tabsOf(view.get());
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(6).center());
    settle();
    const auto shownArea = [&view](const QString& name) { return shownScrollArea(*view, name); };
    QScrollArea* list = shownArea("blocks-N-false-true");
    QVERIFY(list);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    const int listAt = list->verticalScrollBar()->value();
    QVERIFY(listAt > 0);
    QPushButton* paste = nullptr;
    for (auto* button : list->findChildren<QPushButton*>()) {
      if (button->isVisible() && button->text() == "Paste attachment") paste = button;
    }
    QVERIFY(paste);
    QTest::mouseClick(paste, Qt::LeftButton);
    QVERIFY(desktop_testing::advanceUntil(*clock_, [&view] { return !view->state().attaching(); },
                                          std::chrono::milliseconds(10)));
    // Several turns, because a jump back to the first card could also come from work queued by an
    // earlier turn.
    for (int turn = 0; turn < 5; ++turn) settle();
    QVERIFY(view->state().notice());
    list = shownArea("blocks-N-false-true");
    QVERIFY(list);
    // The notice above the workspace takes height from the list, so its greatest position can
    // grow; falling below the earlier one would mean the place was lost.
    QVERIFY2(list->verticalScrollBar()->value() >= listAt, qPrintable(QString::number(list->verticalScrollBar()->value())));
    QWidget* controls = list->widget()->findChild<QWidget*>("addControls");
    QVERIFY(controls);
    QVERIFY(list->viewport()->rect().contains(QRect(controls->mapTo(list->viewport(), QPoint()), controls->size())));
  }

  // A workspace closed while its note loads again after an import goes no
  // further: the library is not loaded for what has gone.
  void aWorkspaceClosedWhileItsNoteLoadsAgainAsksNothingMore() {
    auto view = withNote("[]");
    api_->answer("documents", "begin_attachment", json(R"({"id":"A"})"));
    api_->answer("documents", "append_attachment", Value::object());
    api_->answer("documents", "finish_attachment", Value::object());
    // The read that follows the import is the one held. The replies for the import itself are
    // standing, so the acquisition runs through to that point on its own.
    api_->forget("documents", "get");
    // Without a gate the photo is handed over at once. The task is kept in a local that outlives
    // the view, since its rest runs after the view has gone.
    QCoro::Task<> running = view->state().runAcquisition(
        std::bind_front(handOverPhotos, nullptr, std::function<void()>(), std::vector<std::pair<qint64, qint64>>{{600'000, 600'000}}));
    for (int turn = 0; turn < 20 && api_->held().empty(); ++turn) settle();
    QCOMPARE(api_->names().constLast(), QStringLiteral("documents/get"));
    // The workspace goes while its coroutine waits for the record. The release below lets that
    // coroutine continue, and it has to notice that its workspace no longer exists.
    view.reset();
    settle();
    const std::size_t asked = api_->requests().size();
    api_->release("documents", "get", noteRecord("N", "Untitled note"));
    settle();
    // Counted from the number of requests at the moment of closing: nothing may follow, neither
    // the output nor the lists.
    QCOMPARE(api_->names(asked), QStringList());
  }


  void theTextDialogs_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("request");
    // An edit sends the text that was shown as "before" along with the new one, so the engine can
    // tell whether the block changed in between. An added text has no such field.
    QTest::newRow("edit a text block")
        << "Edit text" << "Edit text" << "hello" << "hello world"
        << R"({"op":"documents","command":{"op":"edit_text","block_id":"B","before":"hello","value":"hello world","now_ms":NOW}})";
    QTest::newRow("add text")
        << "Text" << "Add text" << "" << "hello"
        << R"({"op":"documents","command":{"op":"add_text","id":"N","text":"hello","now_ms":NOW}})";
  }
  void theTextDialogs() {
    QFETCH(QString, control);
    QFETCH(QString, heading);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QString, request);
    // The same one-block note for both rows: one edits block B, the other adds beside it.
    auto view = withNote(R"([{"id":"B","kind":"text","version":1,"removed":false,"data":{"text":"hello"}}])");
    QTest::mouseClick(named(view.get(), control), Qt::LeftButton);
    NoteTextEditor* editor = dialog(view.get());
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), heading);
    auto* field = editor->findChild<QPlainTextEdit*>();
    QCOMPARE(field->toPlainText(), shown);
    field->setPlainText(typed);
    QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
    // NOW is a placeholder in the rows and is replaced by the clock's start time here; replace()
    // changes the fetched copy, not the row.
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], request.replace("NOW", QString::fromStdString(now())).toStdString()));
    api_->release(0, Value());
    // A saved text reads the note, its output and the lists again, the same order as after a
    // rename.
    QCOMPARE(api_->names(1), (QStringList{"documents/get", "output/get", "documents/list", "notebooks/list"}));
    QVERIFY(!dialog(view.get()));
  }

  // The home hears of the note shown (a new one, say) only at its next
  // change, which the saved text makes: its inputs that name the note
  // come while the note reads itself again after the save, and the
  // keyboard stays on "Text", read once.
  void theHomeFollowingTheNoteDuringTheReloadAfterASave() {
    const zelvan::ui::InputPolicy policy;
    auto view = withNote("[]");
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QAbstractButton* text = named(view.get(), "Text");
    QVERIFY(text);
    text->setFocus(Qt::TabFocusReason);
    QTest::keyClick(text, Qt::Key_Space);
    NoteTextEditor* editor = dialog(view.get());
    QVERIFY(editor);
    editor->findChild<QPlainTextEdit*>()->setPlainText("hello");
    // The read after the save is to be held so that the home's new inputs can arrive in the middle
    // of it.
    api_->forget("documents", "get");
    QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
    api_->release(0, Value());
    settle();
    QCOMPARE(api_->names(1), QStringList{"documents/get"});
    const Value saved =
        noteRecord("N", "Untitled note", R"([{"id":"B","kind":"text","version":1,"removed":false,"data":{"text":"hello"}}])");
    // A standing reply for a further read, if one were made: it would be answered at once and show
    // up in the count below. The read already held is not touched by it and is released by hand.
    api_->answer("documents", "get", saved);

    DocumentsWorkspaceInputs in = view->state().inputs();
    // The inputs name the note that is already open and carry a new revision: both are reasons to
    // read the note, and the read under way has to serve for them.
    in.noteId = QStringLiteral("N");
    ++in.changeCounter;
    view->setInputs(std::move(in));
    settle();
    api_->release("documents", "get", saved);
    settle();
    QVERIFY(named(view.get(), "Edit text"));
    QCOMPARE(api_->names(1).count("documents/get"), 1);
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused->isVisible() && accessibleName(focused) == "Text",
             qPrintable(focused ? accessibleName(focused) + " " + focused->objectName() : QStringLiteral("nothing")));
  }

  void audioBlockCards_data() {
    QTest::addColumn<QString>("recordings");
    QTest::addColumn<QString>("single");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("opens");
    // One segment of 75'000'000'000 ns, which is 75 seconds and shows as 01:15. A recording
    // without segments shows 00:00.
    const QString ready =
        R"({"r1":{"title":"Standup","capture":{"recording_id":"r1","state":"ready","committed_segments":[{"monotonic_start_ns":0,"duration_ns":75000000000}]}}})";
    QTest::newRow("recording missing") << "{}" << "null" << "Voice recording"
                                       << "Recording unavailable on this device" << false;
    // The record's own recording is r2 while the block names r1, so it must not be used for the
    // block just because it is there.
    QTest::newRow("another note's recording")
        << "{}" << R"({"title":"Other","capture":{"recording_id":"r2","state":"ready"}})" << "Voice recording"
        << "Recording unavailable on this device" << false;
    QTest::newRow("75 seconds") << ready << "null" << "Standup" << "01:15 · Audio, transcript and notes" << true;
    QTest::newRow("the record's own recording, untitled")
        << "{}" << R"({"title":"","capture":{"recording_id":"r1","state":"ready"}})" << "Voice recording"
        << "00:00 · Audio, transcript and notes" << true;
    // The title "Call" gives way to "Computer audio": for system audio in a capture group the
    // source names the card.
    QTest::newRow("computer audio of a capture group")
        << R"({"r1":{"title":"Call","capture_source":"system_audio","capture_group_id":"g","capture":{"recording_id":"r1","state":"ready"}}})"
        << "null" << "Computer audio" << "00:00 · Audio, transcript and notes" << true;
    QTest::newRow("in progress")
        << R"({"r1":{"title":"Live","capture":{"recording_id":"r1","state":"paused"}}})" << "null" << "Live"
        << "Recording in progress" << true;
  }
  void audioBlockCards() {
    QFETCH(QString, recordings);
    QFETCH(QString, single);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(bool, opens);
    Value record = noteRecord("N", "Untitled note",
                              R"([{"id":"A","kind":"audio","version":1,"removed":false,"data":{"recording_id":"r1"}}])",
                              recordings.toStdString());
    // Set after the record is built, because noteRecord() writes null there. For most rows it
    // stays null and the block finds its recording in the map or not at all.
    record.set("recording", json(single.toStdString()));
    answerLists();
    api_->answer("documents", "get", record);
    api_->answer("output", "get", json("{}"));
    auto view = shown();
    zelvan::testing::wait(view->state().select("N"));
    settle();
    QWidget* card = view->findChild<QWidget*>("block-A");
    QVERIFY(card);
    QCOMPARE(card->findChild<QLabel*>("audioTitle")->text(), title);
    QCOMPARE(card->findChild<QLabel*>("audioSubtitle")->text(), subtitle);
    QAbstractButton* open = named(card, "Open recording");
    QVERIFY(open);
    QCOMPARE(open->isEnabled(), opens);
    QTest::mouseClick(open, Qt::LeftButton);
    // A disabled button swallows the click, so the rows that cannot open expect no call. The
    // others expect one, with the recording's id and not the note's.
    QCOMPARE(tools_.size(), std::size_t{opens ? 1u : 0u});
    if (opens) QCOMPARE(tools_[0].id(), QString("r1"));
  }

  // The tab sets of the two layouts.
  void detailTabs_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QStringList>("tabs");
    // The order here is what other tests rely on when they name tabs by number: 0 is the summary,
    // 3 the open questions, 4 the mind map, 6 the attachments.
    QTest::newRow("wide") << QSize(1280, 720)
                          << QStringList{"Summary", "Action items", "Decisions", "Open questions", "Mind map",
                                         "My notes", "Attachments"};
    QTest::newRow("narrow") << QSize(500, 800) << QStringList{"Notes", "Transcript", "Mind map", "Files"};
  }
  void detailTabs() {
    QFETCH(QSize, size);
    QFETCH(QStringList, tabs);
    auto view = detailView(size);
    QCOMPARE(tabLabels(view.get()), tabs);
    QTabBar* bar = tabsOf(view.get());
    QCOMPARE(bar->font().family(), QString("IBMPlexSans"));
    // The text is one pixel larger from a width of 900 on, where the row belongs to the wide
    // layout.
    QCOMPARE(bar->font().pixelSize(), size.width() >= 900 ? 13 : 12);
    QCOMPARE(bar->font().weight(), QFont::Medium);
    QCOMPARE(bar->tabRect(0).height(), 44);
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());
    // Focused, the current tab is ringed along its top in the highlight
    // colour, at the same height.
    view->activateWindow();
    // A focus ring is drawn for the widget that has the keyboard, and that takes an active window.
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    bar->setFocus(Qt::TabFocusReason);
    QVERIFY(bar->hasFocus());
    const QRect current = bar->tabRect(bar->currentIndex());
    // Reads the topmost row of pixels in the middle of the current tab. The height is compared
    // again afterwards, since a ring that took space would move what is below.
    QCOMPARE(bar->grab().toImage().pixelColor(current.center().x(), current.top()),
             bar->palette().color(QPalette::Highlight));
    QCOMPARE(bar->tabRect(0).height(), 44);
  }

  // Home and End on the tabs choose the first and the last section, in each
  // layout and where the row shows only some of its tabs.
  void homeAndEndOnTheTabs_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide") << QSize(1280, 720);
    QTest::newRow("narrow") << QSize(500, 800);
    // At 330 the row has no room for all its tabs, so End and Home have to bring a hidden one into
    // view as well as choose it.
    QTest::newRow("scrolling") << QSize(330, 800);
  }
  void homeAndEndOnTheTabs() {
    QFETCH(QSize, size);
    auto view = detailView(size);
    QTabBar* bar = tabsOf(view.get());
    QVERIFY(bar);
    bar->setFocus(Qt::TabFocusReason);
    QTest::keyClick(bar, Qt::Key_End);
    QCOMPARE(bar->currentIndex(), bar->count() - 1);
    QVERIFY(bar->isTabVisible(bar->count() - 1));
    QTest::keyClick(bar, Qt::Key_Home);
    QCOMPARE(bar->currentIndex(), 0);
    QVERIFY(bar->isTabVisible(0));
    // Right moves on from the first tab, which shows that the keyboard is still on the row after
    // the two jumps.
    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(bar->currentIndex(), 1);
  }

  // A tab chosen with a click, after a click in the text of the tab shown
  // before (which gives that text the keyboard), shows its page from its
  // top: the keyboard stays on the tabs, from where Tab goes into the page,
  // rather than passing to a control of the new page that the page would
  // be scrolled to.
  void aTabOpensAtItsTop_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<bool>("fromMenu");
    QTest::newRow("the summary, then my notes") << 0 << "Budget agreed" << 5 << "My notes" << false;
    QTest::newRow("the summary, then the attachments") << 0 << "Budget agreed" << 6 << "Files" << false;
    QTest::newRow("a paragraph far down, then the summary") << 5 << "Paragraph 29" << 0 << "Summary" << false;
    QTest::newRow("a decision, then the open questions")
        << 2 << "The launch moves to May" << 3 << "Open questions" << false;
    QTest::newRow("the summary, then my notes from the menu of every tab")
        << 0 << "Budget agreed" << 5 << "My notes" << true;
  }
  void aTabOpensAtItsTop() {
    QFETCH(int, from);
    QFETCH(QString, text);
    QFETCH(int, to);
    QFETCH(QString, heading);
    QFETCH(bool, fromMenu);
    const zelvan::ui::InputPolicy policy;
    // The narrower window shows some of the tabs, beside the menu of all.
    auto view = detailView(fromMenu ? QSize(900, 650) : QSize(1280, 720), kLongOutput, {}, stillShell(),
                           longTextBlocks(30));
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QTabBar* bar = tabsOf(view.get());
    auto* pages = view->findChild<QStackedWidget*>("notePages");
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(from).center());
    settle();
    // Searches the current page by the start of a label's text or of its accessible name,
    // whichever carries the words. Null means that the page does not show them.
    const auto shownLabel = [&pages](const QString& start) -> QLabel* {
      for (QLabel* label : pages->currentWidget()->findChildren<QLabel*>()) {
        if (label->isVisible() && (label->text().startsWith(start) || label->accessibleName().startsWith(start)))
          return label;
      }
      return nullptr;
    };
    QLabel* clicked = shownLabel(text);
    QVERIFY(clicked);
    // Areas lie inside one another, so each one around the label is scrolled; scrolling the
    // innermost alone could leave the label outside the outer one.
    for (QWidget* above = clicked->parentWidget(); above; above = above->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(above)) area->ensureWidgetVisible(clicked);
    }
    settle();
    QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(4, 4));
    // The click has to give the text the keyboard, otherwise the case the test is about, a focus
    // that is lost with its page, would not arise.
    QCOMPARE(QApplication::focusWidget(), clicked);

    if (fromMenu) {
      auto* all = view->findChild<QToolButton*>("allNoteSections");
      QVERIFY(all && all->isVisible() && !bar->isTabVisible(to));
      all->menu()->popup(all->mapToGlobal(QPoint(0, all->height())));
      QVERIFY(QTest::qWaitForWindowExposed(all->menu()));
      // The menu's entries stand in the order of the tabs, so the tab's number picks its entry.
      // Triggering it does not close the menu, which is why it is hidden by hand.
      all->menu()->actions().at(to)->trigger();
      all->menu()->hide();
    } else {
      QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(to).center());
    }
    settle();
    QCOMPARE(pages->currentIndex(), to);
    QCOMPARE(QApplication::focusWidget(), bar);
    // The page's heading shows inside its page and the window.
    const auto headingShown = [&]() -> bool {
      QLabel* title = shownLabel(heading);
      if (!title) return false;
      const QRect inWindow(title->mapTo(view.get(), QPoint()), title->size());
      if (!view->rect().contains(inWindow)) return false;
      for (QWidget* above = title->parentWidget(); above; above = above->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(above);
        if (area && !area->viewport()->rect().contains(QRect(title->mapTo(area->viewport(), QPoint()), title->size())))
          return false;
      }
      return true;
    };
    QVERIFY(headingShown());
    // Tab, as the home walks the screen in reading order, goes on into the
    // page (past the menu of every tab, where the row has it), which keeps
    // its top in view.
    QVERIFY(zelvan::ui::focusInReadingOrder(view.get(), true));
    if (QApplication::focusWidget()->objectName() == "allNoteSections") {
      QVERIFY(zelvan::ui::focusInReadingOrder(view.get(), true));
    }
    settle();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && pages->currentWidget()->isAncestorOf(focused));
    QVERIFY(headingShown());
  }

  // The side panel docks from a detail width of 730, 0.43 of it between 300
  // and 430; below, the sliding flag puts the transcript in place of the pages.
  void dockedTranscript_data() {
    // 0.43 of the width, kept between 300 and 430: 730 gives 313.9, 800 gives 344, and 2000 would
    // give 860 and is cut to 430. 729 is the last width without a docked panel.
    QTest::addColumn<int>("detailWidth");
    QTest::addColumn<bool>("docked");
    QTest::addColumn<double>("panel");
    QTest::newRow("730") << 730 << true << 313.9;
    QTest::newRow("729") << 729 << false << 0.0;
    QTest::newRow("2000") << 2000 << true << 430.0;
    QTest::newRow("800") << 800 << true << 344.0;
  }
  void dockedTranscript() {
    QFETCH(int, detailWidth);
    QFETCH(bool, docked);
    QFETCH(double, panel);
    // The window is 301 wider than the detail: that much goes to what stands beside it. The next
    // line checks this, so a change there shows up here and not as a wrong panel width.
    auto view = detailView({detailWidth + 301, 720});
    QCOMPARE(view->detailWidth(), detailWidth);
    QCOMPARE(view->transcriptDocked(), docked);
    auto* side = panelOf(view.get());
    QCOMPARE(side != nullptr, docked);
    if (docked) {
      QVERIFY(qFuzzyCompare(side->panelWidth(), panel));
      QVERIFY(side->isVisibleTo(view.get()));
      // The widget is one pixel wider than the panel's own width and rounded: 313.9 + 1 gives 315.
      QCOMPARE(side->width(), static_cast<int>(std::lround(panel + 1)));
    } else {
      // The flags are docked and sliding. Without room for a panel the second one makes the
      // transcript the current page, while the tabs stay above it.
      view->state().setTranscriptFlags(false, true);
      settle();
      auto* pages = view->findChild<QStackedWidget*>("notePages");
      QCOMPARE(pages->currentWidget(), view->keyedWidget("transcript-N"));
      QVERIFY(tabsOf(view.get()));
    }
  }

  // Closing the docked transcript hides the panel, keeping the transcript;
  // opening it again brings back the same view.
  void slidingPanel() {
    auto view = detailView({1280, 720});
    // Kept as a plain pointer and compared after closing and opening: the same object means that
    // its scroll position and search text are not lost.
    QWidget* transcript = view->keyedWidget("transcript-N");
    QVERIFY(transcript && transcript->isVisibleTo(view.get()));
    view->state().setTranscriptFlags(false, false);
    settle();
    auto* side = panelOf(view.get());
    QVERIFY(side && !side->open() && !side->isVisibleTo(view.get()));
    QCOMPARE(view->keyedWidget("transcript-N"), transcript);
    view->state().setTranscriptFlags(true, false);
    settle();
    QVERIFY(panelOf(view.get())->isVisibleTo(view.get()));
    QCOMPARE(view->keyedWidget("transcript-N"), transcript);

    // An offscreen grab shows the tab row and the panel at the right.
    view->resize(1200, 800);
    settle();
    const QImage image = view->grab().toImage();
    // A grab has device pixels, so the expected size is multiplied by the ratio of the screen.
    QCOMPARE(image.size(), QSize(1200, 800) * image.devicePixelRatio());
    side = panelOf(view.get());
    const QRect placed(side->mapTo(view.get(), QPoint(0, 0)), side->size());
    // QRect::right() is the last pixel inside, 1199 for a panel that ends at the edge of a view
    // 1200 wide.
    QCOMPARE(placed.right(), 1199);
    // 1200 less 301 leaves 899; 0.43 of it is 386.57, and with the one extra pixel this rounds to
    // 388.
    QCOMPARE(placed.width(), static_cast<int>(std::lround(0.43 * (1200 - 301) + 1)));
    QVERIFY(tabsOf(view.get())->mapTo(view.get(), QPoint(0, 0)).x() < placed.left());
  }

  // Narrow tabs scroll when the width over the text scale is under 340.
  void scrollingTabs_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("scroll");
    // 330 and 350 lie on either side of the limit. 600 at scale 2 counts as 300, so a wide row
    // with large text scrolls as well.
    QTest::newRow("330") << 330 << 1.0 << true;
    QTest::newRow("350") << 350 << 1.0 << false;
    QTest::newRow("600 at twice the text") << 600 << 2.0 << true;
  }
  void scrollingTabs() {
    QFETCH(int, width);
    QFETCH(double, scale);
    QFETCH(bool, scroll);
    // The shell is shared by the whole program, so the scale is set just for the making of the
    // view and put back before anything can end the test.
    stillShell().scale = scale;
    auto view = detailView({width, 800});
    stillShell().scale = 1;
    QCOMPARE(view->tabsScroll(), scroll);
    QTabBar* bar = tabsOf(view.get());
    QCOMPARE(bar->usesScrollButtons(), scroll);
    // Tabs either share the width among them or scroll, so the two properties are opposites.
    QCOMPARE(bar->expanding(), !scroll);
  }

  // A view the workspace keeps while the content does not show it (the
  // transcript of a note whose detail has no room for its panel) stays
  // hidden when the workspace shows after a redraw made while it was
  // hidden (a note opened from another page): nothing shows at the
  // workspace's top left outside its layout.
  void aKeptViewShowsOnlyWhereItIsPlaced() {
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note", kTextBlock));
    api_->answer("output", "get", json(R"({"automatic":true})"));
    // A window of 1021 leaves a detail of 720, under the 730 a docked panel needs. The transcript
    // of the note is kept but has no place on the page.
    auto view = shown({1021, 650}, inputs(), stillShell());
    // The note is opened while the workspace is hidden, so the redraw happens without anything
    // being shown. The show afterwards brings up the children that are not explicitly hidden.
    view->hide();
    zelvan::testing::wait(view->state().select("N"));
    settle();
    view->show();
    settle();
    QVERIFY(!view->transcriptDocked());
    QVERIFY(view->keyedWidget("transcript-N"));
    for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isVisible()) continue;
      // A visible direct child that is not in the layout keeps its default place at the top left,
      // over the content; the message names it with its geometry.
      QVERIFY2(view->layout()->indexOf(child) >= 0,
               qPrintable(QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
                              .arg(child->metaObject()->className(), accessibleName(child))
                              .arg(child->x()).arg(child->y()).arg(child->width()).arg(child->height())));
    }
  }

  // Views keep their state by keys: a redraw of the same note keeps them and
  // its tab; another note gives fresh ones on the first tab.
  void keyedViews() {
    auto view = detailView({1280, 720});
    QWidget* map = view->keyedWidget("mind-map-N");
    QVERIFY(map);
    tabsOf(view.get())->setCurrentIndex(4);
    // Setting the flags makes the workspace draw the note again, which is all that is wanted here:
    // the map and the chosen tab have to be the same afterwards.
    view->state().setTranscriptFlags(true, false);
    settle();
    QCOMPARE(view->keyedWidget("mind-map-N"), map);
    QCOMPARE(tabsOf(view.get())->currentIndex(), 4);
    QVERIFY(map->isVisibleTo(view.get()));

    api_->answer("documents", "get", noteRecord("M", "Other", "[]"));
    zelvan::testing::wait(view->state().select("M"));
    settle();
    // The views of the note before are let go when another opens, so their keys find nothing.
    // Otherwise they would add up with each note.
    QVERIFY(!view->keyedWidget("mind-map-N"));
    QVERIFY(view->keyedWidget("mind-map-M"));
    QCOMPARE(tabsOf(view.get())->currentIndex(), 0);
  }

  // The narrow "Notes" page: the processing choices button and every
  // generated section; the sharing status of the note above the tabs.
  void narrowNotes() {
    std::vector<QString> options;
    std::vector<QString> shared;
    auto view = detailView({500, 800}, kOneOutput, [&](DocumentsWorkspaceInputs& in) {
      in.processingOptionsAction = [&options](QString id) { options.push_back(id); };
      // Records its arguments as "kind:id:notebook", with "none" for an unfiled note, and gives
      // back a label with the parent it was handed.
      in.sharingStatusMaker = [&shared](const QString& kind, const QString& id, std::optional<QString> notebook,
                                        QWidget* parent) {
        shared.push_back(kind + ":" + id + ":" + notebook.value_or("none"));
        return new QLabel("Not shared", parent);
      };
    });
    auto* button = view->findChild<QPushButton*>("mobile-processing-options");
    QVERIFY(button && button->isVisibleTo(view.get()));
    QCOMPARE(button->text(), QString("Generate notes…"));
    // The button opens the choices for the open note, so the action gets the note's id; nothing is
    // generated by the press itself.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(options, std::vector<QString>{"N"});
    QStringList sections;
    for (auto* section : view->findChildren<zelvan::ui::NoteOutputView*>()) {
      if (section->isVisibleTo(view.get())) sections << section->objectName();
    }
    // On the narrow page the four sections stand under each other in this order, where the wide
    // layout gives them a tab apiece.
    QCOMPARE(sections, QStringList({"output-summary", "output-actions", "output-decisions", "output-questions"}));
    QVERIFY(!shared.empty());
    QCOMPARE(shared.back(), QString("note:N:none"));
    QVERIFY(labels(view.get()).contains("Not shared"));
  }

  // The generate control and saved versions follow the output and the
  // recording; the player panel leaves while a capture runs.
  void summaryArea_data() {
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("generate");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no output") << false << false << "Generate notes" << true;
    QTest::newRow("an output") << true << false << "Generate new draft" << true;
    QTest::newRow("while recording") << true << true << "Generate new draft" << false;
  }
  void summaryArea() {
    QFETCH(bool, withOutput);
    QFETCH(bool, recording);
    QFETCH(QString, generate);
    QFETCH(bool, enabled);
    std::vector<QString> generated;
    // Made by the test without a parent and handed over through the inputs, as the home does with
    // its selector. The QPointer turns null if it is deleted, and the check below covers that as
    // well as its being shown.
    QPointer<QWidget> selector = new QLabel("Process on this device");
    auto view = detailView(
        {1280, 720}, withOutput ? kOneOutput : nullptr,
        [&](DocumentsWorkspaceInputs& in) {
          in.recordingActive = recording;
          in.processingSelector = selector;
          in.generateAction = [&generated](QString id) { return countGenerate(generated, std::move(id)); };
          // The player is recognised by its object name below. It gets its parent from the
          // workspace, so it goes with the page it was made for.
          in.playerMaker = [](const std::vector<Note>&, QWidget* parent) {
            auto* player = new QLabel("Player", parent);
            player->setObjectName("player");
            return player;
          };
        },
        stillShell(), kTextBlock, R"({"r1":{"title":"Standup","capture":{"recording_id":"r1","state":"ready"}}})");
    QAbstractButton* button = named(view.get(), generate);
    QVERIFY(button);
    QCOMPARE(button->isEnabled(), enabled);
    // Saved versions exist once there is an output; without one the button is left out, not
    // disabled.
    QCOMPARE(named(view.get(), "Saved versions") != nullptr, withOutput);
    QCOMPARE(named(view.get(), "Voice")->isEnabled(), !recording);
    QVERIFY(selector && selector->isVisibleTo(view.get()));
    QCOMPARE(view->findChild<QWidget*>("player") != nullptr, !recording);
    if (withOutput) QVERIFY(labels(view.get()).contains("Budget agreed"));
    if (!enabled) return;
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    QCOMPARE(generated, std::vector<QString>{"N"});
    // When the generate action has ended, the note is read again so that a new output can show.
    QVERIFY(api_->names(0).contains("documents/get"));
  }

  // The controls of the open note show the icons that say what they do,
  // from the program's own set: the desktop's icon theme may have none.
  void theIconsSayWhatTheControlsDo() {
    using zelvan::ui::Icon;
    // The summary item has two sources, a passage of a recording and a text block. They give the
    // two buttons checked below: "Open related passage 1 of 2" with the play icon and "Open
    // related source" with the open icon.
    const char* output = R"({"id":"R1","draft":{"summary":[{"text":"Budget agreed"}]},)"
                         R"("resolved_sources":{"summary":[[{"recording_id":"r1","start_ms":0},{"block_id":"B"}]]}})";
    const std::string blocks = R"([{"id":"B","kind":"text","version":1,"removed":false,"data":{"text":"hello"}},)"
                               R"({"id":"A","kind":"audio","version":1,"removed":false,"data":{"recording_id":"r1"}}])";
    const std::string recordings =
        R"({"r1":{"title":"Standup","capture":{"recording_id":"r1","state":"ready"},"transcripts":[)"
        R"({"revision":{"id":"t1","source":"asr"},"segments":[{"id":"s1","start_ms":0,"end_ms":1000,"text":"hi"}]}]}})";
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    auto view = detailView({1280, 720}, output, {}, stillShell(), blocks, recordings);
    // Empty, for buttons whose icon has the ordinary colour. The two source buttons name the
    // highlight colour instead.
    const std::optional<QPalette::ColorRole> ink;
    const std::tuple<const char*, Icon, std::optional<QPalette::ColorRole>> buttons[] = {
        {"Generate new draft", Icon::sparkle, ink},
        {"Text", Icon::plus, ink},
        {"Voice", Icon::microphone, ink},
        {"Image", Icon::image, ink},
        {"Paste attachment", Icon::paste, ink},
        {"File", Icon::attach, ink},
        {"Open recording", Icon::openInNew, ink},
        {"Open related passage 1 of 2", Icon::play, QPalette::Highlight},
        {"Open related source", Icon::openInNew, QPalette::Highlight},
        {"00:00", Icon::play, ink}};
    for (const auto& [name, icon, role] : buttons) {
      QVERIFY2(desktop_testing::showsIcon(named(view.get(), QString::fromUtf8(name)), icon, role), name);
    }
    QVERIFY(desktop_testing::showsIcon(view->findChild<QAbstractButton*>("noteFolder"), Icon::folder));
    const QList<QLabel*> cardLabels = view->findChild<QWidget*>("block-A")->findChildren<QLabel*>();
    // The card's labels are searched for the one that holds a picture, because the sound wave has
    // no name to find it by.
    const auto wave = std::find_if(cardLabels.begin(), cardLabels.end(),
                                   [](QLabel* label) { return !label->pixmap().isNull(); });
    QVERIFY(wave != cardLabels.end());
    QVERIFY(desktop_testing::showsIcon(*wave, Icon::soundWave, 24));
  }

  // Sections without items, the attachments page of an all-text note, and
  // the saved versions request.
  void detailTexts() {
    auto view = detailView({1280, 720});
    QTabBar* tabs = tabsOf(view.get());
    // Tab 3 is the open questions. The note has no output here, so the page invites to generate
    // notes and has nothing to edit.
    tabs->setCurrentIndex(3);
    QVERIFY(labels(view.get()).contains("Generate notes from the text, transcript and supported files in this note."));
    QVERIFY(!named<QToolButton>(view.get(), "Edit open questions"));
    tabs->setCurrentIndex(6);
    QVERIFY(labels(view.get()).contains("Add an image or file to keep it with this note."));
    // The Attachments page takes images and files; text is added on the notes page, so its button
    // must not be found while this page shows.
    QVERIFY(!named(view.get(), "Text"));
    QVERIFY(named(view.get(), "Paste attachment"));

    // The same page with an output whose questions are empty: it now says that this version has
    // none and offers to edit them. The earlier view is destroyed by the assignment, so `tabs` is
    // fetched again.
    view = detailView({1280, 720}, kOneOutput);
    tabs = tabsOf(view.get());
    tabs->setCurrentIndex(3);
    QVERIFY(labels(view.get()).contains("No open questions in this saved version."));
    QVERIFY(named<QToolButton>(view.get(), "Edit open questions"));
    tabs->setCurrentIndex(0);
    QTest::mouseClick(named(view.get(), "Saved versions"), Qt::LeftButton);
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0),
        R"({"op":"generation_job","command":{"action":"outputs","document_id":"N","before":null}})"));
    auto* history = view->findChild<zelvan::ui::OutputHistory*>();
    QVERIFY(history);
    history->reject();
    settle();
    // Closing the history without choosing a version changes nothing, so no reload follows the one
    // request.
    QCOMPARE(api_->requests().size(), std::size_t{1});
  }

  // The note's tasks load only once their tab shows, through the note's
  // own board; a capture holds the loads back; and a board whose loads
  // are still waiting keeps no share of the backend once it goes.
  void actionItemsTab_data() {
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("capturing");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("answered") << true << false
                              << QStringList{"task_columns/list", "tasks/query", "tasks/process_next"};
    // Without replies the board stops at its first request, so this row leaves a load waiting when
    // the view is destroyed below.
    QTest::newRow("unanswered") << false << false << QStringList{"task_columns/list"};
    QTest::newRow("capturing") << true << true << QStringList();
  }
  void actionItemsTab() {
    QFETCH(bool, answered);
    QFETCH(bool, capturing);
    QFETCH(QStringList, sent);
    auto view = detailView({1280, 720}, nullptr, [capturing](DocumentsWorkspaceInputs& in) {
      in.recordingActive = capturing;
    });
    // There is no board before its tab shows, and none of its requests in the log.
    QVERIFY(!view->findChild<zelvan::ui::TasksBoard*>());
    QCOMPARE(api_->names(), QStringList());
    if (answered) {
      api_->answer("task_columns", "list", json(R"({"columns":[{"id":"todo","title":"To do","archived":false,"builtin":true}]})"));
      api_->answer("tasks", "query", json(R"({"tasks":[{"id":"t1","title":"Call the venue","status":"todo","owner":null,)"
                                          R"("due_date":null,"document_id":"N","position":1,"source":null,"column_id":null,)"
                                          R"("effective_column_id":"todo","archived":false}],)"
                                          R"("next":null,"total":1,"column_counts":{"todo":1},"unreadable":0,"pending":0})"));
      api_->answer("tasks", "process_next", json(R"({"processed":false})"));
    }
    tabsOf(view.get())->setCurrentIndex(1);
    settle();
    auto* board = view->findChild<zelvan::ui::TasksBoard*>();
    QVERIFY(board && board->isVisibleTo(view.get()));
    // The board is bound to the open note, so its query asks for the tasks of N and not for those
    // of the whole library.
    QCOMPARE(board->state().inputs().documentId, std::optional<QString>("N"));
    QCOMPARE(api_->names(), sent);
    if (sent.size() > 1) QVERIFY(api_->texts().at(1).contains(R"("document_id":"N")"));
    QVERIFY(labels(view.get()).contains("Action items"));
    QCOMPARE(labels(view.get()).contains("Call the venue"), answered && !capturing);
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());

    // Another rebuild keeps the shown board and its tasks.
    view->state().setTranscriptFlags(false, false);
    settle();
    QCOMPARE(view->findChild<zelvan::ui::TasksBoard*>(), board);
    QCOMPARE(api_->names(), sent);

    view.reset();
    settle();
    // With the view gone, the test's own pointer has to be the last. A load that still waits for
    // its reply and holds the backend would make the count higher.
    QCOMPARE(api_.use_count(), 1L);
  }

  // Cards follow the record's order; a removed block has none; a block of
  // a newer kind says its contents are kept.
  void blocksInRecordOrder() {
    // Four blocks for four cases: an ordinary text, an unknown kind, a removed one, and a text
    // whose data is a string where an object is expected. The last still has its card.
    auto view = withNote(R"([{"id":"t1","kind":"text","version":1,"removed":false,"data":{"text":"first"}},
                             {"id":"x","kind":"sketch","version":1,"removed":false,"data":{}},
                             {"id":"t2","kind":"text","version":2,"removed":true,"data":{"text":"gone"}},
                             {"id":"t3","kind":"text","version":1,"removed":false,"data":"not a map"}])");
    QStringList cards;
    // The search finds blocks in the order they were added, which is how the order of the record
    // is checked.
    for (QWidget* widget : view->findChildren<QWidget*>(QRegularExpression("^block-"))) {
      if (widget->isVisibleTo(view.get())) cards << widget->objectName();
    }
    QCOMPARE(cards, (QStringList{"block-t1", "block-x", "block-t3"}));
    QCOMPARE(labels(view->findChild<QWidget*>("block-x")),
             QStringList{"This block uses a newer feature. Its contents are retained."});
    QVERIFY(labels(view.get()).contains("first"));
    QVERIFY(!labels(view.get()).contains("gone"));
  }

  void recordingForTheNote_data() {
    QTest::addColumn<bool>("canRecord");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("runs");
    QTest::newRow("can record") << true << false << true << 1;
    QTest::newRow("cannot record now") << false << false << true << 0;
    QTest::newRow("a recording is active") << true << true << true << 0;
    QTest::newRow("no note open") << true << false << false << 0;
  }
  // Pressed twice quickly, the record action runs once; once it is done
  // the lists and the open note reload.
  void recordingForTheNote() {
    QFETCH(bool, canRecord);
    QFETCH(bool, active);
    QFETCH(bool, open);
    QFETCH(int, runs);
    auto view = withNote("[]");
    // Recording for a note needs an open one; going back to the library takes it away while the
    // rest of the inputs still allow recording.
    if (!open) view->state().backToLibrary();
    std::vector<QString> started;
    OneShot<bool> gate;
    DocumentsWorkspaceInputs in = inputs();
    in.canRecord = canRecord;
    in.recordingActive = active;
    // Notes the id and then stays at the gate, so the first start is still under way when the
    // second press comes.
    in.recordAction = [&started, gate](QString id) {
      started.push_back(id);
      return untilReleased(gate);
    };
    view->setInputs(in);
    // Called twice without waiting. A start in progress turns the second call away, so the row
    // that can record counts one run and not two.
    view->state().record();
    view->state().record();
    QCOMPARE(int(started.size()), runs);
    QCOMPARE(view->state().recordStarting(), runs == 1);
    gate.complete(true);
    if (runs == 1) {
      QCOMPARE(started[0], QString("N"));
      // After a recording the lists come first and the open note after them, the other way round
      // than after a saved text.
      QCOMPARE(api_->names(), (QStringList{"documents/list", "notebooks/list", "documents/get", "output/get"}));
    } else {
      QVERIFY(api_->requests().empty());
    }
    QVERIFY(!view->state().recordStarting());
  }

  void aFailedRecordActionBecomesTheNotice() {
    auto view = withNote("[]");
    DocumentsWorkspaceInputs in = inputs();
    in.recordAction = [](QString) -> QCoro::Task<> {
      // The lambda has neither co_await nor co_return, so it is an ordinary function and throws
      // during the call itself, before there is a task. record() has to turn such a failure into
      // the notice too, and not just one that arrives through an awaited task.
      throw StorageFailure("capture_priority", "Finish recording before starting another.");
    };
    view->setInputs(in);
    zelvan::testing::wait(view->state().record());
    QCOMPARE(view->state().notice(), std::optional<QString>("Finish recording before starting another."));
    QVERIFY(!view->state().recordStarting());
    QVERIFY(api_->requests().empty());
  }

  void newInputs_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("sent");
    // A new revision, a new recording and the end of a capture each lead to this full reload: the
    // lists, then the open note with its output.
    const QStringList reload{"documents/list", "notebooks/list", "documents/get", "output/get"};
    QTest::newRow("change counter") << "changes" << reload;
    QTest::newRow("recording count") << "recordings" << reload;
    QTest::newRow("a capture ended") << "capture ended" << reload;
    QTest::newRow("a capture started") << "capture started" << QStringList{};
    // A hit counts as new by its identity and not its content: the same pointer does nothing,
    // while a copy with equal content opens the note again. Searching twice for the same passage
    // therefore works twice.
    QTest::newRow("the same hit again") << "same hit" << QStringList{};
    QTest::newRow("another hit of equal content") << "equal hit" << QStringList{"documents/get", "output/get"};
    QTest::newRow("hit cleared, another note id") << "note id" << QStringList{"documents/get", "output/get"};
    QTest::newRow("new-note request")
        << "new note"
        << QStringList{"documents/create", "documents/list", "notebooks/list", "documents/get", "output/get"};
  }
  void newInputs() {
    QFETCH(QString, change);
    QFETCH(QStringList, sent);
    auto hit = std::make_shared<const Value>(json(R"({"document_id":"N","kind":"text"})"));
    DocumentsWorkspaceInputs in = inputs();
    in.searchHit = hit;
    // That row has to begin with a capture running so that its end is a change; the others begin
    // without one.
    in.recordingActive = change == "capture ended";
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note"));
    api_->answer("output", "get", json("{}"));
    api_->answer("documents", "create", json(R"({"id":"M"})"));
    auto view = shown({1280, 720}, in);
    // The hit in the first inputs has already opened N, so the requests counted below belong to
    // the change alone.
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("N"));
    api_->clearLog();
    if (change == "changes") ++in.changeCounter;
    if (change == "recordings") ++in.recordingCount;
    if (change == "capture ended") in.recordingActive = false;
    if (change == "capture started") in.recordingActive = true;
    // A fresh value copied from the first: equal content at another address.
    if (change == "equal hit") in.searchHit = std::make_shared<const Value>(*hit);
    if (change == "note id") {
      // The hit is cleared along with the new id, so the note id is what opens the note.
      in.searchHit.reset();
      in.noteId = "M";
    }
    if (change == "new note") ++in.newNoteRequest;
    view->setInputs(in);
    settle();
    QCOMPARE(api_->names(), sent);
  }

  // A new revision whose reload finds the same list and note keeps every
  // control of the library and of the open note; the views that load by
  // revision take the new one; a changed title shows.
  void aRevisionThatChangesNothingKeepsTheControls() {
    auto view = withNote("[]");
    // A QPointer turns null when its widget is deleted, so the checks after the reload tell a kept
    // control from a new one of the same name, even if the new one were to reuse the address.
    const QPointer<QWidget> top = view->findChild<QWidget*>("libraryTop");
    const QPointer<QWidget> header = view->findChild<QWidget*>("noteHeader");
    const QPointer<QWidget> controls = view->findChild<QWidget*>("addControls");
    QVERIFY(top && header && controls);
    DocumentsWorkspaceInputs in = view->state().inputs();
    ++in.changeCounter;
    view->setInputs(in);
    settle();
    QCOMPARE(api_->names(), (QStringList{"documents/list", "notebooks/list", "documents/get", "output/get"}));
    QVERIFY(top && header && controls);
    QCOMPARE(view->findChild<QWidget*>("libraryTop"), top.data());
    QCOMPARE(view->findChild<QWidget*>("noteHeader"), header.data());
    QCOMPARE(view->findChild<QWidget*>("addControls"), controls.data());
    // The transcript loads by revision itself, so it must be given the new number although nothing
    // around it was redrawn.
    QCOMPARE(transcriptOf(*view)->inputs().changeCounter, in.changeCounter);

    api_->answer("documents", "list", summaries({{"N", "Renamed note"}}));
    // Now the replies differ, and the same kind of change has to redraw what shows the title.
    api_->answer("documents", "get", noteRecord("N", "Renamed note"));
    ++in.changeCounter;
    view->setInputs(in);
    settle();
    QVERIFY(labels(view.get()).contains("Renamed note"));
  }

  // The end of a recording, notice by notice: the capture ends, a
  // recording may start again, the processing after it starts and ends,
  // the recordings and the revision grow and the note reads again as it
  // was. A note without recordings keeps every object of its page a screen
  // reader reads, its controls taking their new states in place; a note
  // with one shows its player once the capture has ended.
  void theEndOfARecordingKeepsTheNotePage_data() {
    QTest::addColumn<bool>("withRecording");
    QTest::newRow("a note without recordings") << false;
    QTest::newRow("a recording's note") << true;
  }
  void theEndOfARecordingKeepsTheNotePage() {
    QFETCH(bool, withRecording);
    // A copy of the inputs the view was made with. The steps below change it one field at a time
    // and hand it over again, so a field changed earlier stays changed.
    DocumentsWorkspaceInputs in;
    auto view = detailView(
        {1280, 720}, nullptr,
        [&in](DocumentsWorkspaceInputs& given) {
          // The state in the middle of a recording: a capture runs, no other can start, and no
          // processing is under way yet.
          given.recordingActive = true;
          given.canRecord = false;
          given.processingBusy = false;
          given.exportAllowed = true;
          given.playerMaker = [](const std::vector<Note>&, QWidget* parent) {
            auto* player = new QLabel("Player", parent);
            player->setObjectName("player");
            return player;
          };
          in = given;
        },
        stillShell(), kTextBlock,
        withRecording ? R"({"r1":{"title":"Standup","capture":{"recording_id":"r1","state":"ready"}}})" : "{}");
    // Collects the buttons and labels that show, sorted by address. The order among siblings does
    // not matter then, and two lists are equal when they hold the same objects.
    const auto shownObjects = [&view] {
      QList<QWidget*> found;
      for (QWidget* widget : view->findChildren<QWidget*>()) {
        if ((qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget)) &&
            widget->isVisibleTo(view.get())) {
          found << widget;
        }
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    const QList<QWidget*> before = shownObjects();
    // Kept beside the plain list because a deleted object leaves a dangling address there, which a
    // new object could get again; the QPointers turn null instead.
    const std::vector<QPointer<QWidget>> held(before.begin(), before.end());
    // The descriptions are taken while the objects exist, since a failure message about a deleted
    // one could not read them any more.
    QStringList heldNames;
    for (QWidget* object : before) {
      const auto* label = qobject_cast<QLabel*>(object);
      heldNames << QString::fromLatin1(object->metaObject()->className()) + " " + object->objectName() + " " +
                       object->accessibleName() + " " + (label ? label->text() : QString());
    }
    // The number of times the page has been built, compared at the end: no change in state may add
    // to it, apart from the one build that brings in the player.
    const int builds = view->builds();
    QVERIFY(!named(view.get(), "Voice")->isEnabled());
    QVERIFY(!named(view.get(), "Export")->isEnabled());
    QVERIFY(!view->findChild<QPushButton*>("generate")->isEnabled());
    QVERIFY(!view->findChild<QWidget*>("player"));

    // Gives one change at a time to the workspace and lets it finish, as the notices of a
    // recording's end arrive one after the other.
    const auto notice = [&view, &in](const std::function<void()>& change) {
      change();
      view->setInputs(in);
      settle();
    };
    notice([&in] { in.recordingActive = false; });
    if (withRecording) {
      // The player shows: the page is drawn again, once.
      QVERIFY(view->findChild<QWidget*>("player"));
      QCOMPARE(view->builds(), builds + 1);
      return;
    }
    notice([&in] { in.canRecord = true; });
    notice([&in] { in.processingBusy = true; });
    // The text of the same button changes while processing runs. Replacing the button instead
    // would fail the comparison of objects below.
    QCOMPARE(view->findChild<QPushButton*>("generate")->text(), QStringLiteral("Processing…"));
    notice([&in] { in.processingBusy = false; });
    notice([&in] {
      ++in.recordingCount;
      ++in.changeCounter;
    });

    QCOMPARE(view->builds(), builds);
    for (std::size_t at = 0; at < held.size(); ++at) QVERIFY2(held[at], qPrintable(heldNames[qsizetype(at)]));
    // Compares the objects themselves: none was added and none replaced, so a screen reader keeps
    // its place.
    QCOMPARE(shownObjects(), before);
    QVERIFY(named(view.get(), "Voice")->isEnabled());
    QVERIFY(named(view.get(), "Export")->isEnabled());
    auto* generate = view->findChild<QPushButton*>("generate");
    QCOMPARE(generate->text(), QStringLiteral("Generate notes"));
    QVERIFY(generate->isEnabled());
    QVERIFY(!view->findChild<QWidget*>("player"));
  }

  // "New note" pressed outside the workspace (the sidebar's) while a note
  // shows its mind map: the redraws of that note as the lists come back
  // leave the keyboard on "New note", and the new note takes it on its
  // shown "Rename note", also when the new note is drawn again as it is
  // reported (the drawing before lies hidden until it is deleted).
  void aNewNoteTakesTheFocusFromOutside_data() {
    QTest::addColumn<QString>("order");
    QTest::newRow("every reply at once") << "at once";
    QTest::newRow("the lists before the new note") << "lists first";
    QTest::newRow("the new note drawn again as it is reported") << "drawn again";
  }
  void aNewNoteTakesTheFocusFromOutside() {
    QFETCH(QString, order);
    // The mind map is answered at once with an empty map, so that its page is complete while it
    // shows and no request is left open.
    const Value emptyMap = json(R"({"nodes":[],"edges":[],"layout":{"placements":[],"branches":[],)"
                                R"("mode":"horizontal_scroll"},"unreadable":0})");
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note"));
    api_->answer("output", "get", json("{}"));
    api_->answer("mind_map", "get", emptyMap);
    DocumentsWorkspaceInputs in = inputs();
    // Filled in after the view has been made. The report below uses it, which works because no
    // note is shown, and so none reported, before select().
    DocumentsWorkspace* shownView = nullptr;
    if (order == "drawn again") {
      // As a home whose inputs change when it hears of the note shown.
      in.selectionReport = [&shownView](QString) {
        DocumentsWorkspaceInputs next = shownView->state().inputs();
        // Any change will do; turning processingBusy over makes the inputs differ on each report
        // and so causes another drawing of the note.
        next.processingBusy = !next.processingBusy;
        shownView->setInputs(std::move(next));
      };
    }
    auto view = shown({1280, 720}, in, stillShell());
    shownView = view.get();
    zelvan::testing::wait(view->state().select("N"));
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    tabsOf(view.get())->setCurrentIndex(tabLabels(view.get()).indexOf("Mind map"));
    settle();
    auto* map = qobject_cast<zelvan::ui::MindMapView*>(view->keyedWidget("mind-map-N"));
    QVERIFY(map && map->isVisible());
    // Placed in the same window but outside the workspace's layout, as the sidebar's button is.
    auto* newNote = new QPushButton(QStringLiteral("New note"), view.get());
    newNote->show();
    newNote->setFocus(Qt::MouseFocusReason);

    // Where the keyboard is once the new note has taken it, before anything
    // else runs.
    QString takenBy;
    // Reads the focus inside the signal, before any queued work can put it right afterwards. The
    // check at the end covers the state after everything has run.
    connect(&view->state(), &DocumentsWorkspaceState::madeNoteShown, this, [&takenBy] {
      QWidget* focused = QApplication::focusWidget();
      takenBy = !focused             ? QStringLiteral("nothing")
                : focused->isVisible() ? accessibleName(focused)
                                       : QStringLiteral("a hidden control");
    });
    api_->answer("documents", "create", json(R"({"id":"M"})"));
    if (order == "lists first") {
      // The record of M is held, so the lists come back while N is still the note on the page.
      api_->forget("documents", "get");
      api_->answer("documents", "list", summaries({{"M", "Untitled note"}, {"N", "Untitled note"}}));
    } else {
      api_->answer("documents", "get", noteRecord("M", "Untitled note"));
    }
    in = view->state().inputs();
    ++in.newNoteRequest;
    view->setInputs(in);
    settle();
    if (order == "lists first") {
      // In between, N is still open and drawn again, and the keyboard has to stay on the button
      // outside; taking it early would move it to a note about to go.
      QCOMPARE(view->state().openNoteId(), std::optional<QString>("N"));
      QCOMPARE(QApplication::focusWidget(), newNote);
      api_->release("documents", "get", noteRecord("M", "Untitled note"));
      settle();
    }
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("M"));
    QCOMPARE(takenBy, QStringLiteral("Rename note"));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused->isVisible() && accessibleName(focused) == "Rename note",
             qPrintable(focused ? accessibleName(focused) : QStringLiteral("nothing")));
  }

  // A new note goes into the selected notebook; when the engine refuses it
  // nothing opens and the refusal is the notice.
  void aNewNoteInTheSelectedNotebook() {
    answerLists();
    api_->answer("notebooks", "list", folders({"F"}));
    DocumentsWorkspaceInputs in = inputs();
    auto view = shown({1280, 720}, in);
    // The selection decides the "notebook_id" of the create request; it is made first and its own
    // requests are cleared from the log.
    view->state().setNotebookSelection(NotebookSelection::of("F"));
    api_->clearLog();
    ++in.newNoteRequest;
    view->setInputs(in);
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"create","title":"Untitled note","now_ms":)" +
                                      now() + R"(,"notebook_id":"F"}})"));
    api_->fail(0, StorageFailure("capture_priority", "Finish recording before making a note."));
    settle();
    QCOMPARE(view->state().notice(), std::optional<QString>("Finish recording before making a note."));
    // The refused creation is the one request: no reload follows, since nothing was changed.
    QCOMPARE(api_->requests().size(), std::size_t{1});
    QVERIFY(!view->state().openNoteId());
  }

  void layoutAndTheNarrowDetailReport_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("section");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<bool>("narrowDetail");
    // The wide layout needs both 900 of width and 600 of height. 599 high or 899 wide is enough to
    // make the detail narrow.
    QTest::newRow("900 by 599, note open") << QSize(900, 599) << 0 << true << false << true;
    QTest::newRow("900 by 600, note open") << QSize(900, 600) << 0 << true << true << false;
    QTest::newRow("899 by 800, note open") << QSize(899, 800) << 0 << true << false << true;
    QTest::newRow("narrow, another destination") << QSize(700, 500) << 2 << true << false << false;
    QTest::newRow("narrow, no note") << QSize(700, 500) << 0 << false << false << false;
  }
  void layoutAndTheNarrowDetailReport() {
    QFETCH(QSize, size);
    QFETCH(int, section);
    QFETCH(bool, open);
    QFETCH(bool, wide);
    QFETCH(bool, narrowDetail);
    TestPanels panels;
    // The destination is set before the workspace exists, so its first report already has to take
    // it into account.
    panels.setSection(section);
    const ShellWithPanels shell(&panels);
    answerLists();
    api_->answer("documents", "get", noteRecord("N", "Untitled note"));
    api_->answer("output", "get", json("{}"));
    auto view = shown(size, inputs(), shell);
    if (open) zelvan::testing::wait(view->state().select("N"));
    QCOMPARE(view->wide(), wide);
    QCOMPARE(view->showsNarrowDetail(), narrowDetail);
    QCOMPARE(panels.reports.back(), narrowDetail);
    const bool listShown = named<QListView>(view.get(), "Notes") != nullptr;
    const bool noteShown = named(view.get(), "Rename note") != nullptr;
    // A narrow workspace shows either the list or the note, a wide one both. That is why the list
    // is expected without an open note even when narrow.
    QCOMPARE(listShown, wide || !open);
    QCOMPARE(noteShown, open);

    // The report follows the chrome's destination.
    if (narrowDetail) {
      // Another destination hides the narrow note without closing it, so the report goes to false
      // and comes back to true with the section.
      panels.setSection(3);
      QCOMPARE(panels.reports.back(), false);
      panels.setSection(0);
      QCOMPARE(panels.reports.back(), true);
    }

    // The back gesture on the narrow note returns to the library.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    // Escape closes the note in the narrow layout while it is the detail shown. In the wide
    // layout, and at another destination, the note stays open.
    QCOMPARE(view->state().openNoteId().has_value(), open && !narrowDetail);
    if (narrowDetail) {
      QVERIFY(named<QListView>(view.get(), "Notes"));
      QCOMPARE(panels.reports.back(), false);
    }
    view.reset();
    // A workspace that goes takes its report back, so the chrome does not stay in the state of a
    // detail that no longer exists.
    QCOMPARE(panels.reports.back(), false);
  }

  void altLeftAlsoGoesBack() {
    auto view = withNote("[]", "{}", {700, 500});
    QVERIFY(view->showsNarrowDetail());
    // The counters are read before the key and have to be one higher after it. Going back thus
    // counts as a new selection, a new source and a new attachment round, the numbers by which
    // work begun for the note can be told to be out of date.
    const int selection = view->state().selectionCounter();
    const int source = view->state().sourceCounter();
    const int token = view->state().attachmentToken();
    QTest::keyClick(view.get(), Qt::Key_Left, Qt::AltModifier);
    QVERIFY(!view->state().openNoteId());
    QCOMPARE(view->state().selectionCounter(), selection + 1);
    QCOMPARE(view->state().sourceCounter(), source + 1);
    QCOMPARE(view->state().attachmentToken(), token + 1);
    QVERIFY(!view->showsNarrowDetail());
  }

  // A failure shows as the notice, announced to assistive technology, until
  // it is dismissed. The offscreen platform has no accessibility, which
  // drops every event unseen: the private session's display runs this case.
  void theNotice() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    accessibilityEvents().clear();
    // Installed before the view is made, so that the announcement of the failed first load is
    // caught, and removed right after so that later events are not recorded.
    QAccessible::installUpdateHandler(recordAccessibilityEvent);
    auto view = shown();
    api_->fail(0, std::runtime_error("broken pipe"));
    api_->release(1, folders({}));
    settle();
    QAccessible::installUpdateHandler(nullptr);
    QVERIFY(labels(view.get()).contains("Could not finish this operation. Your saved notes are retained."));
    // At least one alert, because more than one object may announce the same notice.
    QVERIFY(std::count(accessibilityEvents().begin(), accessibilityEvents().end(), QAccessible::Alert) >= 1);
    QTest::mouseClick(named(view.get(), "Dismiss"), Qt::LeftButton);
    settle();
    QVERIFY(!view->state().notice());
    QVERIFY(!named(view.get(), "Dismiss"));
  }

  // The notice is the workspace's message banner: under 600 wide it is cut
  // after four lines and offers its whole text in "Details", which closes
  // without dismissing it; from 600 on it is whole, with "Dismiss" alone.
  void theNoticeOnANarrowArea() {
    // Long enough for more than four lines at the narrow widths: the same reason is repeated
    // twelve times.
    const QString failure = QStringLiteral("The notebook could not finish this step because the storage "
                                           "worker reported a long chain of reasons: %1")
                                .arg(QString("the disk was busy, ").repeated(12));
    // 599 and 600 lie on either side of the limit; 560 and 1280 stand for ordinary narrow and wide
    // areas. A view is made for each width, and the failed first list gives it its notice.
    for (const int width : {560, 599, 600, 1280}) {
      auto view = shown({width, 650});
      api_->fail("documents", "list", StorageFailure("busy", failure));
      api_->release("notebooks", "list", folders({}));
      settle();
      auto* banner = view->findChild<WorkspaceMessage*>();
      QVERIFY2(banner, qPrintable(QString::number(width)));
      const bool narrow = width < WorkspaceMessage::kNarrowBelow;
      QCOMPARE(banner->narrow(), narrow);
      QCOMPARE(banner->detailsButton()->isVisible(), narrow);
      QVERIFY(banner->dismissButton()->isVisible());
      QCOMPARE(banner->shownText() == failure, !narrow);
      if (narrow) {
        // Four lines have three line breaks between them, so the count of breaks is one less than
        // the limit.
        QVERIFY(banner->shownText().count(QLatin1Char('\n')) <= WorkspaceMessage::kNarrowLines - 1);
        QTest::mouseClick(banner->detailsButton(), Qt::LeftButton);
        QDialog* details = banner->detailsDialog();
        QVERIFY(details);
        QCOMPARE(details->windowTitle(), QString("Details"));
        QCOMPARE(details->findChild<QPlainTextEdit*>()->toPlainText(), failure);
        QTest::mouseClick(named(details, "Close"), Qt::LeftButton);
        settle();
        // Closing the details must leave the notice in place: reading the whole text is not the
        // same as having dealt with it.
        QCOMPARE(view->state().notice(), std::optional<QString>(failure));
      }
      QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
      settle();
      QVERIFY(!view->state().notice());
      QVERIFY(!view->findChild<WorkspaceMessage*>());
    }
  }

  void everyControlHasAName() {
    // One block of each kind, with one the program does not know, so the controls of all their
    // cards are checked together.
    auto view = withNote(
        R"([{"id":"t","kind":"text","version":1,"removed":false,"data":{"text":"hello"}},
            {"id":"a","kind":"audio","version":1,"removed":false,"data":{"recording_id":"r1"}},
            {"id":"i","kind":"image","version":1,"removed":false,"data":{"asset_id":"p"}},
            {"id":"z","kind":"newer","version":1,"removed":false,"data":{}}])",
        R"({"r1":{"title":"Standup","capture":{"recording_id":"r1","state":"ready"}}})");
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());
    QCOMPARE(desktop_testing::unseenButtons(view.get()), QStringList());
    for (const char* name : {"Rename note", "Text", "Edit text", "Open recording"}) {
      QVERIFY2(named(view.get(), name), name);
    }
    QVERIFY(named<QListView>(view.get(), "Notes"));
    // A note chosen from the list opens.
    api_->forget("documents", "get");
    auto* list = named<QListView>(view.get(), "Notes");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QCOMPARE(api_->names(), QStringList{"documents/get"});
  }

  // Over the real engine: a note with one output made through the engine's
  // generation jobs shows its summary; a correction adds a version of the
  // user's; following the newest model draft again makes the output
  // automatic.
  void generatedNotesOverTheRealEngine() {
    RealNotebook notebook;
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = notebook.backend;
    const std::string id = generatedNote(*backend);
    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    auto view = shown({1280, 720}, in, stillShell());
    DocumentsWorkspaceState& state = view->state();
    zelvan::testing::wait(state.refresh());
    zelvan::testing::wait(state.select(QString::fromStdString(id)));
    settle();
    QVERIFY(labels(view.get()).contains("Budget agreed"));
    QVERIFY(labels(view.get()).contains("Ship in May"));

    QTest::mouseClick(named<QToolButton>(view.get(), "Edit summary"), Qt::LeftButton);
    NoteTextEditor* editor = dialog(view.get());
    QVERIFY(editor);
    // An empty line separates the items of a section, so this text is two items, the second
    // changed from May to June.
    editor->findChild<QPlainTextEdit*>()->setPlainText("Budget agreed\n\nShip in June");
    zelvan::testing::wait(editor->save());
    QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));
    // The view reloads the note after the correction.
    QTRY_VERIFY2(labels(view.get()).contains("Ship in June"), qPrintable(labels(view.get()).join('|')));
    const Value outputs = zelvan::testing::wait(backend->call(outputCommand("generation_job", "outputs", id)));
    QStringList origins;
    for (const Value& version : outputs.find("outputs")->as_array()) {
      const Value* origin = version.find("origin");
      // A version without an origin, or with one that is not text, is counted as the model's. Just
      // a correction saved by a user is expected to say "user".
      origins << (origin && origin->is_string() ? QString::fromStdString(origin->as_string()) : QString("model"));
    }
    QVERIFY2(origins.contains("user"), qPrintable(origins.join(',')));

    QTest::mouseClick(named(view.get(), "Saved versions"), Qt::LeftButton);
    auto* history = view->findChild<zelvan::ui::OutputHistory*>();
    QVERIFY(history);
    QTRY_VERIFY(named(history, "Use latest model draft automatically"));
    // Choosing no version means following the newest model draft, which the engine then reports as
    // "automatic".
    zelvan::testing::wait(history->select(std::nullopt));
    const Value current = zelvan::testing::wait(backend->call(outputCommand("output", "get", id)));
    QCOMPARE(*current.find("automatic"), Value(true));
    view.reset();
    zelvan::testing::wait(backend->close());
  }

  // Space on a toggle of the note's header redraws the note: the focus
  // stays on the toggle, named anew, and back again.
  void theHeaderTogglesKeepTheFocus() {
    auto view = sourceView({1280, 720});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    // The names in the order they are expected: each press starts from one and has to end with the
    // next, so each toggle is pressed twice and ends as it began.
    const QStringList toggles[] = {{"Hide note list", "Show note list", "Hide note list"},
                                   {"Hide transcript", "Show transcript", "Hide transcript"}};
    for (const QStringList& names : toggles) {
      for (int step = 0; step + 1 < names.size(); ++step) {
        QAbstractButton* pressed = nullptr;
        for (auto* button : view->findChildren<QPushButton*>()) {
          // The button is looked up by its present name at every step, since the redraw after a
          // press can have replaced it.
          if (button->isVisibleTo(view.get()) && accessibleName(button) == names[step]) pressed = button;
        }
        QVERIFY2(pressed, qPrintable(names[step]));
        pressed->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pressed, Qt::Key_Space);
        settle();
        QWidget* focus = QApplication::focusWidget();
        QVERIFY2(focus && focus->isVisible(), qPrintable(names[step]));
        QCOMPARE(accessibleName(focus), names[step + 1]);
      }
    }
  }

  // The transcript's controls are found by their names while the side
  // panel is open, and none while it is closed; its hide button, pressed
  // with the keyboard, closes it and leaves the focus on the note's
  // "Show transcript", in its place.
  void theSidePanelsControls() {
    const zelvan::ui::InputPolicy policy;
    auto view = sourceView({1280, 720});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QVERIFY(named<QLineEdit>(view.get(), "Find in transcript"));
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList{});
    // The panel's own button; the header holds another of the same name.
    auto* hide = view->findChild<QAbstractButton*>("hide-transcript-panel");
    QVERIFY(hide && hide->isVisibleTo(view.get()));
    QCOMPARE(accessibleName(hide), QString("Hide transcript"));
    hide->setFocus(Qt::TabFocusReason);
    QTest::keyClick(hide, Qt::Key_Space);
    settle();
    QVERIFY(!view->state().dockedTranscript());
    QWidget* focused = QApplication::focusWidget();
    // The panel's button disappears with the panel. The header's toggle, now named "Show
    // transcript", takes the focus, so the same key would open the panel again.
    QVERIFY2(focused && focused->isVisible() && focused->objectName() == "transcriptToggle" &&
                 accessibleName(focused) == "Show transcript",
             qPrintable(focused ? accessibleName(focused) : QStringLiteral("nothing")));
    QVERIFY(!named<QLineEdit>(view.get(), "Find in transcript"));
    QVERIFY(!named(view.get(), "01:15"));
    view->state().setTranscriptFlags(true, false);
    settle();
    // 75000 ms, the start of the second segment, as minutes and seconds. The button is found again
    // once the panel is open, and the line before the flags shows that it was not while closed.
    QVERIFY(named(view.get(), "01:15"));
  }

  // Over the real engine: a recording with a transcript and a saved speaker
  // revision, in a note; the note's transcript lists the segment texts
  // with their speaker names, and a segment's button plays it from its
  // start.
  void transcriptOverTheRealEngine() {
    RealNotebook notebook;
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = notebook.backend;
    // Sends a command given as text and waits for its reply, so the recording can be built step by
    // step in the order the engine needs: create, append, finish, then transcript and speakers.
    const auto call = [&backend](const std::string& text) { return zelvan::testing::wait(backend->call(json(text))); };
    const std::string recording =
        call(R"({"op":"create","title":"Weekly sync","now_ms":1000})").find("capture")->find("recording_id")->as_string();
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(160000, 0));
    call(R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence + R"("})");
    call(R"({"op":"finish","id":")" + recording + R"("})");
    call(R"({"op":"set_transcript","id":")" + recording +
         R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
         R"({"start_ms":0,"end_ms":1000,"text":"Hello there."},)"
         R"({"start_ms":1200,"end_ms":2500,"text":"Budget is agreed."}]})");
    // The speakers change at 1100 ms. The first segment, 0 to 1000, lies in the first turn, and
    // the second, 1200 to 2500, in the other, so the two segments get different speakers.
    call(R"({"op":"speakers","command":{"action":"save","id":")" + recording +
         R"(","model_id":"diar","now_ms":6,"turns":[{"start_ms":0,"end_ms":1100,"speaker":0},)"
         R"({"start_ms":1100,"end_ms":3000,"speaker":1}]}})");
    const std::string id = call(R"({"op":"documents","command":{"op":"for_recording","recording_id":")" + recording +
                                R"("}})").find("document")->find("id")->as_string();
    // The names the engine gives each segment, in order.
    QStringList names;
    const Value listed = call(R"({"op":"speakers","command":{"action":"list","id":")" + recording + R"("}})");
    for (const core::json::Member& entry : listed.find("transcript_speakers")->as_object()) {
      // A segment can have more than one speaker; the names are joined in the same way as the
      // transcript shows them.
      QStringList joined;
      for (const Value& name : entry.value.as_array()) joined << QString::fromStdString(name.as_string());
      names << joined.join(" / ");
    }
    QCOMPARE(names.size(), 2);
    QVERIFY(!names[0].isEmpty() && !names[1].isEmpty());

    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    recordPlays(in);
    auto view = shown({1280, 720}, in, stillShell());
    zelvan::testing::wait(view->state().refresh());
    zelvan::testing::wait(view->state().select(QString::fromStdString(id)));
    settle();
    QWidget* transcript = view->keyedWidget("transcript-" + QString::fromStdString(id));
    QVERIFY(transcript);
    // The names are loaded after the transcript and come from the real engine, so their appearance
    // is waited for; the texts can be read directly once they are there.
    QTRY_VERIFY2(labels(transcript).contains(names[1]), qPrintable(labels(transcript).join('|')));
    const QStringList shown = labels(transcript);
    QVERIFY(shown.contains("Hello there."));
    QVERIFY(shown.contains("Budget is agreed."));
    QVERIFY(shown.contains(names[0]));
    // The label rounds 1200 ms down to 00:01, but the play has to start at 1200 exactly and not at
    // the second that is shown.
    QAbstractButton* play = named(transcript, "00:01");
    QVERIFY(play);
    QCOMPARE(play->accessibleDescription(), QString("Play from 00:01: Budget is agreed."));
    play->click();
    QCOMPARE(played_, QStringList{QString::fromStdString(recording) + "@1200"});
    view.reset();
    zelvan::testing::wait(backend->close());
  }

  // Over the real engine: a photo dropped on the note becomes an image
  // block of its length, and its plain copy holds the same bytes.
  void dropOverTheRealEngine() {
    RealNotebook notebook;
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = notebook.backend;
    const QString id = notebook.untitledNote();
    QTemporaryDir files;
    QByteArray content(600'000, Qt::Uninitialized);
    // The bytes follow their position and repeat after 251, so pieces that were swapped, doubled
    // or cut off at the boundaries would give a different content.
    for (qsizetype index = 0; index < content.size(); ++index) content[index] = char(index * 7 % 251);
    QFile photoFile(files.filePath("photo.png"));
    QVERIFY(photoFile.open(QIODevice::WriteOnly));
    photoFile.write(content);
    photoFile.close();
    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    in.exportAllowed = true;
    desktop_testing::FakeFileDialogs dialogs;
    in.fileDialogs = &dialogs;
    auto view = shown({1280, 720}, in);
    DocumentsWorkspaceState& state = view->state();
    zelvan::testing::wait(state.refresh());
    zelvan::testing::wait(state.select(id));
    const auto runUntil = [this](const std::function<bool()>& done) {
      return desktop_testing::advanceUntil(*clock_, done, std::chrono::milliseconds(10));
    };

    dropAttachment(*view, photoFile.fileName());
    if (QTest::currentTestFailed()) return;
    const Value record = zelvan::testing::wait(backend->call(
        json(R"({"op":"documents","command":{"op":"get","id":")" + id.toStdString() + R"("}})")));
    const Value* image = nullptr;
    for (const Value& block : record.find("blocks")->as_array()) {
      if (block.find("kind")->as_string() == "image") image = &block;
    }
    QVERIFY(image);
    // The length comes from the engine's own record and not from the card, so it shows what was
    // stored.
    QCOMPARE(image->find("data")->find("byte_length")->to_i64(), std::optional<std::int64_t>(600'000));

    // The card finds the file here, keeps no controls of its earlier
    // drawings, and saves a plain copy of it.
    auto* card = view->findChild<QWidget*>("attachmentCard");
    QVERIFY(card);
    QVERIFY(runUntil([card] {
      // Exactly one state label: the card fills itself in more than once, and the labels of the
      // earlier fillings have to be gone.
      const QList<QLabel*> states = card->findChildren<QLabel*>("attachmentState");
      return states.size() == 1 && states.front()->text() == QStringLiteral("600000 bytes · saved here");
    }));
    const QList<QPushButton*> buttons = card->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), qsizetype(1));
    QPushButton* save = buttons.front();
    QCOMPARE(save->text(), QStringLiteral("Save a copy"));
    QVERIFY(save->isEnabled());
    // The target path is queued before the press, since the save dialog asks for it at once.
    dialogs.queue(files.filePath("copy.png"));
    save->click();
    // The copy is written over several turns. Its full size is waited for, and the content is
    // compared afterwards.
    QVERIFY(runUntil([&files] { return QFileInfo(files.filePath("copy.png")).size() == 600'000; }));
    QFile copy(files.filePath("copy.png"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
    view.reset();
    zelvan::testing::wait(backend->close());
  }

  // Over the real engine: a note made by the fixture opens, takes a text
  // block, its edit and a new title, and the engine's own replies hold them.
  void overTheRealEngine() {
    RealNotebook notebook;
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = notebook.backend;
    const QString id = notebook.untitledNote();

    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    auto view = shown({1280, 720}, in);
    DocumentsWorkspaceState& state = view->state();
    zelvan::testing::wait(state.refresh());
    zelvan::testing::wait(state.select(id));
    QCOMPARE(state.openNoteId(), std::optional<QString>(id));

    // Takes an editing task that is already running and whose dialog is open or about to be, types
    // into whichever field that dialog has, saves, and then waits for the task. The wait comes
    // after the click: before it, it would not return.
    const auto typeAndSave = [&](QCoro::Task<> editing, const QString& text) {
      NoteTextEditor* editor = dialog(view.get());
      QVERIFY(editor);
      if (auto* lines = editor->findChild<QPlainTextEdit*>()) lines->setPlainText(text);
      if (auto* line = editor->findChild<QLineEdit*>()) line->setText(text);
      QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
      zelvan::testing::wait(std::move(editing));
      settle();
      QVERIFY(!state.notice());
    };
    typeAndSave(state.edit(view.get()), "hello");
    // A copy of the block, because the record it comes from is replaced when the note is read
    // again after the save.
    const Value block = state.openRecord()->find("blocks")->as_array().at(0);
    typeAndSave(state.edit(view.get(), block), "hello world");
    // No block and no section, with the last argument set: this is the form that edits the title.
    // The spaces around the text have to be cut on the way, which the engine's reply shows.
    typeAndSave(state.edit(view.get(), std::nullopt, std::nullopt, true), "  Team sync  ");

    Value get = Value::object();
    get.set("op", "get");
    get.set("id", id.toStdString());
    Value request = Value::object();
    request.set("op", "documents");
    request.set("command", get);
    const Value record = zelvan::testing::wait(backend->call(request));
    QCOMPARE(QString::fromStdString(record.find("document")->find("title")->as_string()), QString("Team sync"));
    int texts = 0;
    for (const Value& entry : record.find("blocks")->as_array()) {
      const Value* removed = entry.find("removed");
      // A block marked as removed stays in the record, so it is skipped; what is counted is the
      // text a reader would see.
      if (entry.find("kind")->as_string() != "text" || (removed && *removed == Value(true))) continue;
      ++texts;
      QCOMPARE(QString::fromStdString(entry.find("data")->find("text")->as_string()), QString("hello world"));
    }
    // One text block after an addition and an edit: the edit changed the block and did not add
    // another.
    QCOMPARE(texts, 1);
    const Value list = zelvan::testing::wait(
        backend->call(json(R"({"op":"documents","command":{"op":"list","query":""}})")));
    QCOMPARE(list.as_array().size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(list.as_array()[0].find("title")->as_string()), QString("Team sync"));
    QCOMPARE(state.summaries().size(), std::size_t{1});
    view.reset();
    zelvan::testing::wait(backend->close());
  }

  void openingSources_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("segmentOnly");
    QTest::addColumn<QString>("reload");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QStringList>("played");
    // The second segment of the current transcript, 75000 to 80000 ms. `gone` is the same passage
    // in a recording, R9, that the note does not have.
    const QString s2 = R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s2","start_ms":75000,"end_ms":80000})";
    const QString gone = R"({"recording_id":"R9","transcript_revision_id":"V2","segment_id":"s2","start_ms":75000,"end_ms":80000})";
    QTest::newRow("a passage plays from its start") << s2 << false << "" << false << "" << QStringList{"R1@75000"};
    // With segmentOnly the play ends with the segment; without it the recording goes on from the
    // start of the passage.
    QTest::newRow("only its stretch") << s2 << true << "" << false << "" << QStringList{"R1@75000-80000"};
    // Start and end are equal, so there is nothing to play. The row below has a start before 0;
    // both end with the same notice and without a reload, since reading the note again could not
    // help.
    QTest::newRow("a stretch that ends where it starts")
        << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s1","start_ms":4000,"end_ms":4000})"
        << true << "" << false << "This source does not have an available audio segment." << QStringList{};
    QTest::newRow("a start below zero")
        << R"({"recording_id":"R1","segment_id":"s1","start_ms":-1,"end_ms":4000})" << false << "" << false
        << "This source does not have an available audio segment." << QStringList{};
    // The passage is found and shown, and only the playback is held back, so this is the row with
    // a notice in which a source is selected all the same.
    QTest::newRow("while recording") << s2 << false << "" << true << "Audio playback is paused while recording."
                                     << QStringList{};
    QTest::newRow("the reload fails") << gone << false << "fail" << false
                                      << "Could not refresh this source. Try again." << QStringList{};
    QTest::newRow("the reload answers another note") << gone << false << "other" << false
                                                     << "Could not refresh this source. Try again." << QStringList{};
    QTest::newRow("the recording is gone") << gone << false << "same" << false
                                           << "This source recording is no longer available in this note."
                                           << QStringList{};
    QTest::newRow("the passage is gone")
        << R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"x","start_ms":0,"end_ms":4000})"
        << false << "same" << false << "The saved source passage is unavailable in this note." << QStringList{};
    // R2 is not in the note as it was opened. The reload brings it, and the passage then plays
    // from 0 as if it had been there.
    QTest::newRow("the recording arrives with the reload")
        << R"({"recording_id":"R2","transcript_revision_id":"W1","segment_id":"t1","start_ms":0,"end_ms":900})"
        << false << "with R2" << false << "" << QStringList{"R2@0"};
    // The open note has version 2 of block B while the source was taken from version 1, so the
    // text could differ from what the source meant.
    QTest::newRow("a block of a newer version") << R"({"block_id":"B","block_version":1})" << false << "same"
                                                << false << "The saved source is no longer available in this note."
                                                << QStringList{};
    // Block and version fit, but the block holds attachment A1 and the source names A2: another
    // picture than the one that was cited.
    QTest::newRow("an image of another attachment")
        << R"({"block_id":"I","block_version":1,"asset_id":"A2","kind":"image"})" << false << "same" << false
        << "The saved source is no longer available in this note." << QStringList{};
    QTest::newRow("a block whose reload fails") << R"({"block_id":"B","block_version":2})" << false << "fail"
                                                << false << "Could not open this source. Try again." << QStringList{};
  }
  // The note's mind map hands a topic's source to the note: "Play this
  // segment" plays its stretch, "Show transcript" opens the passage.
  void mapSourcesOpenInTheNote() {
    auto view = sourceView({1280, 720});
    // Answered after the note has opened, so the map is asked to refresh below before its topic
    // can be used.
    api_->answer("mind_map", "get", json(R"({"nodes":[{"id":"k","text":"Plan","parent_id":null,
      "source":{"segment_ids":["s2"]}}],"edges":[],"layout":{"placements":[{"id":"k","x":40,"y":40,"depth":0}],
      "branches":[],"mode":"horizontal_scroll"},"unreadable":0})"));
    api_->answer("mind_map", "sources", json(R"({"items":[{"available":true,"playable":true,"source":
      {"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s2","start_ms":75000,"end_ms":80000}}]})"));
    auto* map = qobject_cast<zelvan::ui::MindMapView*>(view->keyedWidget("mind-map-N"));
    QVERIFY(map);
    QVERIFY(!map->canImportSummary());
    zelvan::testing::wait(map->refresh());
    // Started without waiting: the topic's dialog stays open while the test presses its buttons,
    // and a wait could last until it closes.
    zelvan::ui::runDetached(map->showSources("k"));
    settle();
    auto* dialog = map->findChild<QDialog*>("map-topic-dialog");
    QVERIFY(dialog);
    named(dialog, "Play this segment")->click();
    settle();
    QCOMPARE(played_, QStringList{"R1@75000-80000"});
    named(dialog, "Show transcript")->click();
    settle();
    QVERIFY(view->state().selectedSource());
    // The same single entry as before: "Show transcript" selects the passage and plays nothing
    // more.
    QCOMPARE(played_, QStringList{"R1@75000-80000"});
  }

  // A passage tapped among a topic's related passages closes the topic
  // dialog, then opens over the note: the "Source" dialog alone, no dialog
  // under it. The panel is a part of the topic dialog, no dialog itself.
  void aRelatedPassageOfATopicOpensInPlaceOfTheTopicDialog() {
    // Declared before the view, which holds a pointer to it through the inputs.
    desktop_testing::ScriptedSearch search;
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    auto view = detailView({1280, 720}, nullptr, [&search](DocumentsWorkspaceInputs& in) { in.search = &search; },
                           stillShell(), kSourceBlocks, kRecordingR1);
    api_->answer("mind_map", "get", json(R"({"nodes":[{"id":"k","text":"Quoted","parent_id":null}],"edges":[],
      "layout":{"placements":[{"id":"k","x":40,"y":40,"depth":0}],"branches":[],"mode":"horizontal_scroll"},
      "unreadable":0})"));
    auto* map = qobject_cast<zelvan::ui::MindMapView*>(view->keyedWidget("mind-map-N"));
    QVERIFY(map);
    zelvan::testing::wait(map->refresh());
    zelvan::ui::runDetached(map->showSources("k"));
    settle();
    // The dialog may be deleted when it closes, so it is held by a QPointer, and the check
    // afterwards takes a deleted one as closed.
    const QPointer<QDialog> topic = map->findChild<QDialog*>("map-topic-dialog");
    QVERIFY(topic && topic->isVisible());
    // Opening a topic asks for its related passages once; the reply is completed by hand below,
    // with a hit on text block B.
    QCOMPARE(search.queries.size(), std::size_t{1});
    search.queries[0].reply.complete(json(
        R"({"hits":[{"document_id":"N","kind":"text","source_id":"B","snippet":"Quoted text"}],"next_offset":null,"reset":false})"));
    settle();
    auto* field = topic->findChild<QLineEdit*>();
    QVERIFY(field);
    // Walks from the search field up to the topic dialog. A part that called itself a dialog in
    // between would be announced by a screen reader as a dialog inside a dialog.
    for (QWidget* above = field->parentWidget(); above != topic; above = above->parentWidget()) {
      QVERIFY2(QAccessible::queryAccessibleInterface(above)->role() != QAccessible::Dialog,
               above->metaObject()->className());
    }
    named(topic, "Quoted text, Text")->click();
    settle();
    QVERIFY(!topic || !topic->isVisible());
    QStringList shown;
    for (QDialog* dialog : view->findChildren<QDialog*>()) {
      if (dialog->isVisible()) shown << dialog->windowTitle();
    }
    QCOMPARE(shown, QStringList{"Source"});
    // Ends what the scripted search still has open before the view and the search go.
    search.closeAll();
  }

  // Each opening either shows and plays its passage or ends with its
  // notice, leaving the note open.
  void openingSources() {
    QFETCH(QString, source);
    QFETCH(bool, segmentOnly);
    QFETCH(QString, reload);
    QFETCH(bool, recording);
    QFETCH(QString, notice);
    QFETCH(QStringList, played);
    auto view = sourceView({1280, 720}, recording);
    // A standing refusal, unlike fail(), which answers one held request: the reload has not been
    // sent yet at this point.
    if (reload == "fail") api_->refuse("documents", "get", StorageFailure("busy", "The notebook is busy."));
    if (reload == "other") api_->answer("documents", "get", noteRecord("M", "Other"));
    if (reload == "with R2") {
      const std::string r2 =
          R"("R2":{"title":"Later","version":1,"capture":{"recording_id":"R2","state":"ready"},"transcripts":[)"
          R"({"revision":{"id":"W1","source":"model"},"segments":[{"id":"t1","start_ms":0,"end_ms":900,"text":"Late"}]}]}})";
      // The closing brace of the first map is cut off and R2 is added after a comma; `r2` brings
      // the brace that closes the whole. The result has both recordings.
      api_->answer("documents", "get", noteRecord("N", "Untitled note", kSourceBlocks,
                                                  kRecordingR1.substr(0, kRecordingR1.size() - 1) + "," + r2));
    }
    const Value reference = json(source.toStdString());
    zelvan::testing::wait(view->state().openSource(reference, "N", true, segmentOnly));
    settle();
    QCOMPARE(view->state().notice().value_or(QString()), notice);
    QCOMPARE(played_, played);
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("N"));
    // A reload happens in the rows that name one and in no other. A passage that the open note
    // already has is shown without asking the engine.
    QCOMPARE(api_->names().contains("documents/get"), !reload.isEmpty());
    // The passage shows when there is no notice, and also while recording, where the notice is
    // about the sound. With segmentOnly nothing is selected, since the stretch is played without
    // moving the transcript.
    const bool shown = notice.isEmpty() || recording;
    QCOMPARE(view->state().selectedSource() != nullptr, shown && !segmentOnly);
    if (view->state().selectedSource()) {
      QCOMPARE(*view->state().selectedSource(), reference);
      QVERIFY(view->state().dockedTranscript());
      QVERIFY(transcriptOf(*view)->focusedTurn());
    }
  }

  // A block source opens in the "Source" dialog over the reloaded note.
  void aBlockSourceOpensItsDialog() {
    auto view = sourceView({1280, 720});
    zelvan::testing::wait(view->state().openSource(json(R"({"block_id":"B","block_version":2})"), "N"));
    settle();
    QDialog* dialog = nullptr;
    for (QDialog* candidate : view->findChildren<QDialog*>()) {
      if (candidate->isVisible() && candidate->windowTitle() == "Source") dialog = candidate;
    }
    QVERIFY(dialog);
    QVERIFY(labels(dialog).contains("Quoted text"));
    // The dialog's content has a fixed width in a window as wide as this one.
    QCOMPARE(dialog->findChild<QScrollArea*>()->width(), 600);
    QAbstractButton* close = named(dialog, "Close");
    QVERIFY(close);
    const QPointer<QDialog> closing(dialog);
    close->click();
    settle();
    // Closed means deleted here, not hidden, so no old source dialog is left among the view's
    // children.
    QVERIFY(!closing);
    QVERIFY(played_.isEmpty());
  }

  // A newer opening ends an older one that waits for its reload.
  void aNewerOpeningWins() {
    auto view = sourceView({1280, 720});
    api_->forget("documents", "get");
    // R9 is not in the note, so this opening asks for a reload, which is held, and waits.
    view->state().openSource(json(R"({"recording_id":"R9","segment_id":"s","start_ms":0,"end_ms":5})"), "N");
    zelvan::testing::wait(view->state().openSource(
        json(R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s1","start_ms":0,"end_ms":4000})"),
        "N"));
    // The late record has no recordings at all. Taken by the overtaken opening it would empty the
    // note and give a notice; instead the recordings are still there and the notice stays away.
    api_->release("documents", "get", noteRecord("N", "Untitled note"));
    settle();
    QVERIFY(!view->state().notice());
    QCOMPARE(played_, QStringList{"R1@0"});
    QVERIFY(!view->state().recordings().empty());
  }

  void transcriptHits_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("notice");
    const QString changed = "This passage has changed. Search again to find the current text.";
    QTest::newRow("wide") << QSize(1280, 720) << "s2" << "";
    QTest::newRow("narrow") << QSize(500, 800) << "s2" << "";
    QTest::newRow("wide, passage changed") << QSize(1280, 720) << "gone" << changed;
    QTest::newRow("narrow, passage changed") << QSize(500, 800) << "gone" << changed;
    // A window of 1000 leaves a detail of 699, under 730: the layout is wide but the transcript
    // has to slide in over the pages.
    QTest::newRow("wide but under 730") << QSize(1000, 720) << "gone" << changed;
  }
  // A transcript hit opens its passage in the latest transcript without
  // playing it; a passage that changed since it was found says so. The
  // transcript shows either way: docked, sliding under 730, or the
  // narrow "Transcript" tab.
  void transcriptHits() {
    QFETCH(QSize, size);
    QFETCH(QString, anchor);
    QFETCH(QString, notice);
    auto view = sourceView(size);
    // Both ways of showing the transcript are switched off first, so its being shown afterwards is
    // the work of the hit.
    view->state().setTranscriptFlags(false, false);
    auto hit = std::make_shared<const Value>(json(
        R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":")" + anchor.toStdString() + R"("})"));
    DocumentsWorkspaceInputs in = view->state().inputs();
    in.searchHit = hit;
    view->setInputs(in);
    // The hit's note is read first and the passage followed up after that; the second settle()
    // runs what the first one queued.
    settle();
    settle();
    QCOMPARE(view->state().notice().value_or(QString()), notice);
    QVERIFY(played_.isEmpty());
    QVERIFY(view->state().dockedTranscript());
    QCOMPARE(view->state().slidingTranscript(), size.width() == 1000);
    if (notice.isEmpty()) {
      // The hit names just a recording and a segment. The source built from it has the latest
      // revision, V2, and the times of the segment in it.
      QVERIFY(FakeNotebookApi::same(
          *view->state().selectedSource(),
          R"({"recording_id":"R1","transcript_revision_id":"V2","segment_id":"s2","start_ms":75000,"end_ms":80000})"));
      QCOMPARE(transcriptOf(*view)->focusedTurn()->objectName(), QString("source-highlight-R1-s2"));
    }
    // The keyboard is on the passage, else on the tabs of the note opened.
    QWidget* focus = view->window()->focusWidget();
    QVERIFY(focus && focus->isVisible());
    if (notice.isEmpty()) {
      // The focus is on the play button of the passage's turn, so a press of Space would play what
      // was found.
      QCOMPARE(focus, transcriptOf(*view)->focusedTurn()->findChild<QToolButton*>("playTurn"));
      // A change in the notebook that changes nothing the turns show keeps
      // them, the keyboard on the same passage.
      DocumentsWorkspaceInputs changed = view->state().inputs();
      changed.changeCounter += 1;
      view->setInputs(changed);
      settle();
      settle();
      QCOMPARE(view->window()->focusWidget(), focus);
      // One that names the passage's speaker draws the turns again: the
      // passage keeps the keyboard.
      api_->answer("speakers", "list", json(R"({"transcript_speakers":{"s2":["Ana"]}})"));
      changed.changeCounter += 1;
      view->setInputs(changed);
      settle();
      settle();
      QWidget* kept = view->window()->focusWidget();
      QVERIFY(kept && kept != focus);
      QCOMPARE(kept, transcriptOf(*view)->focusedTurn()->findChild<QToolButton*>("playTurn"));
    } else {
      QCOMPARE(focus->objectName(), QString("noteTabs"));
    }
    if (size.width() < 900) {
      // In the narrow layout the transcript is a tab of its own, the second, and the hit has to
      // change to it.
      QCOMPARE(tabsOf(view.get())->currentIndex(), 1);
      QVERIFY(transcriptOf(*view)->isVisibleTo(view.get()));
    }
  }

  // A source passage hit opens its source without playing it.
  void aSourcePassageHit() {
    auto view = sourceView({1280, 720});
    auto hit = std::make_shared<const Value>(json(
        R"({"document_id":"N","kind":"source_passage","source":{"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":4000}})"));
    DocumentsWorkspaceInputs in = view->state().inputs();
    in.searchHit = hit;
    view->setInputs(in);
    settle();
    settle();
    QVERIFY(view->state().selectedSource());
    QCOMPARE(transcriptOf(*view)->sourceStatus(), QString("Saved source version"));
    QVERIFY(played_.isEmpty());
    QCOMPARE(view->window()->focusWidget(), transcriptOf(*view)->focusedTurn()->findChild<QToolButton*>("playTurn"));
  }

  void aNoteHitGivesTheNoteTheKeyboard_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide") << QSize(1280, 720);
    QTest::newRow("narrow") << QSize(500, 800);
  }
  // A hit without a passage gives the keyboard to the tabs of the note it
  // opened, not to nothing.
  void aNoteHitGivesTheNoteTheKeyboard() {
    QFETCH(QSize, size);
    auto view = sourceView(size);
    DocumentsWorkspaceInputs in = view->state().inputs();
    // The hit names the note and no passage in it, so there is nothing further to open after the
    // note itself.
    in.searchHit = std::make_shared<const Value>(json(R"({"document_id":"N","kind":"note"})"));
    view->setInputs(in);
    settle();
    settle();
    QWidget* focus = view->window()->focusWidget();
    QVERIFY(focus);
    QCOMPARE(focus->objectName(), QString("noteTabs"));
    QVERIFY(focus->isVisible());
  }

  void aReplacedHit_data() {
    QTest::addColumn<bool>("olderFirst");
    QTest::newRow("the older note load answers first") << true;
    QTest::newRow("the older note load answers last") << false;
  }
  // A hit replaced before its note has loaded is not followed up.
  void aReplacedHit() {
    QFETCH(bool, olderFirst);
    answerLists();
    api_->answer("output", "get", json(R"({"automatic":true})"));
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    DocumentsWorkspaceInputs in = inputs();
    // The two hits differ in the segment, s1 and then s2, while the note and the recording are the
    // same. The segment selected at the end tells which of them was followed.
    in.searchHit = std::make_shared<const Value>(
        json(R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s1"})"));
    auto view = shown({1280, 720}, in);
    in.searchHit = std::make_shared<const Value>(
        json(R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s2"})"));
    view->setInputs(in);
    // The first read is the older of the two requests that are held, and the lookup by name gives
    // the one of the replacing hit. Both are answered with the same record, so just the order
    // differs between the rows.
    const std::size_t older = api_->held().front();
    const std::size_t newer = api_->heldIndex("documents", "get");
    const Value record = noteRecord("N", "Untitled note", "[]", kRecordingR1);
    api_->release(olderFirst ? older : newer, record);
    settle();
    api_->release(olderFirst ? newer : older, record);
    settle();
    settle();
    QVERIFY(view->state().selectedSource());
    QCOMPARE(*view->state().selectedSource()->find("segment_id"), Value("s2"));
    // One opening of a source in total. A count of 2 would mean that the replaced hit was followed
    // too, and then overtaken.
    QCOMPARE(view->state().sourceCounter(), 1);
  }
};

// Gives the program its main function for this test class. The class is declared in a source file,
// so its generated meta-object code is included below it.
ZELVAN_QT_TEST_MAIN(DocumentsWorkspaceTest)
#include "documents_workspace_test.moc"
