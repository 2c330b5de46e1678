// The home screen over a controller with stand-in services and scripted
// recording sessions, on the real engine: navigation and the recording
// overlay, the focused view, the chrome's lines, the message and working
// rows, the lifecycle, memory warnings, the capture surface's commands, the
// fleet pairing prompt, and a note's controls and the focus across the
// home's redraws and dialogs.
#include "home/home_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "accessible_names.h"
#include "account/account_controls.h"
#include "app/controller.h"
#include "app/memory_warnings.h"
#include "app/stand_in_services.h"
#include "channel/src/registry.h"
#include "engine/waits.h"
#include "fake_device_sync.h"
#include "home/destination_pages.h"
#include "home/home_texts.h"
#include "json/parse.h"
#include "notes/documents_workspace.h"
#include "notes/workspace_chrome.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "scripted_recording_session.h"
#include "search/search_screen.h"
#include "session_helpers.h"
#include "settings/settings_screen.h"
#include "settings_fixture.h"
#include "sharing/shared_library_screen.h"
#include "speech/audio_tools.h"
#include "speech/speaker_tools.h"
#include "task_wait.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "testing/scripted_engine.h"
#include "text/base64.h"
#include "translation/translation_widgets.h"
#include "translation/translations.h"
#include "widget_lookup.h"
#include "widgets/input_policy.h"
#include "widgets/page_stack.h"
#include "widgets/theme.h"
#include "widgets/workspace_message.h"

using core::json::Value;
using desktop_testing::named;
using desktop_testing::ScriptedSession;
using zelvan::testing::wait;
using zelvan::ui::HomePages;
using zelvan::ui::HomePlatform;
using zelvan::ui::HomeTexts;
using zelvan::ui::LifecycleState;
using zelvan::ui::Note;
using zelvan::ui::NotebookController;
using zelvan::ui::NotebookHome;

Q_DECLARE_METATYPE(zelvan::ui::LifecycleState)

namespace home_fixture {

constexpr QSize kDesktop(1100, 760);
constexpr QSize kNarrow(700, 560);

class TestLifecycle final : public zelvan::ui::LifecycleSource {};
class TestMemoryWarnings final : public zelvan::ui::MemoryWarnings {
 public:
  void fire() { emit warning(); }
};

using desktop_testing::settle;

template <class Done>
bool spinUntil(Done done) {
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QCoro::Task<> awaitFuture(QFuture<void> future) { co_await future; }

// A page that counts how often the layout around it asks for its sizes.
class MeasuredPage final : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return ++asked, QSize(400, 900); }
  QSize minimumSizeHint() const override { return ++asked, QSize(300, 700); }
  bool hasHeightForWidth() const override { return ++asked, true; }
  int heightForWidth(int) const override { return ++asked, 1200; }
  mutable int asked = 0;
};

// A controller over the real engine with scripted sessions and stand-ins
// whose calls are recorded, and the home over it in a themed window.
struct Rig {
  // `translate`: the program's own translations service in place of its stand-in.
  // `settled`: false leaves the turn after the home's construction to the test.
  explicit Rig(QSize size = kDesktop, HomePages pages = {}, bool translate = false, bool settled = true) {
    logPath = logFolder.filePath("engine.log");
    qputenv("ZELVAN_NOTEBOOK_LOG", QFile::encodeName(logPath));
    bindings = std::make_unique<zelvan::ui::NativeBindings>(zelvan::ui::NativeLibraries{
        QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    backend = wait(zelvan::ui::NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), *bindings));
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    platform.record = record;
    platform.deviceLanguage = QStringLiteral("en-US");
    platform.translateScopes = translate;
    // The provider client is scripted, so that its cancel is recorded.
    platform.providerModels = [](zelvan::ui::ServiceRecordPtr calls) {
      return std::make_unique<zelvan::ui::StandInProviderModels>(std::move(calls));
    };
    controller = std::make_unique<NotebookController>(backend, root.path(), QStringLiteral("scope."),
                                                      root.filePath("models"), platform);
    wait(controller->initialize());
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    HomePlatform home;
    home.surface = &surface;
    home.surfaceIncoming = &incoming;
    home.lifecycle = &lifecycle;
    home.memoryWarnings = &memory;
    screen = new NotebookHome(*controller, nullptr, home, std::move(pages), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(screen);
    window.show();
    if (settled) settle();
  }
  ~Rig() {
    for (QDialog* dialog : window.findChildren<QDialog*>()) dialog->reject();
    delete screen;
    wait(awaitFuture(controller->shutdown()));
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }

  template <class T>
  T& standIn(T& (NotebookController::*service)() const) {
    return dynamic_cast<T&>(((*controller).*service)());
  }
  auto& devices() { return dynamic_cast<zelvan::ui::StandInDeviceSync&>(controller->devices()); }
  auto& fleet() { return dynamic_cast<zelvan::ui::StandInFleetPairing&>(controller->fleetPairing()); }
  auto& models() { return dynamic_cast<zelvan::ui::StandInLocalModels&>(controller->models()); }
  auto& separation() { return dynamic_cast<zelvan::ui::StandInSpeakerWork&>(controller->separation()); }
  auto& speakers() { return dynamic_cast<zelvan::ui::StandInSpeakerWork&>(controller->rudozazirer()); }
  auto& translations() { return dynamic_cast<zelvan::ui::StandInTranslations&>(controller->translations()); }

  // Starts a recording on the scripted microphone session.
  void startRecording() {
    zelvan::ui::runDetached(controller->startRecording());
    QVERIFY(spinUntil([this] { return controller->capture().active() && !controller->capture().starting(); }));
  }
  void stopRecording() {
    wait(controller->stopRecording());
    QVERIFY(spinUntil([this] { return !controller->capture().active(); }));
  }
  bool recorded(const QString& call) const {
    return std::find(record->calls.begin(), record->calls.end(), call) != record->calls.end();
  }
  // A finished recording made in the engine, as the controller lists it.
  Note makeRecording(const QString& title) {
    Value command = Value::object();
    command.set("op", "create");
    command.set("title", title.toStdString());
    command.set("now_ms", clock.wallMs());
    const QString id = Note(wait(backend->call(std::move(command)))).id();
    // One chunk of silence, so that the recording has audio to play.
    const std::int64_t rate = *backend->openConfig().find("sample_rate_hz")->to_i64();
    const std::int64_t bytes = rate * 2 * *backend->openConfig().find("chunk_duration_ms")->to_i64() / 1000;
    const std::vector<std::uint8_t> silence(static_cast<std::size_t>(bytes), 0);
    Value append = Value::object();
    append.set("op", "append");
    append.set("id", id.toStdString());
    append.set("sequence", 0);
    append.set("start_ns", 0);
    append.set("pcm_base64", core::text::encode_base64(std::span(silence.data(), silence.size())));
    wait(backend->captureBackend().call(std::move(append)));
    Value finish = Value::object();
    finish.set("op", "finish");
    finish.set("id", id.toStdString());
    wait(backend->captureBackend().call(std::move(finish)));
    wait(controller->refresh());
    for (const Note& note : controller->notes()) {
      if (note.id() == id) return note;
    }
    qFatal("the recording is not listed");
  }
  // {"op": "translation", "command": command} on the engine; its data.
  Value translation(Value command) {
    Value request = Value::object();
    request.set("op", "translation");
    request.set("command", std::move(command));
    return wait(backend->call(std::move(request)));
  }
  // The note of a recording, with every unit of its text translated into
  // `language` by the engine as "<language>: <unit>"; the note's id.
  QString translatedNote(const Note& recording, const std::string& language) {
    Value find = Value::object();
    find.set("op", "documents");
    find.set("command", desktop_testing::json(R"({"op": "for_recording"})"));
    find.find("command")->set("recording_id", recording.id().toStdString());
    const std::string id = wait(backend->call(std::move(find))).find("document")->find("id")->as_string();
    Value prepare = desktop_testing::json(R"({"action": "prepare", "scope": "document", "context_tokens": 8192,
                                              "chunk_bytes": 4096})");
    prepare.set("scope_id", id);
    prepare.set("target_language", language);
    const Value job = translation(std::move(prepare));
    const Value& chunk = job.find("prepared")->find("chunks")->as_array().at(0);
    const Value units = *core::json::parse(chunk.find("segments")->as_array().at(0).find("text")->as_string());
    Value texts = Value::array();
    for (const Value& unit : units.find("items")->as_array()) texts.push(language + ": " + unit.as_string());
    Value answer = Value::object();
    answer.set("items", std::move(texts));
    Value checkpoint = desktop_testing::json(R"({"action": "checkpoint", "index": 0, "model_id": "llm"})");
    checkpoint.set("job_id", *job.find("id"));
    checkpoint.set("revision", *job.find("revision"));
    checkpoint.set("raw", desktop_testing::text(answer).toStdString());
    checkpoint.set("now_ms", clock.wallMs());
    translation(std::move(checkpoint));
    return QString::fromStdString(id);
  }

