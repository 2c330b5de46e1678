/*
 * Drives the recording panel, the pill and the quick menu with hand-built inputs, without a
 * controller or an engine. A test of the panel builds its inputs with base() or recording(), gives
 * them to the view and reads back texts, accessible names, enabled states, focus or pixels; many
 * then change the same inputs and hand them over again through setInputs(), as the home screen
 * does. Calls counts the actions a view calls and must outlive that view, so it is declared ahead
 * of the Window that owns the panel. Table-driven tests take their rows from the `_data` function
 * of the same name.
 */
#include "capture/recording_menu.h"
#include "capture/recording_panel.h"
#include "capture/recording_pill.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>
#include <map>

#include "accessible_names.h"
#include "json/parse.h"
#include "qt_test.h"
#include "translation/translation_services.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::ui::Brightness;
using zelvan::ui::StateInks;
using zelvan::ui::contrastRatio;
using zelvan::ui::stateInks;
using zelvan::ui::themeColors;
using zelvan::ui::CaptureColors;
using zelvan::ui::CaptureTranscriptModel;
using zelvan::ui::HeroCaptureInputs;
using zelvan::ui::HeroCapturePanel;
using zelvan::ui::HeroCapturePill;
using zelvan::ui::HeroCapturePillInputs;
using zelvan::ui::HeroCapturePopover;
using zelvan::ui::HeroCapturePopoverInputs;
using zelvan::ui::Note;

namespace hero_capture_fixture {

using View = HeroCapturePanel::View;

// The text must be valid JSON, as the result is dereferenced without a check.
Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

// Title and state are pasted into the JSON unescaped, so neither may hold a quote or a backslash.
// noteTitled("Standup") gives
// {"title":"Standup","version":1,"capture":{"recording_id":"r1","state":"ready"}}; the state
// "failed" makes the saved view ask for attention.
Note noteTitled(const std::string& title, const std::string& state = "ready") {
  return Note(parsed(R"({"title":")" + title + R"(","version":1,"capture":{"recording_id":"r1","state":")" + state +
                     R"("}})"));
}

// A marker's time is in nanoseconds, a segment's in milliseconds: 1'500'000'000 here is 1.5 s and
// is shown as 00:01. `removed` is written even when false; rowTexts() covers markers that lack a
// field.
Value marker(const std::string& label, std::int64_t atNs, bool removed = false) {
  Value made = Value::object();
  made.set("label", label);
  made.set("at_ns", atNs);
  made.set("removed", removed);
  return made;
}

// An empty speaker is kept as an empty string, not left out: such a segment's caption is then its
// time alone, as theTranscriptRows() checks.
Value segment(const std::string& speaker, std::int64_t startMs, const std::string& text) {
  Value made = Value::object();
  made.set("speaker_label", speaker);
  made.set("start_ms", startMs);
  made.set("text", text);
  return made;
}

// The actions the panel was asked for, by name.
struct Calls {
  // Reading a name that was not counted inserts it with 0, so a test can compare an action that
  // was not called with 0 without looking it up first.
  std::map<QString, int> counts;
  // The returned action refers to this object and adds to its counts, so the object must stay
  // where it is, and alive, for as long as a view can call the action. Several actions made with
  // one name share one count.
  zelvan::ui::CaptureAction counting(const QString& name) {
    return [this, name] { ++counts[name]; };
  }
};

// The saved view's editor, as it comes once the recording is read: its
// one control, "Save title".
QWidget* titleEditor() {
  // Made without a parent: the panel takes it over once it is given as `savedEditor`. Its button
  // is the first control the focus can go to, which the focus tests rely on.
  auto* editor = new QWidget;
  auto* column = new QVBoxLayout(editor);
  column->addWidget(new QPushButton(QStringLiteral("Save title"), editor));
  return editor;
}

// The idle state: nothing active, recording possible, and the default desktop card. The actions
// are wired to counters named as in the list below; onTurnOffPreview stays empty, so a test that
// needs the preview's button sets it itself.
HeroCaptureInputs base(Calls& calls) {
  HeroCaptureInputs inputs;
  inputs.canRecord = true;
  inputs.sourceLabel = QStringLiteral("Microphone");
  // Pointers to the members let one loop assign the nine actions. They point into the local
  // `inputs`, and are used only before it is returned.
  for (auto [action, name] : std::initializer_list<std::pair<zelvan::ui::CaptureAction*, const char*>>{
           {&inputs.onStart, "start"},
           {&inputs.onPause, "pause"},
           {&inputs.onResume, "resume"},
           {&inputs.onStop, "stop"},
           {&inputs.onMarker, "marker"},
           {&inputs.onImport, "import"},
           {&inputs.onOpenLast, "open"},
           {&inputs.onCollapse, "collapse"},
           {&inputs.onClose, "close"}})
    *action = calls.counting(QString::fromLatin1(name));
  return inputs;
}

// Elapsed and saved time differ on purpose, 00:12 against 00:11, so that a view which mixed up the
// two would fail the checks for "Saved audio 00:11". canRecord is false, as a second recording
// cannot start beside this one.
HeroCaptureInputs recording(Calls& calls, bool desktop) {
  HeroCaptureInputs inputs = base(calls);
  inputs.desktop = desktop;
  inputs.active = true;
  inputs.canRecord = false;
  inputs.elapsedMs = 12'000;
  inputs.savedDurationMs = 11'000;
  return inputs;
}

// A themed window holding the panel, as the home screen would.
struct Window {
  explicit Window(Brightness brightness = Brightness::light) {
    // The theme is applied before a view is made, so that a view finds its colors around it from
    // the start. It is the light one unless the test asks for the dark.
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
    root.resize(1000, 760);
  }
  // Each call makes another panel, owned by `root` and deleted with it; the returned pointer is
  // only for looking at it. A test that calls this repeatedly on one window deletes the earlier
  // panel itself, as theElapsedTime() does.
  HeroCapturePanel* panel(HeroCaptureInputs inputs) {
    auto* made = new HeroCapturePanel(std::move(inputs), &root);
    made->resize(root.size());
    // Shown explicitly because a child added to a window that is already visible stays hidden
    // until it is shown, which happens from the second panel of a window on.
    made->show();
    root.show();
    return made;
  }
  // The panel in the active window beside a control of the screen (named
  // `beside`) that the window's focus chain would hand the focus on to;
  // none when the window did not become active.
  HeroCapturePanel* activePanel(HeroCaptureInputs inputs, const QString& beside) {
    // The panel is made before the button beside it, which puts the button after the panel's
    // controls in the focus chain. Qt moves the focus along that chain when the focused widget is
    // disabled or hidden, so a panel that did not hold its focus would lose it to this button.
    HeroCapturePanel* made = panel(std::move(inputs));
    (new QPushButton(beside, &root))->show();
    root.activateWindow();
    // Focus checks mean nothing in an inactive window, where QApplication::focusWidget() does not
    // report its widgets. Callers verify the pointer first, so such a run fails there and not at a
    // misleading later check.
    return QTest::qWaitForWindowActive(&root) ? made : nullptr;
  }
  // Owns the panels and buttons made above; they go when the Window leaves its test's scope.
  QWidget root;
};

// The rows of a test run in the desktop card and at full height.
void bothLayouts() {
  // Columns and rows can be added only while Qt Test runs a `_data` function, so this is called
  // from those alone. A test using it fetches the column under the same name, `desktop`.
  QTest::addColumn<bool>("desktop");
  QTest::addRow("card") << true;
  QTest::addRow("full height") << false;
}

// The accessible names of the shown widgets under `root`.
QStringList accessibleNames(QWidget* root) {
  // Hidden widgets are passed over, as the panel can keep parts that it does not show. The list
  // follows the widget tree and can hold a name twice, so tests ask whether it contains a name,
  // not how many there are.
  QStringList names;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (widget->isVisibleTo(root)) names << desktop_testing::accessibleName(widget);
  }
  return names;
}

// A live translation with a table of translations.
class TableTranslation final : public zelvan::ui::LiveTranslation {
 public:
  // Takes no notice of the live segments: a translation exists only if the test put it into
  // `table`. That lets a test fix exactly which segments are translated and which are pending.
  void observe(bool, bool, std::optional<QString>, std::vector<Value>, QString) override {}
  // Both tasks finish without waiting for anything, so a caller that awaits them goes straight on.
  QCoro::Task<> interrupt() override { co_return; }
  QCoro::Task<> shutdown() override { co_return; }
  bool on() const override { return isOn; }
  bool showsOriginal() const override { return original; }
  void selectOriginal(bool value) override { original = value; }
  // The whole text is the key. With {"Hola", "Hello"} in the table, "Hola" gives "Hello", and
  // "Adios" gives none, which the transcript shows as a translation still pending.
  std::optional<QString> translationOf(const QString& text) const override {
    const auto found = table.find(text);
    return found == table.end() ? std::nullopt : std::optional<QString>(found->second);
  }
  QString targetLanguage() const override { return QStringLiteral("en"); }
  bool translating() const override { return false; }
  std::optional<QString> error() const override { return std::nullopt; }
  void retry() override {}
  // Tests change these fields directly and nothing is signaled when they do, so they give the
  // panel its inputs again afterwards to have the rows shown anew.
  bool isOn = true;
  bool original = false;
  std::map<QString, QString> table;
};

// Kept at namespace scope because an accessibility update handler is a plain function pointer and
// cannot carry a list of its own. A test clears it before it installs the handler, so that events
// of an earlier case are not counted.
std::vector<QAccessible::Event> alerts;
void recordAlert(QAccessibleEvent* event) {
  if (event->type() == QAccessible::Alert) alerts.push_back(event->type());
}

// The objects are stored for comparison only and must not be dereferenced: a widget may be gone by
// the time the list is read.
std::vector<QObject*> renamed;
void recordRename(QAccessibleEvent* event) {
  if (event->type() == QAccessible::NameChanged) renamed.push_back(event->object());
}

}  // namespace hero_capture_fixture

using namespace hero_capture_fixture;

// Lets a test table hold a column of views. The macro has to stand outside any namespace and
// before the first use of the type in a table.
Q_DECLARE_METATYPE(HeroCapturePanel::View)

class HeroCaptureTest : public QObject {
  Q_OBJECT

 private slots:
  // Which view and layout the state gives.
  void theStateChoosesTheView_data() {
    QTest::addColumn<bool>("desktop");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("starting");
    QTest::addColumn<bool>("lastCapture");
    QTest::addColumn<View>("view");
    // The rows differ in one or two flags each, to show which one wins: an active capture gives a
    // recording view, a start gives the pre-record view even when there is a last note, and only
    // an idle panel with a last note gives the saved one.
    QTest::newRow("in-workspace, idle") << false << false << false << false << View::preRecord;
    QTest::newRow("in-workspace, idle after a recording") << false << false << false << true << View::saved;
    QTest::newRow("in-workspace, recording") << false << true << false << false << View::fullHeight;
    QTest::newRow("desktop, recording") << true << true << false << false << View::recording;
    QTest::newRow("desktop, starting after a recording") << true << false << true << true << View::preRecord;
    QTest::newRow("desktop, after a recording") << true << false << false << true << View::saved;
  }
  void theStateChoosesTheView() {
    QFETCH(bool, desktop);
    QFETCH(bool, active);
    QFETCH(bool, starting);
    QFETCH(bool, lastCapture);
    QFETCH(View, view);
    Calls calls;
    HeroCaptureInputs inputs = base(calls);
    inputs.desktop = desktop;
    inputs.active = active;
    inputs.starting = starting;
    if (lastCapture) inputs.lastCapture = noteTitled("Standup");
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    QCOMPARE(panel->view(), view);
    // Only the full-height view has no card. The width is checked for the others: 420 on the
    // desktop and 560 in the workspace, whatever the size of the window.
    QCOMPARE(panel->card() != nullptr, view != View::fullHeight);
    if (panel->card()) QCOMPARE(panel->card()->width(), desktop ? 420 : 560);
    QVERIFY2(desktop_testing::unnamedControls(panel).isEmpty(),
             qPrintable(desktop_testing::unnamedControls(panel).join(", ")));
  }

  // Before a recording: the start and import buttons follow the start, and
  // the fixed microphone tile stands in for a missing source selector.
  void thePreRecordView_data() {
    QTest::addColumn<bool>("starting");
    QTest::addColumn<bool>("canRecord");
    QTest::addColumn<QString>("startText");
    QTest::addColumn<bool>("startEnabled");
    QTest::newRow("ready") << false << true << "Start recording" << true;
    QTest::newRow("busy") << false << false << "Start recording" << false;
    // canRecord stays true in this row, so it is the start alone that disables the button and
    // changes its text.
    QTest::newRow("starting") << true << true << "Starting recording\u2026" << false;
  }
  void thePreRecordView() {
    QFETCH(bool, starting);
    QFETCH(bool, canRecord);
    QFETCH(QString, startText);
    QFETCH(bool, startEnabled);
    Calls calls;
    HeroCaptureInputs inputs = base(calls);
    inputs.starting = starting;
    inputs.canRecord = canRecord;
    // A note from an earlier recording is still there during a new start. Without the rule that a
    // start comes first, the panel would show the saved view here.
    if (starting) inputs.lastCapture = noteTitled("Earlier");
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    QCOMPARE(panel->view(), View::preRecord);
    QAbstractButton* start = named(panel, startText);
    QVERIFY(start);
    QCOMPARE(start->isEnabled(), startEnabled);
    QAbstractButton* import = named(panel, "Import WAV recording");
    QVERIFY(import);
    QCOMPARE(import->isEnabled(), !starting);
    QAbstractButton* close = named(panel, "Close recording panel");
    QVERIFY(close);
    QCOMPARE(close->isEnabled(), !starting);
    const QStringList texts = shownTexts(panel);
    QVERIFY(texts.contains("New recording"));
    QVERIFY(texts.contains("Record audio from this device."));
    QVERIFY(texts.contains("After recording, choose Transcribe to create the transcript. Your original audio is saved "
                           "on this device."));
    // click() does nothing on a disabled button, so the counts below show two things at once: a
    // disabled control calls no action, and an enabled one calls its action exactly once.
    start->click();
    import->click();
    QCOMPARE(calls.counts["start"], startEnabled ? 1 : 0);
    QCOMPARE(calls.counts["import"], starting ? 0 : 1);

    // The selector and the after-recording block are placed; no import
    // while the controller is busy.
    auto* selector = new QLabel(QStringLiteral("Record from"));
    auto* after = new QLabel(QStringLiteral("Processing choice"));
    inputs.sourceSelector = selector;
    inputs.afterRecording = after;
    // An empty import action takes the button away, while a start merely disables it, as checked
    // above. An empty onOpenLast is treated differently again: theSavedView() expects its button
    // to stay, disabled.
    inputs.onImport = nullptr;
    panel->setInputs(inputs);
    QVERIFY(selector->isVisibleTo(panel));
    QVERIFY(after->isVisibleTo(panel));
    QVERIFY(!shownTexts(panel).contains("Record audio from this device."));
    QVERIFY(!named(panel, "Import WAV recording"));
    // The same views given again stay; new ones replace them.
    panel->setInputs(inputs);
    QVERIFY(selector->isVisibleTo(panel));
    // A guarded pointer becomes null when its object is deleted. It is checked right after
    // setInputs(), with no event loop run in between, so the replaced selector must be deleted
    // within that call; `selector` itself may not be used from there on.
    QPointer<QLabel> old = selector;
    inputs.sourceSelector = new QLabel(QStringLiteral("Record from, again"));
    panel->setInputs(inputs);
    QVERIFY(!old);
    QVERIFY(shownTexts(panel).contains("Record from, again"));
  }