  QTemporaryDir root;
  QTemporaryDir logFolder;
  QString logPath;
  std::unique_ptr<zelvan::ui::NativeBindings> bindings;
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  channel::FakeClock clock;
  channel::LocalRegistry surface{clock};
  channel::LocalRegistry incoming{clock};
  zelvan::testing::ScriptedPlayback playback;
  ScriptedSession microphone;
  ScriptedSession desktop;
  zelvan::ui::ServiceRecordPtr record = std::make_shared<zelvan::ui::ServiceRecord>();
  TestLifecycle lifecycle;
  TestMemoryWarnings memory;
  std::unique_ptr<NotebookController> controller;
  QWidget window;
  NotebookHome* screen = nullptr;
};

// The note of a recording, opened from the library as its row opens it;
// its id.
QString openedNote(Rig& rig, const Note& recording) {
  const Value document = wait(zelvan::ui::Documents(*rig.backend, rig.clock).forRecording(recording.id()));
  const QString id = QString::fromStdString(document.find("document")->find("id")->as_string());
  wait(rig.screen->documentsWorkspace()->state().select(id));
  settle();
  return id;
}

// Rows of both brightnesses, for a test that reads `dark`.
void bothBrightnesses() {
  QTest::addColumn<bool>("dark");
  QTest::newRow("light") << false;
  QTest::newRow("dark") << true;
}
void applyBrightness(Rig& rig, bool dark) {
  zelvan::ui::applyTheme(&rig.window, zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark
                                                                     : zelvan::ui::Brightness::light,
                                                                false));
  settle();
}

// The focused control's accessible name, or why there is none in the
// window.
QString focusedName(QWidget& window) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused) return QStringLiteral("(nothing focused)");
  if (focused->window() != &window) return QStringLiteral("(a control of another window)");
  return desktop_testing::accessibleName(focused);
}

// What a user sees of the home: the page, the slots and the message.
QString visibleState(NotebookHome& home) {
  return QStringLiteral("page %1 view %2 overlay %3 working %4 message %5 notice %6")
      .arg(home.visiblePage())
      .arg(home.recordingViewOpen())
      .arg(home.overlaySlot()->isVisible())
      .arg(home.workingRow()->isVisible())
      .arg(home.message() != nullptr)
      .arg(home.processingNoticeSlot()->isVisible());
}

// A translations service that holds Spanish as its target, automatic and
// ready, with nothing saved.
class SpanishTranslations final : public zelvan::ui::DocumentTranslations {
 public:
  bool ready() const override { return true; }
  bool automatic() const override { return true; }
  QString target() const override { return QStringLiteral("es"); }
  std::optional<QString> failure(const QString&) const override { return std::nullopt; }
  std::optional<QString> keyInWork() const override { return std::nullopt; }
  int changeCount() const override { return 0; }
  QCoro::Task<Value> view(QString, QString) override { co_return Value::object(); }
  void request(QString, QString) override {}
  QCoro::Task<> retry(QString, QString) override { co_return; }
  QCoro::Task<> correct(QString, Value, QString) override { co_return; }
};

// A sharing connection and an engine of the test's for the home's "Shared
// with me": the account "A1" holds an accepted share of the note "doc-1"
// by owner@example.com, which the engine lists and opens.
struct SharedWithMe {
  desktop_testing::FakeDeviceSync devices{"A1"};
  std::shared_ptr<zelvan::testing::ScriptedEngine> engine = std::make_shared<zelvan::testing::ScriptedEngine>();

  SharedWithMe() {
    devices.reply("list", desktop_testing::shareList({desktop_testing::json(
                              R"({"id": "share-1", "state": "accepted", "owner_account": "B9",
                                  "owner_email": "owner@example.com", "resource_kind": "note",
                                  "resource_id": "doc-1"})")}));
    Value list = Value::object();
    list.set("documents", Value::array());
    list.find("documents")->push(note());
    engine->answers["sharing/list"] = {std::move(list), {}, {}};
    engine->answers["sharing/get"] = {note(), {}, {}};
  }

  static Value note() {
    return desktop_testing::json(R"({"share_id": "share-1", "owner_account": "B9", "document": {
      "id": "doc-1", "title": "Weekly sync", "blocks": [{"text": "Budget agreed"}],
      "translations": [{"id": "t1", "source": "Budget agreed", "text": "Presupuesto aprobado",
                        "target_language": "es"}]}})");
  }

  // The home's pages over this connection.
  HomePages pages() {
    HomePages made;
    zelvan::ui::addDestinationPages(made, {&devices, engine});
    return made;
  }

  // The library page's "Shared with me", pressed as a person does; the
  // screen it opens, once it lists the note.
  static zelvan::ui::SharedLibraryScreen* open(Rig& rig) {
    rig.screen->navigate(zelvan::ui::kLibrarySection);
    settle();
    QAbstractButton* button = named(rig.screen, QStringLiteral("Shared with me"));
    if (button == nullptr) return nullptr;
    button->click();
    zelvan::ui::SharedLibraryScreen* library = nullptr;
    spinUntil([&] {
      library = rig.screen->window()->findChild<zelvan::ui::SharedLibraryScreen*>();
      return library != nullptr && library->isVisible() && named(library, QStringLiteral("Weekly sync")) != nullptr;
    });
    return library;
  }
};

// A home over the real engine with the vault access, showing its settings.
struct SettingsHome {
  desktop_testing::EngineNotebook notebook;
  QWidget window;
  NotebookHome* home = nullptr;
  zelvan::ui::SettingsScreen* settings = nullptr;

  SettingsHome() {
    wait(notebook.controller->initialize());
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(kDesktop);
    home = new NotebookHome(*notebook.controller, &notebook.vault, {}, {}, &window);
    (new QVBoxLayout(&window))->addWidget(home);
    window.show();
    settle();
    wait(home->surfaceCommand("settings"));
    QWidget* page = home->pages()->currentWidget();
    settings = qobject_cast<zelvan::ui::SettingsScreen*>(page);
    if (!settings) settings = page->findChild<zelvan::ui::SettingsScreen*>();
  }
  ~SettingsHome() { delete home; }
};

}  // namespace home_fixture

using namespace home_fixture;

class HomeScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void recordOpensTheOverlayOnTheDesktopAndThePageWhenNarrow_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("overlay");
    QTest::newRow("desktop") << kDesktop << 0 << true;
    QTest::newRow("narrow") << kNarrow << 1 << false;
  }
  void recordOpensTheOverlayOnTheDesktopAndThePageWhenNarrow() {
    QFETCH(QSize, size);
    QFETCH(int, page);
    QFETCH(bool, overlay);
    Rig rig(size);
    QCOMPARE(rig.screen->desktop(), overlay);
    rig.screen->navigate(zelvan::ui::kTasksSection);
    rig.screen->navigate(zelvan::ui::kLibrarySection);
    rig.screen->navigate(zelvan::ui::kRecordSection);
    QCOMPARE(rig.screen->visiblePage(), page);
    QCOMPARE(rig.screen->pages()->currentIndex(), page);
    QCOMPARE(rig.screen->capturePanelOpen(), overlay);
    QCOMPARE(rig.screen->overlaySlot()->isVisible(), overlay);
    // On the desktop the library stays selected under the overlay.
    QCOMPARE(rig.screen->selectedDestination(), overlay ? 0 : 1);
    QVERIFY(rig.microphone.log.empty());
  }

  void aCaptureOpensTheOverlayExpandedAndItStaysOpenWhenItEnds() {
    Rig rig;
    QVERIFY(!rig.screen->capturePanelOpen());
    // The shortcut's path: the overlay opens, the recording starts.
    rig.screen->shortcutPressed();
    QVERIFY(spinUntil([&] { return rig.controller->capture().active(); }));
    QVERIFY(rig.screen->capturePanelOpen());
    QVERIFY(!rig.screen->capturePanelCollapsed());
    QCOMPARE(rig.screen->lastCaptureId(), std::optional<QString>("rec-1"));
    rig.screen->setCapturePanelCollapsed(true);
    rig.stopRecording();
    QVERIFY(rig.screen->capturePanelOpen());
    QVERIFY(!rig.screen->capturePanelCollapsed());
    QVERIFY(rig.screen->overlaySlot()->isVisible());

    // A capture started elsewhere opens a closed overlay too.
    rig.screen->closeCapturePanel();
    QVERIFY(!rig.screen->overlaySlot()->isVisible());
    rig.startRecording();
    QVERIFY(rig.screen->capturePanelOpen());
    QVERIFY(rig.screen->overlaySlot()->isVisible());
    rig.stopRecording();
  }

  void theFocusedViewAndARecordingsNote() {
    Rig rig;
    const Note recording = rig.makeRecording(QStringLiteral("Standup"));
    const auto& open = rig.screen->documentsWorkspace()->state().inputs().toolsAction;
    open(recording);
    QVERIFY(rig.screen->recordingViewOpen());
    QVERIFY(rig.screen->backToNoteButton()->isVisible());

    // Without a selected recording "Back to note" only leaves the view.
    rig.controller->select(std::nullopt);
    const int revision = rig.screen->workspaceRevision();
    rig.screen->backToNoteButton()->click();
    QVERIFY(!rig.screen->recordingViewOpen());
    QCOMPARE(rig.screen->workspaceRevision(), revision);
    QCOMPARE(rig.screen->openDocumentId(), std::nullopt);

    // With one it opens the recording's note document.
    open(recording);
    rig.screen->closeCapturePanel();
    rig.screen->navigate(zelvan::ui::kRecordSection);
    rig.screen->backToNoteButton()->click();
    QVERIFY(spinUntil([&] { return rig.screen->openDocumentId().has_value(); }));
    const Value document = wait(zelvan::ui::Documents(*rig.backend, rig.clock).forRecording(recording.id()));
    QCOMPARE(*rig.screen->openDocumentId(), QString::fromStdString(document.find("document")->find("id")->as_string()));
    QCOMPARE(rig.screen->workspaceRevision(), revision + 1);
    QVERIFY(!rig.screen->recordingViewOpen());
    QVERIFY(!rig.screen->capturePanelOpen());
    QCOMPARE(rig.screen->selectedDestination(), 0);
    QCOMPARE(rig.controller->selected()->id(), recording.id());
  }

  // The back gesture from a note the workspace opened and reported: the
  // home's next rebuild leaves the library shown, and the home's later
  // wish for that note opens it again.
  void theBackGestureLeavesTheLibraryShown() {
    Rig rig(QSize(900, 599));
    const QString id = wait(zelvan::ui::Documents(*rig.backend, rig.clock).create(std::nullopt));
    zelvan::ui::DocumentsWorkspace* workspace = rig.screen->documentsWorkspace();
    wait(workspace->state().openFromNotebook(id));
    settle();
    QCOMPARE(workspace->state().openNoteId(), std::optional<QString>(id));
    QCOMPARE(rig.screen->openDocumentId(), std::optional<QString>(id));
    workspace->setFocus();
    QTest::keyClick(workspace, Qt::Key_Escape);
    QVERIFY(!workspace->state().openNoteId());
    // The home rebuilds late, after the back.
    rig.screen->navigate(zelvan::ui::kLibrarySection);
    settle();
    QVERIFY(!workspace->state().openNoteId());
    QVERIFY(!rig.screen->openDocumentId());
    rig.screen->openDocument(id);
    QVERIFY(spinUntil([&] { return workspace->state().openNoteId() == id; }));
  }

  void openingPlacesInsideTheDocumentsWorkspace() {
    Rig rig;
    rig.screen->navigate(zelvan::ui::kTasksSection);
    const Value source = *core::json::parse(R"({"document_id":"doc-1","segment_id":"s-4"})");
    rig.screen->openSourcePassage(source);
    QCOMPARE(rig.screen->selectedDestination(), 0);
    QCOMPARE(rig.screen->openDocumentId(), std::optional<QString>("doc-1"));
    const auto target = rig.screen->workspaceTarget();
    QVERIFY(target);
    QCOMPARE(*target->find("kind"), Value("source_passage"));
    QCOMPARE(*target->find("document_id"), Value("doc-1"));
    QCOMPARE(*target->find("source"), source);
    const auto& inputs = rig.screen->documentsWorkspace()->state().inputs();
    QCOMPARE(inputs.noteId, std::optional<QString>("doc-1"));
    QCOMPARE(inputs.searchHit, target);

    // The workspace reports what it shows: the target stays for its own
    // document and goes for another one.
    inputs.selectionReport("doc-1");
    QCOMPARE(rig.screen->workspaceTarget(), target);
    inputs.selectionReport("doc-2");
    QVERIFY(!rig.screen->workspaceTarget());
    QCOMPARE(rig.screen->openDocumentId(), std::optional<QString>("doc-2"));

    // A search hit is the target as the search screen gives it.
    rig.screen->navigate(zelvan::ui::kSearchSection);
    const Value hit = *core::json::parse(R"({"document_id":"doc-3","kind":"transcript","segment_id":"s-1"})");
    rig.screen->openSearchHit(hit);
    QCOMPARE(*rig.screen->workspaceTarget(), hit);
    QCOMPARE(rig.screen->openDocumentId(), std::optional<QString>("doc-3"));
    QCOMPARE(rig.screen->visiblePage(), 0);

    // "New note" and a plain document leave the target behind.
    rig.screen->navigate(zelvan::ui::kSettingsSection);
    rig.screen->newNote();
    QCOMPARE(rig.screen->selectedDestination(), 0);
    QCOMPARE(rig.screen->documentsWorkspace()->state().inputs().newNoteRequest, 1);
    rig.screen->openDocument("doc-4");
    QVERIFY(!rig.screen->workspaceTarget());
    QCOMPARE(rig.screen->documentsWorkspace()->state().inputs().noteId, std::optional<QString>("doc-4"));
  }

  // A destination chosen while a recording's note opens (after an import,
  // say) is the newer choice: the note does not take the window back when
  // its document comes.
  void aDestinationChosenWhileTheNoteOpensStays() {
    Rig rig;
    const Note recording = rig.makeRecording(QStringLiteral("Standup"));
    QCoro::Task<> opening = rig.screen->openRecordingNote(recording);
    rig.screen->navigate(zelvan::ui::kSearchSection);
    wait(std::move(opening));
    settle();
    QCOMPARE(rig.screen->selectedDestination(), zelvan::ui::kSearchSection);
    QCOMPARE(rig.screen->openDocumentId(), std::nullopt);
    // Opened again, with no other choice meanwhile, it opens.
    wait(rig.screen->openRecordingNote(recording));
    settle();
    QCOMPARE(rig.screen->selectedDestination(), zelvan::ui::kLibrarySection);
    QVERIFY(rig.screen->openDocumentId().has_value());
  }

  void aRecordingsNoteDoesNotOpenWhileTheControllerIsBusy() {
    Rig rig;
    const Note recording = rig.makeRecording(QStringLiteral("Standup"));
    rig.startRecording();
    QVERIFY(rig.controller->busy());
    wait(rig.screen->openRecordingNote(recording));
    settle();
    QCOMPARE(rig.screen->openDocumentId(), std::nullopt);
    QCOMPARE(rig.screen->workspaceRevision(), 0);
    QVERIFY(rig.screen->capturePanelOpen());
    rig.stopRecording();
  }

  void theChromesAccountAndSyncLines_data() {
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("syncOn");
    QTest::addColumn<bool>("keepOnDevice");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("sync");
    QTest::newRow("no account") << false << false << true << false << HomeTexts::localNotebook
                                << HomeTexts::syncUnavailable;
    QTest::newRow("no account, kept on device")
        << false << false << true << true << HomeTexts::localNotebook << HomeTexts::keepOnDevice;
    QTest::newRow("active, syncing") << true << true << true << false << HomeTexts::accountActive
                                     << HomeTexts::directSync;
    QTest::newRow("active, sync off") << true << true << false << false << HomeTexts::accountActive
                                      << HomeTexts::syncPaused;
    QTest::newRow("active, kept on device")
        << true << true << true << true << HomeTexts::accountActive << HomeTexts::keepOnDevice;
    QTest::newRow("signed in, offline") << true << false << true << false << HomeTexts::accountUnavailable
                                        << HomeTexts::syncUnavailable;
  }
  void theChromesAccountAndSyncLines() {
    QFETCH(bool, signedIn);
    QFETCH(bool, active);
    QFETCH(bool, syncOn);
    QFETCH(bool, keepOnDevice);
    QFETCH(QString, account);
    QFETCH(QString, sync);
    Rig rig;
    auto& devices = rig.devices();
    devices.isSignedIn = signedIn;
    devices.isActive = active;
    devices.syncOn = syncOn;
    devices.keepsOnDevice = keepOnDevice;
    devices.announce();
    const QStringList shown = [&] {
      QStringList texts;
      for (QLabel* label : rig.screen->chrome()->findChildren<QLabel*>()) texts << label->text();
      return texts;
    }();
    QVERIFY2(shown.contains(account), qPrintable(shown.join('|')));
    QVERIFY2(shown.contains(sync), qPrintable(shown.join('|')));
    // Exports leave the notebook only while nothing is kept on the device.
    QCOMPARE(rig.screen->documentsWorkspace()->state().inputs().exportAllowed, !keepOnDevice);
  }

  void theMessageAndTheWorkingRow() {
    Rig rig;
    // A failed operation's message, until "Dismiss".
    wait(rig.controller->perform(
        []() -> QCoro::Task<> { throw zelvan::ui::StorageFailure("io", "The disk is full. Nothing was saved."); }));
    QVERIFY(rig.screen->message());
    QCOMPARE(rig.screen->message()->shownText(), QStringLiteral("The disk is full. Nothing was saved."));
    rig.screen->message()->dismissButton()->click();
    settle();
    QVERIFY(!rig.screen->message());
    QVERIFY(!rig.controller->message());

    // An operation runs: the working row, without "Cancel".
    zelvan::ui::Latch gate;
    zelvan::ui::runDetached(rig.controller->perform([gate]() -> QCoro::Task<> {
      const zelvan::ui::Latch open = gate;
      co_await open;
    }));
    QVERIFY(spinUntil([&] { return rig.controller->working(); }));
    QVERIFY(rig.screen->workingRow()->isVisible());
    QCOMPARE(rig.screen->workingText()->text(), HomeTexts::working);
    QVERIFY(!rig.screen->cancelButton()->isVisible());
    rig.controller->reportProgress(QStringLiteral("Preparing the transcript"));
    settle();
    QCOMPARE(rig.screen->workingText()->text(), QStringLiteral("Preparing the transcript"));
    // A processing job runs meanwhile: "Cancel" stops it.
    rig.models().isRunning = true;
    rig.controller->reportProgress(QStringLiteral("Writing notes"));
    settle();
    QVERIFY(rig.screen->cancelButton()->isVisible());
    rig.record->calls.clear();
    rig.screen->cancelButton()->click();
    settle();
    QVERIFY(rig.recorded("LocalModels.cancel"));
    rig.models().isRunning = false;
    gate.open();
    QVERIFY(spinUntil([&] { return !rig.controller->working() && !rig.screen->workingRow()->isVisible(); }));
  }

  void theProcessingNoticeFollowsALocalNotesJob() {
    Rig rig;
    QVERIFY(!rig.screen->processingNoticeSlot()->isVisible());
    rig.models().runsNotesJob = true;
    rig.controller->reportProgress(QStringLiteral("Writing notes"));
    QVERIFY(rig.screen->processingNoticeSlot()->isVisible());
    // Not while a recording runs.
    rig.startRecording();
    QVERIFY(!rig.screen->processingNoticeSlot()->isVisible());
    rig.stopRecording();
    QVERIFY(rig.screen->processingNoticeSlot()->isVisible());
  }

  void theLifecycleReachesTheServices_data() {
    QTest::addColumn<LifecycleState>("state");
    QTest::addColumn<bool>("available");
    QTest::newRow("hidden") << LifecycleState::hidden << true;
    QTest::newRow("inactive") << LifecycleState::inactive << true;
    QTest::newRow("paused") << LifecycleState::paused << true;
    QTest::newRow("detached") << LifecycleState::detached << false;
  }
  void theLifecycleReachesTheServices() {
    QFETCH(LifecycleState, state);
    QFETCH(bool, available);
    Rig rig;
    rig.models().isRunning = true;  // a notes job runs
    rig.record->calls.clear();
    emit rig.lifecycle.changed(state);
    settle();
    QCOMPARE(rig.screen->lifecycleState(), std::optional<LifecycleState>(state));
    const QString flag = available ? "true" : "false";
    QVERIFY(rig.recorded("DeviceSync.setForeground " + flag));
    QVERIFY(rig.recorded("LiveTranscription.observe"));
    QCOMPARE(rig.recorded("LocalSearch.resume background"), available);
    QCOMPARE(rig.recorded("LocalSearch.pause background"), !available);
    QCOMPARE(rig.recorded("LocalModels.cancel"), !available);
    QCOMPARE(rig.recorded("Translations.interrupt"), !available);
    QCOMPARE(rig.recorded("VoiceSeparation.cancel " + HomeTexts::separationBackground), !available);
    QCOMPARE(rig.recorded("AudioEnhancement.pause background"), !available);
    QCOMPARE(rig.recorded("AudioEnhancement.resume background"), available);

    // Back in the foreground translations wake and enhancement resumes.
    rig.models().isRunning = false;
    rig.record->calls.clear();
    const int wakes = rig.translations().wakes;
    emit rig.lifecycle.changed(LifecycleState::resumed);
    settle();
    QVERIFY(rig.recorded("DeviceSync.setForeground true"));
    QVERIFY(rig.recorded("AudioEnhancement.resume background"));
    QVERIFY(rig.recorded("LocalSearch.resume background"));
    QVERIFY(rig.translations().wakes > wakes);
  }

  void aMemoryWarning() {
    Rig rig;
    const QString before = visibleState(*rig.screen);
    rig.record->calls.clear();
    rig.memory.fire();
    settle();
    QCOMPARE(visibleState(*rig.screen), before);
    QVERIFY(!rig.controller->message());

    // Separation and speaker identification run: both stop with their texts.
    rig.separation().busy = true;
    rig.speakers().busy = true;
    rig.record->calls.clear();
    rig.memory.fire();
    settle();
    QVERIFY(rig.recorded("LiveTranscription.memoryPressure"));
    QVERIFY(rig.recorded("LocalSearch.memoryPressure"));
    QVERIFY(rig.recorded("ProviderModels.cancel"));
    QVERIFY(rig.recorded("AudioEnhancement.cancel"));
    QVERIFY(rig.recorded("LocalModels.memoryPressure"));
    QVERIFY(rig.recorded("VoiceSeparation.cancel " + HomeTexts::separationMemory));
    QVERIFY(rig.recorded("Rudozazirer.cancel " + HomeTexts::speakersMemory));
    rig.separation().busy = false;
    rig.speakers().busy = false;

    // A warning after the home is gone reaches nothing.
    delete rig.screen;
    rig.screen = nullptr;
    rig.record->calls.clear();
    rig.memory.fire();
    settle();
    QVERIFY(!rig.recorded("LocalModels.memoryPressure"));
  }

  void memoryWarningsFromTheResourceReadings() {
    channel::FakeClock clock;
    std::vector<std::optional<bool>> readings{false, true, true, std::nullopt, false, true};
    std::size_t next = 0;
    auto reader = [&]() -> QCoro::Task<Value> {
      const std::optional<bool> low = next < readings.size() ? readings[next] : std::nullopt;
      ++next;
      if (!low) throw zelvan::ui::StorageFailure("resources_unavailable", "No reading.");
      Value reading = Value::object();
      reading.set("low_memory", *low);
      co_return reading;
    };
    zelvan::ui::ResourceMemoryWarnings warnings(reader, clock);
    int fired = 0;
    QObject::connect(&warnings, &zelvan::ui::MemoryWarnings::warning, [&] { ++fired; });
    const std::vector<int> expected{0, 1, 1, 1, 1, 2};
    for (std::size_t step = 0; step < readings.size(); ++step) {
      clock.advance(zelvan::ui::ResourceMemoryWarnings::kInterval - std::chrono::milliseconds(1));
      QCOMPARE(next, step);
      clock.advance(std::chrono::milliseconds(1));
      QCOMPARE(fired, expected[step]);
    }
  }

  void theCaptureSurfacesCommands_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("capturing");
    QTest::addColumn<int>("destination");
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<QString>("sessionStep");
    QTest::newRow("record") << "record" << false << 3 << true << "";
    QTest::newRow("open, idle") << "open" << false << 0 << false << "";
    QTest::newRow("open, capturing") << "open" << true << 3 << true << "";
    QTest::newRow("settings") << "settings" << false << 4 << false << "";
    QTest::newRow("open_last, nothing recorded") << "open_last" << false << 3 << false << "";
    QTest::newRow("pause") << "pause" << true << 3 << true << "pause";
    QTest::newRow("marker") << "marker" << true << 3 << true << "marker";
    QTest::newRow("another word") << "dance" << false << 3 << false << "";
  }
  void theCaptureSurfacesCommands() {
    QFETCH(QString, command);
    QFETCH(bool, capturing);
    QFETCH(int, destination);
    QFETCH(bool, overlay);
    QFETCH(QString, sessionStep);
    Rig rig;
    rig.screen->navigate(zelvan::ui::kSearchSection);
    if (capturing) rig.startRecording();
    if (!capturing) rig.screen->closeCapturePanel();
    rig.microphone.log.clear();
    wait(rig.screen->surfaceCommand(command));
    QCOMPARE(rig.screen->selectedDestination(), destination);
    QCOMPARE(rig.screen->capturePanelOpen(), overlay);
    const std::vector<std::string> steps =
        sessionStep.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{sessionStep.toStdString()};
    QCOMPARE(rig.microphone.log, steps);
    QCOMPARE(rig.controller->capture().active(), capturing);
    if (capturing) rig.stopRecording();
  }

  void theSurfaceStateAndTheLastRecording() {
    Rig rig;
    zelvan::ui::CaptureSurfaceState idle = rig.screen->surfaceState();
    QVERIFY(!idle.active);
    QVERIFY(idle.canRecord);
    QCOMPARE(idle.lastNoteId, std::nullopt);
    QCOMPARE(idle.jobStatus, std::nullopt);
    const Note older = rig.makeRecording(QStringLiteral("Older"));
    rig.clock.advance(std::chrono::seconds(5));
    const Note newer = rig.makeRecording(QStringLiteral("Newer"));
    const zelvan::ui::CaptureSurfaceState listed = rig.screen->surfaceState();
    QCOMPARE(listed.lastNoteId, std::optional<QString>(newer.id()));
    QCOMPARE(listed.lastNoteTitle, std::optional<QString>("Newer"));
    rig.startRecording();
    const zelvan::ui::CaptureSurfaceState running = rig.screen->surfaceState();
    QVERIFY(running.active);
    QVERIFY(!running.canRecord);
    QCOMPARE(running.sessionId, std::optional<QString>("rec-1"));
    rig.stopRecording();

    // "open_last" opens the newest finished recording's note.
    wait(rig.screen->surfaceCommand("open_last"));
    QVERIFY(spinUntil([&] { return rig.screen->openDocumentId().has_value(); }));
    QCOMPARE(rig.controller->selected()->id(), newer.id());
    Q_UNUSED(older);
  }

  void latestRecordingSkipsRunningOnesAndMissingTimes() {
    auto note = [](const char* json) { return Note(*core::json::parse(json)); };
    const std::vector<Note> notes{
        note(R"({"title":"no time","capture":{"recording_id":"a","state":"finished"}})"),
        note(R"({"title":"new, running","created_at_unix_ms":30,"capture":{"recording_id":"b","state":"recording"}})"),
        note(R"({"title":"old","created_at_unix_ms":10,"capture":{"recording_id":"c","state":"finished"}})"),
        note(R"({"title":"newest done","created_at_unix_ms":20,"capture":{"recording_id":"d","state":"finished"}})"),
    };
    QCOMPARE(zelvan::ui::latestRecording(notes)->title(), QStringLiteral("newest done"));
    QCOMPARE(zelvan::ui::latestRecording({notes[1]}), std::nullopt);
    QCOMPARE(zelvan::ui::latestRecording({notes[0]})->title(), QStringLiteral("no time"));
  }

  void oneFleetPromptAtATime() {
    int prompts = 0;
    HomePages pages;
    pages.fleetPrompt = [&prompts](zelvan::ui::FleetPairing&, QDialog* dialog) {
      ++prompts;
      auto* refuse = new QPushButton(QStringLiteral("Not now"), dialog);
      QObject::connect(refuse, &QPushButton::clicked, dialog, &QDialog::reject);
      return refuse;
    };
    Rig rig(kDesktop, pages);
    auto& fleet = rig.fleet();
    // Not allowed: nothing opens.
    fleet.offer = *core::json::parse(R"({"id":"offer-1","peer":"p","devices":[]})");
    fleet.announce();
    settle();
    QVERIFY(!rig.screen->fleetPromptShowing());
    fleet.allows = true;
    fleet.announce();
    QVERIFY(rig.screen->fleetPromptShowing());
    // A second offer while the prompt is scheduled or open opens no second one.
    fleet.offer = *core::json::parse(R"({"id":"offer-2","peer":"q","devices":[]})");
    fleet.announce();
    settle();
    fleet.announce();
    settle();
    QCOMPARE(prompts, 1);
    QVERIFY(rig.screen->fleetPrompt() && rig.screen->fleetPrompt()->isVisible());
    QVERIFY(rig.screen->fleetPrompt()->isModal());
    // Escape, the back action, does not close it.
    QTest::keyClick(rig.screen->fleetPrompt(), Qt::Key_Escape);
    settle();
    QVERIFY(rig.screen->fleetPrompt() && rig.screen->fleetPrompt()->isVisible());
    named(rig.screen->fleetPrompt(), "Not now")->click();
    settle();
    QVERIFY(!rig.screen->fleetPromptShowing());
    // The offer still pending: the next change asks again.
    fleet.announce();
    settle();
    QCOMPARE(prompts, 2);
    rig.screen->fleetPrompt()->reject();
    settle();
  }

  void aFleetOfferGoneBeforeTheFrameOpensNothing() {
    int prompts = 0;
    HomePages pages;
    pages.fleetPrompt = [&prompts](zelvan::ui::FleetPairing&, QDialog* dialog) {
      ++prompts;
      return new QLabel(QStringLiteral("Join?"), dialog);
    };
    Rig rig(kDesktop, pages);
    auto& fleet = rig.fleet();
    fleet.allows = true;
    fleet.offer = *core::json::parse(R"({"id":"offer-1","peer":"p","devices":[]})");
    fleet.announce();
    fleet.offer.reset();
    settle();
    QCOMPARE(prompts, 0);
    QVERIFY(!rig.screen->fleetPromptShowing());
  }

  // The task board and the search screen fill their pages, each active
  // only while it shows, and the board pauses while a recording runs; the
  // devices page holds the account controls.
  void theDestinationPages() {
    HomePages pages;
    zelvan::ui::addDestinationPages(pages);
    Rig rig(kDesktop, pages);
    auto* board = rig.screen->findChild<zelvan::ui::TasksBoard*>();
    auto* search = rig.screen->findChild<zelvan::ui::SearchScreen*>();
    QVERIFY(board && search);
    QVERIFY(!board->state().inputs().active);
    rig.screen->navigate(zelvan::ui::kTasksSection);
    settle();
    QVERIFY(board->isVisible() && board->state().inputs().active);
    rig.startRecording();
    QVERIFY(spinUntil([&] { return board->state().inputs().paused; }));
    rig.stopRecording();
    QVERIFY(spinUntil([&] { return !board->state().inputs().paused; }));
    rig.screen->navigate(zelvan::ui::kSearchSection);
    settle();
    QVERIFY(search->isVisible());
    QVERIFY(!board->state().inputs().active);
    // The devices page starts a sign-in on the notebook's device connection.
    rig.screen->navigate(zelvan::ui::kDevicesSection);
    settle();
    auto* account = rig.screen->findChild<zelvan::ui::AccountControls*>();
    QVERIFY(account && account->isVisible());
    account->signInButton()->click();
    QVERIFY(rig.recorded(QStringLiteral("DeviceSync.signInWithBrowser false")));
  }

  // The home shows its library first; a destination visited before the
  // turn after the home's construction is made for the visit, the others
  // in that turn, each once, in its place.
  void theDestinationsAfterTheLibraryAreMadeOnTheirFirstVisitOrOneTurnLater() {
    HomePages pages;
    zelvan::ui::addDestinationPages(pages);
    Rig rig(kDesktop, pages, false, false);
    QVERIFY(!rig.screen->findChild<zelvan::ui::TasksBoard*>());
    QVERIFY(!rig.screen->findChild<zelvan::ui::SearchScreen*>());
    QCOMPARE(rig.screen->pages()->count(), 6);
    rig.screen->navigate(zelvan::ui::kTasksSection);
    auto* board = rig.screen->findChild<zelvan::ui::TasksBoard*>();
    QVERIFY(board);
    QCOMPARE(rig.screen->pages()->currentIndex(), zelvan::ui::kTasksSection);
    QVERIFY(rig.screen->pages()->currentWidget() == board || rig.screen->pages()->currentWidget()->isAncestorOf(board));
    QVERIFY(!rig.screen->findChild<zelvan::ui::SearchScreen*>());
    settle();
    auto* search = rig.screen->findChild<zelvan::ui::SearchScreen*>();
    QVERIFY(search);
    QVERIFY(rig.screen->findChild<zelvan::ui::AccountControls*>());
    QCOMPARE(rig.screen->pages()->count(), 6);
    QCOMPARE(rig.screen->findChildren<zelvan::ui::TasksBoard*>().size(), 1);
    QCOMPARE(rig.screen->findChild<zelvan::ui::TasksBoard*>(), board);
    QCOMPARE(rig.screen->pages()->currentIndex(), zelvan::ui::kTasksSection);
    rig.screen->navigate(zelvan::ui::kSearchSection);
    QVERIFY(rig.screen->pages()->currentWidget() == search || rig.screen->pages()->currentWidget()->isAncestorOf(search));
    QCOMPARE(desktop_testing::unnamedControls(rig.screen), QStringList());
  }

  // The shown destination alone is measured: a layout pass of the shown
  // page (its text grown) asks nothing of the hidden ones, whose sizes
  // count once shown.
  void aHiddenDestinationIsNotMeasured() {
    HomePages pages;
    QPointer<QLabel> text;
    QPointer<MeasuredPage> measured;
    pages.tasks = [&text](NotebookHome&, QWidget* parent) {
      auto* page = new QWidget(parent);
      auto* column = new QVBoxLayout(page);
      text = new QLabel(QStringLiteral("Short"), page);
      text->setWordWrap(true);
      column->addWidget(text);
      column->addStretch(1);
      return page;
    };
    pages.devices = [&measured](NotebookHome&, QWidget* parent) { return measured = new MeasuredPage(parent); };
    Rig rig(kDesktop, pages);
    rig.screen->navigate(zelvan::ui::kTasksSection);
    settle();
    QVERIFY(text && text->isVisible() && measured && !measured->isVisible());
    measured->asked = 0;
    for (int i = 0; i < 3; ++i) {
      text->setText(text->text() + QStringLiteral(" and a line that wraps across the page"));
      rig.window.resize(rig.window.size() + QSize(i % 2 ? -7 : 7, 0));
      settle();
    }
    QCOMPARE(measured->asked, 0);
    QVERIFY(rig.screen->pages()->minimumSizeHint().height() < 700);
    rig.screen->navigate(zelvan::ui::kDevicesSection);
    settle();
    QVERIFY(measured->isVisible());
    QCOMPARE(rig.screen->pages()->minimumSizeHint(), QSize(300, 700));
    QCOMPARE(rig.screen->pages()->sizeHint(), QSize(400, 1200));
  }

  // A person opens "Shared with me" from the library page by its name and
  // sees the note the engine lists, with its owner from the memberships of
  // the home's sharing connection; choosing it opens the read-only note,
  // and "Back" closes the screen.
  void sharedWithMeOpensFromTheLibrary() {
    SharedWithMe sharing;
    Rig rig(kDesktop, sharing.pages());
    zelvan::ui::SharedLibraryScreen* library = SharedWithMe::open(rig);
    QVERIFY(library);
    QAbstractButton* entry = named(library, QStringLiteral("Weekly sync"));
    QCOMPARE(entry->accessibleDescription(), QStringLiteral("Shared by owner@example.com \u00b7 Read-only copy"));
    entry->click();
    QVERIFY(spinUntil([&] { return library->topPage() != nullptr; }));
    QVERIFY(desktop_testing::shownTexts(library->topPage()).contains(QStringLiteral("Budget agreed")));
    QCOMPARE(sharing.engine->routes(), (std::vector<std::string>{"sharing/list", "sharing/get"}));
    QDialog* page = qobject_cast<QDialog*>(library->window());
    QVERIFY(page);
    named(library, QStringLiteral("Back"))->click();
    settle();
    QVERIFY(library->topPage() == nullptr);
    named(page, QStringLiteral("Back"))->click();
    QVERIFY(spinUntil([&] { return !page->isVisible(); }));
  }

  // The "Shared with me" window holds the translation service of the
  // home's host, also one the home swaps in once a shared note is open:
  // the note shows its translation in place of its text.
  void aSharedNoteShowsItsTranslationFromTheHome_data() {
    QTest::addColumn<bool>("beforeOpening");
    QTest::newRow("the home holds the service") << true;
    QTest::newRow("the home swaps its service after the note opened") << false;
  }
  void aSharedNoteShowsItsTranslationFromTheHome() {
    QFETCH(bool, beforeOpening);
    SharedWithMe sharing;
    SpanishTranslations service;
    Rig rig(kDesktop, sharing.pages());
    zelvan::ui::TranslationHost* home = zelvan::ui::TranslationHost::hostOf(rig.screen->chrome());
    QVERIFY(home);
    // The home always holds the program's service (here over the stand-in,
    // whose target language is English).
    QVERIFY(home->translations());
    if (beforeOpening) home->setTranslations(&service);
    zelvan::ui::SharedLibraryScreen* library = SharedWithMe::open(rig);
    QVERIFY(library);
    named(library, QStringLiteral("Weekly sync"))->click();
    QVERIFY(spinUntil([&] { return library->topPage() != nullptr; }));
    if (!beforeOpening) {
      QVERIFY(spinUntil([&] {
        return desktop_testing::shownTexts(library->topPage()).contains(QStringLiteral("Budget agreed"));
      }));
      home->setTranslations(&service);
    }
    QVERIFY(spinUntil([&] {
      return desktop_testing::shownTexts(library->topPage()).contains(QStringLiteral("Presupuesto aprobado"));
    }));
    QVERIFY(!desktop_testing::shownTexts(library->topPage()).contains(QStringLiteral("Budget agreed")));
    auto* page = qobject_cast<QDialog*>(library->window());
    QVERIFY(page);
    page->reject();
    settle();
  }

  // The home's note pages hold the program's own translations service: a
  // saved note opens showing its saved translation in the target language.
  void aSavedNoteShowsItsTranslationOnTheHome() {
    Rig rig(kDesktop, {}, true);
    auto* service = dynamic_cast<zelvan::ui::TranslationsService*>(&rig.controller->translations());
    QVERIFY(service);
    wait(service->preferences(QStringLiteral("es"), false));
    const Note recording = rig.makeRecording(QStringLiteral("Standup"));
    const QString note = rig.translatedNote(recording, "es");
    service->checkpointSaved();
    rig.screen->openDocument(note);
    QVERIFY(spinUntil([&] { return desktop_testing::shownTexts(rig.screen).contains(QStringLiteral("es: Standup")); }));
    QVERIFY(named(rig.screen, QStringLiteral("Original")));
  }

  // The window going while "Shared with me" is open takes the page with it;
  // the action that awaited the page ends without touching either.
  void theWindowGoesWhileSharedWithMeIsOpen() {
    SharedWithMe sharing;
    Rig rig(kDesktop, sharing.pages());
    auto* window = new QWidget;
    window->resize(kDesktop);
    (new QVBoxLayout(window))->addWidget(rig.screen);
    window->show();
    settle();
    QPointer<zelvan::ui::SharedLibraryScreen> library = SharedWithMe::open(rig);
    QVERIFY(library);
    QPointer<NotebookHome> home = std::exchange(rig.screen, nullptr);
    delete window;
    settle();
    QVERIFY(!library);
    QVERIFY(!home);
  }

  void thePlayerStripSlot() {
    HomePages pages;
    pages.playerStrip = [](NotebookHome&, QWidget* parent) { return new QLabel(QStringLiteral("Player"), parent); };
    Rig rig(kDesktop, pages);
    const Note recording = rig.makeRecording(QStringLiteral("Standup"));
    rig.controller->select(recording);
    wait(rig.controller->play());
    QVERIFY(spinUntil([&] { return rig.controller->loadedRecordingId().has_value(); }));
    rig.screen->navigate(zelvan::ui::kLibrarySection);
    QVERIFY(!rig.screen->playerStripSlot()->isVisible());
    rig.screen->navigate(zelvan::ui::kTasksSection);
    QVERIFY(rig.screen->playerStripSlot()->isVisible());
    // The focused recording view on the library page shows it too.
    rig.screen->navigate(zelvan::ui::kLibrarySection);
    rig.screen->documentsWorkspace()->state().inputs().toolsAction(recording);
    QVERIFY(rig.screen->playerStripSlot()->isVisible());
    // Not while a recording runs.
    rig.startRecording();
    QVERIFY(!rig.screen->playerStripSlot()->isVisible());
    rig.stopRecording();
  }

  void theSettingsPageWithTheVaultAccess() {
    SettingsHome rig;
    QVERIFY(rig.settings);
    QVERIFY(rig.settings->isVisible());
    QCOMPARE(desktop_testing::unnamedControls(&rig.window), QStringList());
  }

  // The settings' audio section holds the open recording's audio tools and
  // speaker tools, as its detail does.
  void theSettingsAudioSectionHoldsTheRecordingsTools() {
    SettingsHome rig;
    QVERIFY(rig.settings);
    Value command = Value::object();
    command.set("op", "create");
    command.set("title", "Standup");
    command.set("now_ms", rig.notebook.clock.wallMs());
    const Note recording(wait(rig.notebook.backend->call(std::move(command))));
    rig.notebook.controller->select(recording);
    rig.settings->showSection(QStringLiteral("audio"));
    settle();
    QVERIFY(rig.settings->findChild<zelvan::ui::AudioTools*>(QStringLiteral("audioTools")));
    QVERIFY(rig.settings->findChild<zelvan::ui::SpeakerTools*>(QStringLiteral("speakerTools")));
    QCOMPARE(desktop_testing::unnamedControls(&rig.window), QStringList());
  }

  // The notebook's message shows once on the settings sections that run
  // its work, in the banner above them, and goes with its "Dismiss".
  void aMessageShowsOnceOnTheSettings_data() {
    QTest::addColumn<QString>("section");
    QTest::newRow("recovery") << "recovery";
    QTest::newRow("models") << "models";
  }
  void aMessageShowsOnceOnTheSettings() {
    QFETCH(QString, section);
    SettingsHome rig;
    QVERIFY(rig.settings);
    rig.settings->showSection(section);
    const QString message = QStringLiteral("Encrypted backup saved to /tmp/quadrel-backup.zelvan.");
    rig.notebook.controller->showMessage(message);
    settle();
    const auto shown = [&rig, &message] {
      int count = 0;
      for (QLabel* label : rig.window.findChildren<QLabel*>()) count += label->isVisible() && label->text() == message;
      return count;
    };
    QCOMPARE(shown(), 1);
    named(rig.home, "Dismiss")->click();
    settle();
    QCOMPARE(shown(), 0);
  }

  // The reviews of versions open inside the window, in place of the
  // settings, and "Back" returns to the settings.
  void theVersionReviewsOpenAsPagesOfTheWindow_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("page");
    QTest::newRow("saved") << "Review saved versions" << "savedVersions";
    QTest::newRow("recovered") << "Review recovered versions" << "recoveredVersions";
  }
  void theVersionReviewsOpenAsPagesOfTheWindow() {
    QFETCH(QString, entry);
    QFETCH(QString, page);
    SettingsHome rig;
    zelvan::ui::SettingsScreen* settings = rig.settings;
    QVERIFY(settings);
    settings->showSection(QStringLiteral("recovery"));
    settle();
    named(settings, entry)->click();
    settle();
    auto* review = rig.window.findChild<QWidget*>(page);
    QVERIFY(review);
    QCOMPARE(review->window(), &rig.window);
    QVERIFY(review->isVisible());
    QVERIFY(!settings->isVisible());
    QCOMPARE(review->size().width(), rig.home->pages()->width());
    QCOMPARE(desktop_testing::unnamedControls(&rig.window), QStringList());
    QPointer<QWidget> shown(review);
    named(rig.home->pages()->currentWidget(), "Back")->click();
    QTRY_VERIFY(!shown);
    QVERIFY(settings->isVisible());
    QVERIFY(named(settings, entry)->isVisible());
    // A page still open goes with the home.
    named(settings, entry)->click();
    settle();
    QVERIFY(rig.window.findChild<QWidget*>(page));
  }

  // A note opens with one build: the controls found when it opens stay
  // through the home's later redraws, which follow the note it shows.
  void aNoteOpensWithOneBuild_data() { bothBrightnesses(); }
  void aNoteOpensWithOneBuild() {
    QFETCH(bool, dark);
    Rig rig;
    applyBrightness(rig, dark);
    const QString id = openedNote(rig, rig.makeRecording(QStringLiteral("Standup")));
    QWidget* workspace = rig.screen->documentsWorkspace();
    const QPointer<QAbstractButton> exporting = named(workspace, "Export");
    const QPointer<QAbstractButton> recording = named(workspace, "Open recording");
    QVERIFY(exporting && recording);
    for (int redraw = 0; redraw < 2; ++redraw) {
      rig.screen->sharingChanged();
      settle();
    }
    QCOMPARE(rig.screen->openDocumentId(), std::optional<QString>(id));
    QVERIFY(exporting && recording);
    QCOMPARE(named(workspace, "Export"), exporting.data());
    QCOMPARE(named(workspace, "Open recording"), recording.data());
  }

  // A window made narrower than the desktop form while a note is open
  // builds the note's narrow view once, at the width the window leaves it
  // once the sidebar has gone, whichever side of the desktop form it
  // crosses.
  void crossingTheDesktopFormBuildsTheNoteOnce_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("900 by 599") << QSize(900, 599);
    QTest::newRow("899 by 760") << QSize(899, 760);
  }
  void crossingTheDesktopFormBuildsTheNoteOnce() {
    QFETCH(QSize, size);
    Rig rig;
    openedNote(rig, rig.makeRecording(QStringLiteral("Standup")));
    zelvan::ui::DocumentsWorkspace* workspace = rig.screen->documentsWorkspace();
    const int before = workspace->builds();
    rig.window.resize(size);
    settle();
    QVERIFY(workspace->showsNarrowDetail());
    QVERIFY(named(workspace, "Back to library"));
    QCOMPARE(workspace->width(), size.width());
    QCOMPARE(workspace->builds() - before, 1);
    QCOMPARE(workspace->detailWidth(), workspace->width());

    // And once again on the way back.
    rig.window.resize(kDesktop);
    settle();
    QVERIFY(!workspace->showsNarrowDetail());
    QCOMPARE(workspace->builds() - before, 2);
  }

  // "Paste attachment" with nothing on the clipboard says so, and the
  // home's redraws after it keep saying so.
  void pastingNothingSaysSo_data() { bothBrightnesses(); }
  void pastingNothingSaysSo() {
    QFETCH(bool, dark);
    Rig rig;
    applyBrightness(rig, dark);
    QGuiApplication::clipboard()->clear();
    openedNote(rig, rig.makeRecording(QStringLiteral("Standup")));
    QWidget* workspace = rig.screen->documentsWorkspace();
    QAbstractButton* paste = named(workspace, "Paste attachment");
    QVERIFY(paste);
    paste->click();
    settle();
    rig.screen->sharingChanged();
    settle();
    const QString refused = QStringLiteral("No local image or file is on the clipboard. Paste text inside the note editor.");
    QCOMPARE(rig.screen->documentsWorkspace()->state().notice().value_or(QString()), refused);
    QVERIFY(desktop_testing::shownTexts(workspace).contains(refused));
  }

  // "New note" in the sidebar hands the focus to the note it made.
  void aNewNoteTakesTheFocus_data() { bothBrightnesses(); }
  void aNewNoteTakesTheFocus() {
    QFETCH(bool, dark);
    Rig rig;
    applyBrightness(rig, dark);
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    QAbstractButton* newNote = named(rig.screen, "New note");
    QVERIFY(newNote);
    newNote->setFocus(Qt::TabFocusReason);
    newNote->click();
    QVERIFY2(spinUntil([&] { return focusedName(rig.window) == QStringLiteral("Rename note"); }),
             qPrintable(focusedName(rig.window)));
    QVERIFY(rig.screen->documentsWorkspace()->isAncestorOf(QApplication::focusWidget()));
  }

  // A dialog saved gives the focus back to the control that opened it.
  void aSavedDialogGivesTheFocusBack_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("opener");
    for (const bool dark : {false, true}) {
      const char* brightness = dark ? "dark" : "light";
      QTest::addRow("add text, %s", brightness) << dark << QStringLiteral("Text");
      QTest::addRow("new task, %s", brightness) << dark << QStringLiteral("Task");
    }
  }
  void aSavedDialogGivesTheFocusBack() {
    QFETCH(bool, dark);
    QFETCH(QString, opener);
    // As the program watches its windows, with its pages.
    const zelvan::ui::InputPolicy policy;
    HomePages pages;
    zelvan::ui::addDestinationPages(pages);
    Rig rig(kDesktop, std::move(pages));
    applyBrightness(rig, dark);
    openedNote(rig, rig.makeRecording(QStringLiteral("Standup")));
    if (opener == QLatin1String("Task")) rig.screen->navigate(zelvan::ui::kTasksSection);
    settle();
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    QAbstractButton* open = nullptr;
    const auto shownButtons = [&rig] {
      QStringList names;
      for (QAbstractButton* button : rig.screen->findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(rig.screen)) names << desktop_testing::accessibleName(button);
      }
      return names.join(QStringLiteral(", "));
    };
    QVERIFY2(spinUntil([&] { return (open = named(rig.screen, opener)) != nullptr && open->isEnabled(); }),
             qPrintable(shownButtons()));
    open->setFocus(Qt::TabFocusReason);
    open->click();
    QPointer<QDialog> dialog;
    QVERIFY(spinUntil([&] {
      for (QDialog* shown : rig.window.findChildren<QDialog*>()) {
        if (shown->isVisible()) dialog = shown;
      }
      return dialog && QApplication::activeWindow() == dialog;
    }));
    QVERIFY(QApplication::focusWidget());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Call Ana"));
    QAbstractButton* save = named(dialog, "Save");
    QVERIFY(save);
    save->click();
    QVERIFY(spinUntil([&] { return !dialog || !dialog->isVisible(); }));
    QVERIFY2(spinUntil([&] { return focusedName(rig.window) == opener; }), qPrintable(focusedName(rig.window)));
  }

  void everyControlIsNamedInBothLayouts_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("desktop") << kDesktop;
    QTest::newRow("narrow") << kNarrow;
  }
  void everyControlIsNamedInBothLayouts() {
    QFETCH(QSize, size);
    Rig rig(size);
    rig.controller->reportProgress(QStringLiteral("Working"));
    for (int section = 0; section < 6; ++section) {
      rig.screen->navigate(section);
      settle();
      QCOMPARE(desktop_testing::unnamedControls(&rig.window), QStringList());
    }
    wait(rig.controller->perform([]() -> QCoro::Task<> { throw zelvan::ui::StorageFailure("io", "Failed."); }));
    QCOMPARE(desktop_testing::unnamedControls(&rig.window), QStringList());
  }
};

ZELVAN_QT_TEST_MAIN(HomeScreenTest)
#include "home_screen_test.moc"