  // After a recording: the heading says whether it needs attention, and a
  // saved-recording editor takes the place of the title and buttons.
  void theSavedView_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("failure");
    QTest::addColumn<bool>("editor");
    QTest::addColumn<QString>("heading");
    QTest::newRow("saved") << "ready" << false << false << "Saved";
    // A failed note and a failure code lead to the same heading, but only the code has a text to
    // show: in this row the heading asks for attention and there is no error line.
    QTest::newRow("failed note") << "failed" << false << false << "Recording needs attention";
    QTest::newRow("failure code") << "ready" << true << false << "Recording needs attention";
    QTest::newRow("with an editor") << "ready" << false << true << "Saved";
    QTest::newRow("failure code with an editor") << "ready" << true << true << "Recording needs attention";
  }
  void theSavedView() {
    QFETCH(QString, state);
    QFETCH(bool, failure);
    QFETCH(bool, editor);
    QFETCH(QString, heading);
    Calls calls;
    HeroCaptureInputs inputs = base(calls);
    inputs.lastCapture = noteTitled("Weekly sync", state.toStdString());
    inputs.savedDurationMs = 61'000;
    if (failure) inputs.failureCode = QStringLiteral("storage_failure");
    if (editor) inputs.savedEditor = new QLabel(QStringLiteral("Notebook: Unfiled"));
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    QCOMPARE(panel->view(), View::saved);
    const QStringList texts = shownTexts(panel);
    QVERIFY(texts.contains(heading));
    QVERIFY(texts.contains("On this device"));
    // named() gives null for a missing control, so each line reads "absent exactly when there is
    // an editor". The editor brings its own controls, and the panel's title, close and open
    // buttons make room for it.
    QCOMPARE(!named(panel, "Close recording panel"), editor);
    QCOMPARE(!named(panel, "Close"), editor);
    QCOMPARE(!named(panel, "Open note"), editor);
    QCOMPARE(texts.contains("Weekly sync"), !editor);
    QCOMPARE(texts.contains("Notebook: Unfiled"), editor);
    QCOMPARE(panel->errorLine() != nullptr, failure);
    if (failure) QCOMPARE(panel->errorLine()->text(), QStringLiteral("storage_failure"));
    QVERIFY(desktop_testing::unnamedControls(panel).isEmpty());
    // Only the form without an editor has these buttons to press. Taking onOpenLast away then
    // leaves "Open note" in place but disabled, so the layout does not lose a button.
    if (!editor) {
      named(panel, "Open note")->click();
      named(panel, "Close")->click();
      QCOMPARE(calls.counts["open"], 1);
      QCOMPARE(calls.counts["close"], 1);
      inputs.onOpenLast = nullptr;
      panel->setInputs(inputs);
      QVERIFY(!named(panel, "Open note")->isEnabled());
    }
  }

  // The controls while a recording runs, in the card and at full height:
  // Stop stays usable while a pause or resume is under way.
  void theControlsFollowTheCapture_data() {
    QTest::addColumn<bool>("desktop");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("changingState");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<QString>("word");
    for (bool desktop : {true, false}) {
      const char* where = desktop ? "card" : "full height";
      QTest::addRow("%s, recording", where) << desktop << false << false << false << "Recording";
      QTest::addRow("%s, paused", where) << desktop << true << false << false << "Paused";
      // A pause under way still reads "Recording", as `paused` is not yet set; only the controls
      // show that something is changing.
      QTest::addRow("%s, pausing", where) << desktop << false << true << false << "Recording";
      // `paused` and `stopping` are both set here, to show that the word for saving wins over
      // "Paused". The toggle still follows `paused` and is therefore named "Resume".
      QTest::addRow("%s, stopping", where) << desktop << true << false << true << "Saving recording\u2026";
    }
  }
  void theControlsFollowTheCapture() {
    QFETCH(bool, desktop);
    QFETCH(bool, paused);
    QFETCH(bool, changingState);
    QFETCH(bool, stopping);
    QFETCH(QString, word);
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, desktop);
    inputs.paused = paused;
    inputs.changingState = changingState;
    inputs.stopping = stopping;
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    // Pause, Resume and Marker need a capture that is neither changing its state nor being saved.
    // Stop depends on `stopping` alone, so the user can end a recording while a pause is still
    // being made.
    const bool controls = !changingState && !stopping;
    QAbstractButton* toggle = named(panel, paused ? "Resume" : "Pause");
    QVERIFY(toggle);
    QCOMPARE(toggle->isEnabled(), controls);
    QCOMPARE(named(panel, "Marker")->isEnabled(), controls);
    QAbstractButton* stop = named(panel, desktop ? (stopping ? "Saving\u2026" : "Stop") : "Stop");
    QVERIFY(stop);
    QCOMPARE(stop->isEnabled(), !stopping);
    const QStringList texts = shownTexts(panel);
    const QStringList names = accessibleNames(panel);
    if (desktop) {
      QVERIFY(texts.contains(word));
      QVERIFY(names.contains("Saved audio 00:11"));
    } else {
      // At full height the saved time and the state word form one accessible name, for example
      // "Saved audio 00:11 Paused"; in the card the word is a text of its own.
      QVERIFY2(names.contains("Saved audio 00:11 " + word), qPrintable(names.join(" | ")));
    }
    // The note about the pause belongs to the card only. It follows `paused` and so stays while a
    // paused recording is being saved.
    QCOMPARE(texts.contains("The pause stays in your recording timeline."), desktop && paused);
    QVERIFY(desktop_testing::unnamedControls(panel).isEmpty());
    // Pressed in every row, enabled or not. When stopping, the three counts must be 0; while a
    // pause is under way only Stop may count.
    toggle->click();
    named(panel, "Marker")->click();
    stop->click();
    QCOMPARE(calls.counts[paused ? "resume" : "pause"], controls ? 1 : 0);
    QCOMPARE(calls.counts["marker"], controls ? 1 : 0);
    QCOMPARE(calls.counts["stop"], stopping ? 0 : 1);
  }

  // Stop pressed, in the card and at full height: the focus stays with the
  // panel as the button is disabled while the recording is saved, not on
  // whatever follows the panel in the window (the library beside it).
  void stoppingKeepsTheFocusInThePanel_data() { bothLayouts(); }
  void stoppingKeepsTheFocusInThePanel() {
    QFETCH(bool, desktop);
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, desktop);
    Window window;
    HeroCapturePanel* panel = window.activePanel(inputs, QStringLiteral("Organize note"));
    QVERIFY(panel);
    QAbstractButton* stop = named(panel, "Stop");
    QVERIFY(stop);
    // The button has to hold the focus before it is disabled, since it is the disabling that would
    // make Qt pass the focus on.
    stop->setFocus(Qt::MouseFocusReason);
    QCOMPARE(QApplication::focusWidget(), stop);
    inputs.stopping = true;
    panel->setInputs(inputs);
    desktop_testing::settle();
    QVERIFY(!stop->isEnabled());
    QWidget* focused = QApplication::focusWidget();
    // Being inside the panel is enough; which widget holds the focus is left open, because no
    // control has to take over while the recording is saved. On a failure the name of the widget
    // that got it is printed.
    QVERIFY2(focused && panel->isAncestorOf(focused),
             qPrintable(focused ? desktop_testing::accessibleName(focused) : QStringLiteral("nothing")));
  }

  // Space on Pause: the button is disabled while the pause is made, the
  // panel holds the focus meanwhile, and Resume, which takes its place, has
  // it back; then the same from Resume to Pause.
  void thePressedControlKeepsTheFocus_data() { bothLayouts(); }
  void thePressedControlKeepsTheFocus() {
    QFETCH(bool, desktop);
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, desktop);
    Window window;
    HeroCapturePanel* panel = window.activePanel(inputs, QStringLiteral("Original"));
    QVERIFY(panel);
    named(panel, "Pause")->setFocus(Qt::TabFocusReason);
    // Two rounds, each building on the last: the second sets no focus itself but presses Space on
    // whatever the first one left focused. It thus works only if Resume really got the focus back.
    for (const auto& [press, replacement, paused] : {std::tuple{"Pause", "Resume", true}, {"Resume", "Pause", false}}) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      QCOMPARE(calls.counts[QString::fromLatin1(press).toLower()], 1);
      // First the change under way, with both controls disabled, then the finished state. Giving
      // the inputs in two steps makes the panel remember, across a redraw, that the focus belongs
      // to the toggle.
      inputs.changingState = true;
      panel->setInputs(inputs);
      desktop_testing::settle();
      QVERIFY(panel->isAncestorOf(QApplication::focusWidget()));
      inputs.changingState = false;
      inputs.paused = paused;
      panel->setInputs(inputs);
      desktop_testing::settle();
      QWidget* focused = QApplication::focusWidget();
      // Compared by accessible name and not by pointer, so it does not matter whether the panel
      // reuses one button for Pause and Resume or has two.
      QVERIFY2(focused && desktop_testing::accessibleName(focused) == QString::fromLatin1(replacement),
               qPrintable(focused ? desktop_testing::accessibleName(focused) : QStringLiteral("nothing")));
    }
  }

  // A recording started from the pre-record view: the view that replaces
  // it, the recording's, has the focus on its first control, and a stopped
  // one hands it on to the saved view's; the panel opened anew takes it on
  // its first control too.
  void aNewViewTakesTheFocus() {
    Calls calls;
    HeroCaptureInputs inputs = base(calls);
    Window window;
    HeroCapturePanel* panel = window.activePanel(inputs, QStringLiteral("Quick recording menu"));
    QVERIFY(panel);
    QVERIFY(panel->focusFirstAction());
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QStringLiteral("Close recording panel"));
    named(panel, "Start recording")->setFocus(Qt::TabFocusReason);
    // During the start "Start recording" is disabled, and so are the import and close buttons, so
    // the panel must keep the focus without any of these controls to give it to.
    inputs.starting = true;
    panel->setInputs(inputs);
    desktop_testing::settle();
    QVERIFY(panel->isAncestorOf(QApplication::focusWidget()));
    // Replaces the whole set of inputs, which also clears `starting`. The view changes with it,
    // and the control that had the focus before belongs to the view that went away.
    inputs = recording(calls, true);
    panel->setInputs(inputs);
    desktop_testing::settle();
    QCOMPARE(panel->view(), View::recording);
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QStringLiteral("Collapse to pill"));
    named(panel, "Stop")->setFocus(Qt::TabFocusReason);
    inputs.stopping = true;
    panel->setInputs(inputs);
    desktop_testing::settle();
    // Goes from saving straight to the saved view. The focus was on Stop, in the recording view,
    // so this checks that it is handed to the new view's first control and not left on a hidden
    // button.
    inputs = base(calls);
    inputs.lastCapture = noteTitled("Standup");
    panel->setInputs(inputs);
    desktop_testing::settle();
    QCOMPARE(panel->view(), View::saved);
    QWidget* focused = QApplication::focusWidget();
    // isVisible() is asked as well because a hidden widget of the earlier view would also be a
    // descendant of the panel.
    QVERIFY2(focused && panel->isAncestorOf(focused) && focused->isVisible(),
             qPrintable(focused ? desktop_testing::accessibleName(focused) : QStringLiteral("nothing")));
    QCOMPARE(desktop_testing::accessibleName(focused), QStringLiteral("Close recording panel"));
  }

  // Stop pressed, and the saved view's editor comes a redraw after the
  // view: the focus stays in the panel meanwhile, never on a control
  // beside it, and goes to the editor's first control once it is there.
  void theSavedEditorTakesTheFocusWhenItComes() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    Window window;
    HeroCapturePanel* panel = window.activePanel(inputs, QStringLiteral("Quick recording menu"));
    QVERIFY(panel);
    named(panel, "Stop")->setFocus(Qt::TabFocusReason);
    inputs.stopping = true;
    panel->setInputs(inputs);
    inputs = base(calls);
    inputs.lastCapture = noteTitled("Standup");
    // A label stands in the editor's place first. It offers no control to focus, so the panel has
    // to hold the focus itself and still remember that it owes it to the view.
    inputs.savedEditor = new QLabel(QStringLiteral("Loading the recording"));
    panel->setInputs(inputs);
    desktop_testing::settle();
    QVERIFY(panel->isAncestorOf(QApplication::focusWidget()));
    // Takes the label's place; the panel deletes the label. The view stays the saved one, so it
    // must be the arrival of a control, not a change of view, that moves the focus.
    inputs.savedEditor = titleEditor();
    panel->setInputs(inputs);
    desktop_testing::settle();
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QStringLiteral("Save title"));
  }

  // A recording that starts from the shortcut, or stops, passes through
  // the view before a recording: no control of it, nor any other on the
  // way, takes the focus; the view it goes to gives it to its first one.
  void noControlTakesTheFocusOnTheWay_data() {
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a recording started by the shortcut") << true << "Collapse to pill";
    QTest::newRow("a recording stopped") << false << "Save title";
  }
  void noControlTakesTheFocusOnTheWay() {
    QFETCH(bool, starts);
    QFETCH(QString, expected);
    Calls calls;
    HeroCaptureInputs inputs = starts ? base(calls) : recording(calls, true);
    Window window;
    HeroCapturePanel* panel = window.activePanel(inputs, QStringLiteral("Quick recording menu"));
    QVERIFY(panel);
    QStringList taken;
    const QMetaObject::Connection watch =
        connect(qApp, &QApplication::focusChanged, this, [&taken](QWidget*, QWidget* now) {
          // Records the widgets that accept focus by their policy. One with Qt::NoFocus can still
          // be given the focus from code, as a mere holder of it, and is not counted as a control
          // that took it.
          if (now && now->focusPolicy() != Qt::NoFocus) taken << desktop_testing::accessibleName(now);
        });
    if (starts) {
      QVERIFY(panel->focusFirstAction());
      // Forgets the close button, which was focused as the panel opened; from here on only what
      // happens after the shortcut counts.
      taken.clear();
      // Called before the inputs show any start. The redraw that follows still gives the idle
      // view, and without the hold its first control could take the focus again and be announced
      // on the way.
      panel->holdFocusForRecording();
      // Its turns before the start shows: the same view, redrawn.
      panel->setInputs(inputs);
      desktop_testing::settle();
      inputs.starting = true;
      panel->setInputs(inputs);
      desktop_testing::settle();
      inputs = recording(calls, true);
    } else {
      named(panel, "Stop")->setFocus(Qt::TabFocusReason);
      taken.clear();
      inputs.stopping = true;
      panel->setInputs(inputs);
      desktop_testing::settle();
      // No last note yet: for one redraw the panel is neither recording nor saved and falls back
      // to the pre-record view. The note and the editor come only in the step after it.
      inputs = base(calls);
      panel->setInputs(inputs);
      desktop_testing::settle();
      inputs.lastCapture = noteTitled("Standup");
      inputs.savedEditor = titleEditor();
    }
    panel->setInputs(inputs);
    desktop_testing::settle();
    // Must come before the end of the test: `taken` is destroyed before the window, and the focus
    // changes as the window goes, which would call the watcher with a list that no longer exists.
    disconnect(watch);
    // The whole list is compared, so a control that held the focus only briefly fails the test
    // even if the right one has it in the end.
    QVERIFY2(taken == QStringList{expected}, qPrintable(taken.join(QStringLiteral(", "))));
  }

  // A press of Pause, then of Resume, lands on the same button: the note
  // that a pause stays in the timeline takes a place kept for it. Its
  // place is empty while the recording runs.
  void pausingKeepsTheControlsInPlace() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    desktop_testing::settle();
    // Gives a button's rectangle in the panel's coordinates, so that position and size are
    // compared together. A missing button gives an empty rectangle, and two missing ones would
    // compare equal; the check that `pause` is not empty rules that out.
    const auto placeOf = [panel](const char* name) {
      QWidget* button = named(panel, name);
      return button ? QRect(button->mapTo(panel, QPoint(0, 0)), button->size()) : QRect();
    };
    const QRect pause = placeOf("Pause");
    const QRect marker = placeOf("Marker");
    QVERIFY(!pause.isEmpty());
    QVERIFY(!shownTexts(panel).contains("The pause stays in your recording timeline."));
    inputs.paused = true;
    panel->setInputs(inputs);
    desktop_testing::settle();
    // The note has to be shown at the moment the places are compared. Otherwise equal places would
    // prove nothing about the room kept for it.
    QVERIFY(shownTexts(panel).contains("The pause stays in your recording timeline."));
    QCOMPARE(placeOf("Resume"), pause);
    QCOMPARE(placeOf("Marker"), marker);
    inputs.paused = false;
    panel->setInputs(inputs);
    desktop_testing::settle();
    QCOMPARE(placeOf("Pause"), pause);
  }

  // The elapsed time at every size reads as one label.
  void theElapsedTime_data() {
    QTest::addColumn<std::int64_t>("elapsedMs");
    QTest::addColumn<QString>("shown");
    // Seconds are cut off, not rounded: 59'999 / 1000 is 59, so the label reads 00:59, where
    // rounding would give 01:00. The braces give the value the column's exact type, which Qt Test
    // requires.
    QTest::newRow("just under a minute") << std::int64_t{59'999} << "00:59";
    QTest::newRow("a minute") << std::int64_t{60'000} << "01:00";
    // Minutes are not carried into hours: 6'000'000 ms is 6'000 s, or 100 minutes and 0 seconds,
    // and the field simply grows to three digits.
    QTest::newRow("a hundred minutes") << std::int64_t{6'000'000} << "100:00";
  }
  void theElapsedTime() {
    QFETCH(std::int64_t, elapsedMs);
    QFETCH(QString, shown);
    Calls calls;
    Window window;
    for (bool desktop : {true, false}) {
      HeroCaptureInputs inputs = recording(calls, desktop);
      inputs.elapsedMs = elapsedMs;
      HeroCapturePanel* panel = window.panel(inputs);
      auto* elapsed = panel->findChild<QLabel*>("elapsed");
      QVERIFY(elapsed);
      QCOMPARE(elapsed->text(), shown);
      QCOMPARE(desktop_testing::accessibleName(elapsed), "Elapsed recording time " + shown);
      // Both layouts use one window, so the first panel is removed before the next is added; its
      // parent then forgets it and does not delete it again.
      delete panel;
    }
    // The values are in the order of the struct: paused, stopping, elapsed time, and the two
    // actions, left empty here as nothing is pressed.
    HeroCapturePill pill({false, false, elapsedMs, {}, {}});
    QCOMPARE(pill.findChild<QLabel*>("elapsed")->text(), shown);
    HeroCapturePopoverInputs popover;
    popover.active = true;
    popover.elapsedMs = elapsedMs;
    HeroCapturePopover menu(popover);
    QCOMPARE(menu.findChild<QLabel*>("elapsed")->text(), shown);
  }

  // The transcript's rows: header, placeholder or segments, visible markers.
  void theTranscriptRows() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    // Of the two markers the second is removed, so the rows come to three: header, placeholder and
    // "Intro". A count of four would mean that removed markers are shown.
    inputs.markers = {marker("Intro", 1'500'000'000), marker("Gone", 2'000'000'000, true)};
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    // The reference is kept across the setInputs() calls below. That works because the panel fills
    // the same model again and does not make a new one.
    CaptureTranscriptModel& rows = panel->transcript()->rows();
    QCOMPARE(rows.rowCount(), 3);
    QCOMPARE(rows.rowKind(0), CaptureTranscriptModel::Row::header);
    QCOMPARE(rows.data(rows.index(0), Qt::DisplayRole).toString(), QStringLiteral("TRANSCRIPT"));
    QCOMPARE(rows.rowKind(1), CaptureTranscriptModel::Row::placeholder);
    QCOMPARE(rows.data(rows.index(1), Qt::DisplayRole).toString(),
             QStringLiteral("Your words will appear here after transcription."));
    QCOMPARE(rows.data(rows.index(1), CaptureTranscriptModel::kNoteRole).toString(),
             QStringLiteral("Audio is being saved. After stopping, choose Transcribe."));
    QCOMPARE(rows.data(rows.index(2), Qt::DisplayRole).toString(), QStringLiteral("Intro \u00b7 00:01"));

    // Segments take the placeholder's place; the preview's status heads it.
    inputs.liveSegments = {segment("", 61'000, "Hello"), segment("Speaker 1", 62'000, "World")};
    inputs.liveStatus = QStringLiteral("Microphone \u00b7 Provisional preview \u00b7 transcribing saved audio locally");
    inputs.onTurnOffPreview = calls.counting("preview off");
    panel->setInputs(inputs);
    QCOMPARE(rows.rowCount(), 4);
    QCOMPARE(rows.data(rows.index(0), Qt::DisplayRole).toString(), *inputs.liveStatus);
    QCOMPARE(rows.data(rows.index(1), CaptureTranscriptModel::kCaptionRole).toString(), QStringLiteral("01:01"));
    QCOMPARE(rows.data(rows.index(2), CaptureTranscriptModel::kCaptionRole).toString(),
             QStringLiteral("Speaker 1 \u00b7 01:02"));
    QCOMPARE(rows.data(rows.index(2), Qt::DisplayRole).toString(), QStringLiteral("World"));
    QCOMPARE(rows.rowKind(3), CaptureTranscriptModel::Row::marker);
    named(panel, "Turn off preview")->click();
    QCOMPARE(calls.counts["preview off"], 1);

    // Back to no segments: the placeholder returns, in its preview form.
    inputs.liveSegments.clear();
    // Added behind the removed marker, so it is third in the inputs but second among the visible
    // ones: header, placeholder, "Intro", then "Outro" at row 3.
    inputs.markers.push_back(marker("Outro", 3'000'000'000));
    // The preview's status is still set, and it decides the wording: the placeholder speaks of the
    // preview although the recording is paused. rowTexts() checks the paused wording, which
    // applies without a status.
    inputs.paused = true;
    panel->setInputs(inputs);
    QCOMPARE(rows.rowCount(), 4);
    QCOMPARE(rows.data(rows.index(1), Qt::DisplayRole).toString(), QStringLiteral("Listening for saved speech\u2026"));
    QCOMPARE(rows.data(rows.index(1), CaptureTranscriptModel::kNoteRole).toString(),
             QStringLiteral("This preview is temporary. Saved audio remains the source for the final transcript."));
    QCOMPARE(rows.data(rows.index(3), Qt::DisplayRole).toString(), QStringLiteral("Outro \u00b7 00:03"));
  }

  // A row is measured again when its text changes, and only then keeps
  // its height.
  void rowsGrowWithTheirText() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, false);
    inputs.liveSegments = {segment("", 0, "Short."), segment("", 1'000, "Next.")};
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    // Lets the list lay out its rows first; the rectangles read below are those of that layout.
    QCoreApplication::processEvents();
    zelvan::ui::CaptureTranscript* list = panel->transcript();
    const int shortHeight = list->visualRect(list->rows().index(1)).height();
    QString longer;
    // The sentence has 46 characters with its trailing space, so sixty of them make 2'760, far
    // more than one line at this width. The height can then be compared by a wide factor, without
    // depending on a font's exact measures.
    for (int i = 0; i < 60; ++i) longer += QStringLiteral("and then the team went over the figures again ");
    inputs.liveSegments[0] = segment("", 0, longer.toStdString());
    panel->setInputs(inputs);
    QCoreApplication::processEvents();
    const int longHeight = list->visualRect(list->rows().index(1)).height();
    QVERIFY2(longHeight > 3 * shortHeight, qPrintable(QString("%1 %2").arg(shortHeight).arg(longHeight)));
    // QRect::bottom() is the last pixel row inside the rectangle, hence the + 1. The next row must
    // start right under the grown one, with neither overlap nor gap.
    QCOMPARE(list->visualRect(list->rows().index(2)).top(), list->visualRect(list->rows().index(1)).bottom() + 1);
    inputs.liveSegments[0] = segment("", 0, "Short.");
    panel->setInputs(inputs);
    QCoreApplication::processEvents();
    // Back to the first text, back to the first height: a list that only let rows grow, or kept an
    // old measurement, would fail here.
    QCOMPARE(list->visualRect(list->rows().index(1)).height(), shortHeight);
  }

  // The desktop card's rows are as high as their texts in the faces they
  // are drawn in: a long segment in the card's sans-serif, a marker's chip
  // in its own, with its time whole.
  void rowsHoldTheirTextInTheFaceTheyAreDrawnIn() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    QString longer;
    for (int i = 0; i < 12; ++i) longer += QStringLiteral("and then the team went over the figures again ");
    inputs.liveSegments = {segment("", 0, longer.toStdString())};
    inputs.markers = {marker("", 3'000'000'000)};
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    desktop_testing::settle();
    zelvan::ui::CaptureTranscript* list = panel->transcript();
    // Measures with font metrics of the test's own, so that the expected height does not come from
    // the code being checked.
    const auto face = [](int pixels) {
      QFont font(QString::fromLatin1(zelvan::ui::kSansFamily));
      font.setPixelSize(pixels);
      return QFontMetrics(font);
    };
    const int textWidth = list->viewport()->width() - 24;
    const int segmentText =
        face(14).boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, longer).height();
    const QRect segmentRow = list->visualRect(list->rows().index(1));
    QVERIFY2(segmentRow.height() >= segmentText,
             qPrintable(QStringLiteral("a row of %1 px for %2 px of text").arg(segmentRow.height()).arg(segmentText)));
    QCOMPARE(list->rows().data(list->rows().index(2), Qt::DisplayRole).toString(), QStringLiteral("Marker \u00b7 00:03"));
    // The chip's text is checked first, to be sure that this row is the marker and holds its time;
    // its height is then compared with one line of its own, smaller face.
    QVERIFY(list->visualRect(list->rows().index(2)).height() >= face(12).height() + 16);
  }

  // A long preview status wraps in the card's narrow header, which grows
  // to show all of it.
  void theHeaderShowsAWrappedStatus() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    inputs.liveStatus = QStringLiteral("Microphone \u00b7 Provisional preview \u00b7 may change in the final transcript");
    inputs.onTurnOffPreview = calls.counting("preview off");
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    QCoreApplication::processEvents();
    QWidget* header = panel->transcript()->header();
    // The height the header's layout needs at the width it really has. A header sized for one line
    // would be lower than this as soon as the status wraps.
    const int needed = header->heightForWidth(header->width());
    QVERIFY2(header->height() >= needed, qPrintable(QString("%1 < %2").arg(header->height()).arg(needed)));
    QVERIFY(panel->transcript()->turnOffPreview()->isVisibleTo(panel));
  }

  // Texts of single rows, from what the engine and the preview may hold.
  void rowTexts() {
    // The time is cut to whole seconds, 61'999'999'999 ns to 61 s, so 01:01. An empty label falls
    // back to "Marker".
    QCOMPARE(CaptureTranscriptModel::markerChip(marker("", 61'999'999'999)), QStringLiteral("Marker \u00b7 01:01"));
    // A label that is not a string is treated like a missing one, and a time of 0 is still a time:
    // it is shown as 00:00 and not dropped.
    QCOMPARE(CaptureTranscriptModel::markerChip(parsed(R"({"label":7,"at_ns":0})")),
             QStringLiteral("Marker \u00b7 00:00"));
    // A time that is no number is left out together with its separator, just as when the field is
    // absent.
    QCOMPARE(CaptureTranscriptModel::markerChip(parsed(R"({"label":"Chorus","at_ns":"soon"})")),
             QStringLiteral("Chorus"));
    QCOMPARE(CaptureTranscriptModel::markerChip(parsed(R"({"label":"Chorus"})")), QStringLiteral("Chorus"));
    QVERIFY(!CaptureTranscriptModel::markerVisible(parsed(R"({"removed":true})")));
    // Only the boolean true hides a marker; the string "true" does not. With malformed data a
    // marker is shown rather than lost.
    QVERIFY(CaptureTranscriptModel::markerVisible(parsed(R"({"removed":"true"})")));
    QCOMPARE(CaptureTranscriptModel::segmentCaption(parsed(R"({"speaker_label":"","start_ms":61000})")),
             QStringLiteral("01:01"));
    QCOMPARE(CaptureTranscriptModel::segmentCaption(parsed(R"({"speaker_label":"Ana"})")), QStringLiteral("Ana"));
    // With neither a usable speaker nor a usable time the caption is empty, with no stray
    // separator.
    QCOMPARE(CaptureTranscriptModel::segmentCaption(parsed(R"({"speaker_label":null,"start_ms":"x"})")), QString());
    QCOMPARE(CaptureTranscriptModel::placeholderNote(std::nullopt, true),
             QStringLiteral("Recording is paused. After stopping, choose Transcribe."));
  }

  // With live translation on, a segment shows its translation, or its
  // text marked as pending, unless the user chose the original.
  void translatedSegments() {
    // Declared before the window because the panel keeps a bare pointer to it and does not own it.
    // The controls below are different: the panel takes those over.
    TableTranslation translation;
    translation.table = {{"Hola", "Hello"}};
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, false);
    // Three cases in one list: a text with a translation, one without, and one whose text is a
    // number. The last is shown as an empty row and still takes its place, so the rows after the
    // header match the segments one to one.
    inputs.liveSegments = {segment("", 0, "Hola"), segment("", 1'000, "Adios"), parsed(R"({"text":5})")};
    inputs.liveTranslation = &translation;
    auto* controls = new QPushButton(QStringLiteral("Original"));
    inputs.liveTranslationControls = controls;
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    CaptureTranscriptModel& rows = panel->transcript()->rows();
    QVERIFY(controls->isVisibleTo(panel));
    QCOMPARE(rows.data(rows.index(1), Qt::DisplayRole).toString(), QStringLiteral("Hello"));
    QCOMPARE(rows.data(rows.index(1), CaptureTranscriptModel::kNoteRole).toString(), QString());
    QCOMPARE(rows.data(rows.index(2), Qt::DisplayRole).toString(), QStringLiteral("Adios"));
    QCOMPARE(rows.data(rows.index(2), CaptureTranscriptModel::kNoteRole).toString(),
             QStringLiteral("Original \u00b7 translation pending"));
    QCOMPARE(rows.data(rows.index(3), Qt::DisplayRole).toString(), QString());
    // With the original chosen, "Hola" is shown as spoken and "Adios" loses its pending line,
    // since no translation is being waited for on screen.
    translation.original = true;
    panel->setInputs(inputs);
    QCOMPARE(rows.data(rows.index(1), Qt::DisplayRole).toString(), QStringLiteral("Hola"));
    QCOMPARE(rows.data(rows.index(2), CaptureTranscriptModel::kNoteRole).toString(), QString());
    translation.isOn = false;
    // Set back so that only `isOn` can explain the untranslated text that follows. The table still
    // holds "Hello", and it must not be used while translation is off.
    translation.original = false;
    panel->setInputs(inputs);
    QCOMPARE(rows.data(rows.index(1), Qt::DisplayRole).toString(), QStringLiteral("Hola"));
    QVERIFY(!controls->isVisibleTo(panel));
  }

  // The source line names the title being recorded, else this device.
  void theSourceLine() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    // The ampersand has to come through unchanged: Qt can read a single one in a text as the mark
    // of a shortcut key and drop it.
    inputs.sourceLabel = QStringLiteral("Microphone & computer");
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    const auto sourceName = [&] { return accessibleNames(panel); };
    QVERIFY(sourceName().contains("Microphone & computer \u00b7 This device"));
    // An empty title counts as none, although the optional holds a value, so the line still ends
    // in "This device".
    inputs.recordingTitle = QStringLiteral("");
    panel->setInputs(inputs);
    QVERIFY(sourceName().contains("Microphone & computer \u00b7 This device"));
    inputs.recordingTitle = QStringLiteral("Design review");
    panel->setInputs(inputs);
    QVERIFY(sourceName().contains("Microphone & computer \u00b7 Design review"));
  }

  // Each new text of the error line is announced once; the same text
  // given again is not. The private session's display runs this case.
  void theErrorLineIsALiveRegion() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    alerts.clear();
    // From here on events reach the recorder until the handler is set back to null. It is
    // installed before the panel is made, so that the first check covers the panel's creation too.
    QAccessible::installUpdateHandler(recordAlert);
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    QCOMPARE(alerts.size(), std::size_t{0});
    inputs.failureCode = QStringLiteral("queue_overflow");
    panel->setInputs(inputs);
    QCOMPARE(alerts.size(), std::size_t{1});
    // Only the time moves on and the code is the same. Setting the error text again on each tick
    // would have a screen reader repeat it every second.
    inputs.elapsedMs += 1'000;
    panel->setInputs(inputs);
    QCOMPARE(alerts.size(), std::size_t{1});
    inputs.failureCode = QStringLiteral("storage_failure");
    panel->setInputs(inputs);
    QAccessible::installUpdateHandler(nullptr);
    QCOMPARE(alerts.size(), std::size_t{2});
    QCOMPARE(panel->errorLine()->text(), QStringLiteral("storage_failure"));
  }

  // A start button that cannot start reads like every other disabled
  // control: the theme's disabled pair, at 4.5:1 or more.
  void aDisabledStartIsReadable_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::newRow("light") << Brightness::light;
    QTest::newRow("dark") << Brightness::dark;
  }
  void aDisabledStartIsReadable() {
    QFETCH(Brightness, brightness);
    const CaptureColors colors = CaptureColors::of(brightness);
    const StateInks inks = stateInks(themeColors(brightness));
    QCOMPARE(colors.disabledText, inks.disabled.text);
    QCOMPARE(colors.disabledFill, inks.disabled.background);
    // 4.5:1 is the contrast that the accessibility guidelines ask for in normal text. Both colors
    // are compared with the theme's above, so this also holds the theme itself to that ratio.
    QVERIFY2(contrastRatio(colors.disabledText, colors.disabledFill) >= 4.5,
             qPrintable(QString::number(contrastRatio(colors.disabledText, colors.disabledFill))));
  }

  // The recording red on the stop button in either appearance.
  void theRecordingRedInBothAppearances_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::addColumn<QColor>("red");
    QTest::newRow("light") << Brightness::light << QColor(0xBF, 0x3B, 0x26);
    QTest::newRow("dark") << Brightness::dark << QColor(0xF0, 0x65, 0x4C);
  }
  void theRecordingRedInBothAppearances() {
    QFETCH(Brightness, brightness);
    QFETCH(QColor, red);
    QCOMPARE(CaptureColors::of(brightness).recording, red);
    Calls calls;
    for (bool desktop : {true, false}) {
      Window window(brightness);
      HeroCapturePanel* panel = window.panel(recording(calls, desktop));
      QAbstractButton* stop = named(panel, "Stop");
      QVERIFY(stop);
      const QImage image = stop->grab().toImage();
      // Samples the middle of the button's width, 4 pixels from its top: inside the fill but above
      // the text, whose pixels would have another color.
      QCOMPARE(image.pixelColor(image.width() / 2, 4), red);
    }
    Window window(brightness);
    // Placed in the themed window, as it takes its colors from the theme around it. It is added
    // before the window is shown and so appears with it.
    auto* pill = new HeroCapturePill({false, false, 1'000, {}, {}}, &window.root);
    window.root.show();
    const QImage image = named(pill, "Stop recording")->grab().toImage();
    QCOMPARE(image.pixelColor(image.width() / 2, 4), red);
  }

  // The pill: one button back to the panel, and the stop button.
  void thePill_data() {
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("stop");
    QTest::newRow("recording") << false << false << "Recording" << "Stop recording";
    QTest::newRow("paused") << true << false << "Paused" << "Stop recording";
    // Unlike the panel, the pill keeps its state word while the recording is saved. What changes
    // is its stop button, which is renamed and disabled.
    QTest::newRow("stopping") << false << true << "Recording" << "Saving recording";
  }
  void thePill() {
    QFETCH(bool, paused);
    QFETCH(bool, stopping);
    QFETCH(QString, word);
    QFETCH(QString, stop);
    int expands = 0;
    int stops = 0;
    HeroCapturePill pill({paused, stopping, 75'000, [&] { ++expands; }, [&] { ++stops; }});
    QVERIFY(shownTexts(&pill).contains(word));
    QAbstractButton* stopButton = named(&pill, stop);
    QVERIFY(stopButton);
    QCOMPARE(stopButton->toolTip(), stop);
    QCOMPARE(stopButton->isEnabled(), !stopping);
    stopButton->click();
    // Pressed when stopping too: the way back to the panel stays open, so `expands` is 1 in each
    // row while `stops` is 0 in the last.
    pill.body()->click();
    QCOMPARE(stops, stopping ? 0 : 1);
    QCOMPARE(expands, 1);
    QCOMPARE(desktop_testing::accessibleName(pill.body()), "01:15 " + word);
    QVERIFY(desktop_testing::unnamedControls(&pill).isEmpty());
  }

  // The pill given the same inputs again renames nothing: a screen reader
  // hears its name change only with the time or the state. The private
  // session's display runs this case.
  void thePillRenamesOnlyOnAChange() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    Window window;
    auto* pill = new HeroCapturePill({false, false, 1'000, {}, {}}, &window.root);
    window.root.show();
    // Cleared after the window is shown, since making and showing the pill may already have named
    // its parts.
    renamed.clear();
    QAccessible::installUpdateHandler(recordRename);
    pill->setInputs({false, false, 1'000, {}, {}});
    // 1'400 ms is still shown as 00:01, so nothing a user could read has changed and no name may
    // be set again. At 2'000 ms the text becomes 00:02.
    pill->setInputs({false, false, 1'400, {}, {}});
    const std::size_t unchanged = renamed.size();
    pill->setInputs({false, false, 2'000, {}, {}});
    QAccessible::installUpdateHandler(nullptr);
    QCOMPARE(unchanged, std::size_t{0});
    // Only the body's events are counted here, as other objects of the pill may report a change of
    // their own. One event for one new second is what a screen reader should hear.
    QCOMPARE(std::count(renamed.begin(), renamed.end(), pill->body()), 1);
    QCOMPARE(desktop_testing::accessibleName(pill->body()), "00:02 Recording");
  }

  // The quick menu: the running block or the new-recording button, the
  // last note and the processing status.
  void thePopover_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("starting");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<bool>("last");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("idle, nothing saved") << false << false << false << false << "" << "New recording" << true;
    QTest::newRow("starting") << false << true << false << true << "" << "Starting\u2026" << false;
    QTest::newRow("recording") << true << false << false << true << "Transcribing" << "Stop" << true;
    QTest::newRow("stopping") << true << false << true << true << "" << "Saving\u2026" << false;
  }
  void thePopover() {
    QFETCH(bool, active);
    QFETCH(bool, starting);
    QFETCH(bool, stopping);
    QFETCH(bool, last);
    QFETCH(QString, status);
    QFETCH(QString, button);
    QFETCH(bool, enabled);
    Calls calls;
    HeroCapturePopoverInputs inputs;
    inputs.active = active;
    inputs.starting = starting;
    inputs.stopping = stopping;
    inputs.canRecord = !active;
    inputs.elapsedMs = 5'000;
    inputs.savedDurationMs = 4'000;
    if (last) inputs.lastRecording = noteTitled("Quarterly planning");
    // An empty status in the table stands for none, so the optional is left unset and not given an
    // empty text.
    if (!status.isEmpty()) inputs.jobStatus = status;
    inputs.onNewRecording = calls.counting("new");
    inputs.onStop = calls.counting("stop");
    inputs.onOpenApp = calls.counting("app");
    inputs.onSettings = calls.counting("settings");
    // The action comes with the note: without one there is no title button to press, and its count
    // stays 0.
    if (last) inputs.onOpenLast = calls.counting("open");
    HeroCapturePopover popover(inputs);
    QVERIFY(popover.maximumWidth() <= 340);
    const QStringList texts = shownTexts(&popover);
    QAbstractButton* main = named(&popover, button);
    QVERIFY2(main, qPrintable(texts.join(" | ")));
    QCOMPARE(main->isEnabled(), enabled);
    QVERIFY(texts.contains("LAST NOTE"));
    QCOMPARE(texts.contains("No saved recording yet."), !last);
    // The last note's button carries the note's title as its name, so it is found by that title
    // and is missing when no note was saved.
    QCOMPARE(named(&popover, "Quarterly planning") != nullptr, last);
    QCOMPARE(texts.contains(status), !status.isEmpty());
    QCOMPARE(texts.contains("Recording \u00b7 saved audio 00:04"), active);
    main->click();
    named(&popover, "Open quadrel")->click();
    named(&popover, "Settings")->click();
    if (last) named(&popover, "Quarterly planning")->click();
    // The main button calls the action for the state it is in: Stop while a recording is active, a
    // new recording otherwise. In the two rows where it is disabled, the press must not count.
    QCOMPARE(calls.counts[active ? "stop" : "new"], enabled ? 1 : 0);
    QCOMPARE(calls.counts["app"], 1);
    QCOMPARE(calls.counts["settings"], 1);
    QCOMPARE(calls.counts["open"], last ? 1 : 0);
    QVERIFY(desktop_testing::unnamedControls(&popover).isEmpty());
  }

  // A change of inputs keeps the focus where it was: a keyboard user on
  // Marker stays there while the recording notifies.
  void focusSurvivesARebuild() {
    Calls calls;
    HeroCaptureInputs inputs = recording(calls, true);
    Window window;
    HeroCapturePanel* panel = window.panel(inputs);
    window.root.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window.root));
    QAbstractButton* marker = named(panel, "Marker");
    marker->setFocus();
    // Five steps of 20 ms take the elapsed time from 12'000 to 12'100 ms, like the quick
    // succession of changes during a recording. The labels still read the same second, yet each
    // step goes through setInputs().
    for (int chunk = 0; chunk < 5; ++chunk) {
      inputs.elapsedMs += 20;
      inputs.savedDurationMs += 20;
      panel->setInputs(inputs);
    }
    // Compared by pointer: the very same button must still exist and have the focus, which a panel
    // that rebuilt its controls on each change could not offer.
    QCOMPARE(QApplication::focusWidget(), marker);
  }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated moc code has to be included below,
// after the class is complete.
ZELVAN_QT_TEST_MAIN(HeroCaptureTest)
#include "hero_capture_test.moc"
