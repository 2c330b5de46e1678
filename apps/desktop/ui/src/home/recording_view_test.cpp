// The recording library and the recording detail over the real engine
// (through the logging engine, whose log gives the commands back), with a
// scripted player and a clock of the test's own.
#include "home/recording_view.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

#include "accessible_names.h"
#include "event_pump.h"
#include "height_changes.h"
#include "home/home_screen.h"
#include "home/screen_inputs.h"
#include "notes/documents_workspace.h"
#include "qt_test.h"
#include "speech/audio_tools.h"
#include "speech/speaker_tools.h"
#include "testing/controller_rig.h"
#include "widget_lookup.h"
#include "widgets/input_policy.h"
#include "widgets/note_text_editor.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

using zelvan::ui::AudioTools;
using zelvan::ui::RecordingDetailActions;
using zelvan::ui::RecordingDetail;
using zelvan::ui::RecordingListModel;
using zelvan::ui::RecordingView;

namespace recording_view_fixture {

using controller_fixture::parsed;

// A recording record as the engine lists it; `extra` members are merged in.
Value recording(const std::string& id, const std::string& extra = "") {
  std::string text = R"({"title":"Weekly","version":3,"capture":{"recording_id":")" + id +
                     R"(","state":"ready","committed_segments":[{"monotonic_start_ns":0,"duration_ns":65000000000}]})";
  if (!extra.empty()) text += "," + extra;
  return parsed(text + "}");
}

// Two transcript revisions: "r1" with segment "s1" at 4 s, "r2" with "s2" at 9 s.
const char* const kTranscripts =
    R"("transcripts":[{"revision":{"id":"r1","source":"whisper"},"segments":[{"id":"s1","start_ms":4000,"text":"Hello"}]},)"
    R"({"revision":{"id":"r2","source":"whisper"},"segments":[{"id":"s2","start_ms":9000,"text":"Again"}]}])";

QStringList labelTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) texts << label->text();
  }
  return texts;
}

// Initializes the rig's controller and imports a tone under each title.
void importTones(controller_fixture::Rig& rig, const QStringList& titles) {
  wait(rig.controller->initialize());
  const QString wav = rig.root.filePath("tone.wav");
  controller_fixture::writeTone(wav);
  for (const QString& title : titles) wait(rig.controller->importAudio(wav, title));
}

// The detail and library over the rig's controller in a themed window.
struct Shown {
  explicit Shown(NotebookController& controller, RecordingDetailActions actions = {}, QSize size = {1200, 800}) {
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    view = new RecordingView(controller, std::move(actions), &window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.show();
    settle();
  }
  static void settle() {
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  QPushButton* button(const QString& name) { return desktop_testing::named<QPushButton>(view->detail(), name); }
  QWidget window;
  RecordingView* view = nullptr;
};

// Whether the detail's speaker and audio tools have read the notebook.
bool toolsRead(RecordingDetail* detail) {
  auto* speakers = detail->findChild<zelvan::ui::SpeakerTools*>();
  auto* audio = detail->findChild<AudioTools*>();
  return speakers && audio && speakers->reply().has_value() && audio->reply().has_value();
}

// The detail's scrolling page that shows, if any.
QScrollArea* shownPage(RecordingDetail* detail) {
  for (auto* area : detail->findChildren<QScrollArea*>(QStringLiteral("recordingPage"))) {
    if (area->isVisibleTo(detail)) return area;
  }
  return nullptr;
}

// The home over the controller, its library page with the focused
// recording view, in a themed window.
struct ShownHome {
  ShownHome(NotebookController& controller, QSize size) {
    zelvan::ui::HomePages pages;
    pages.recordingView = [](zelvan::ui::NotebookHome& home, QWidget* parent) {
      return zelvan::ui::homeRecordingView(home, parent);
    };
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    home = new zelvan::ui::NotebookHome(controller, nullptr, {}, std::move(pages), &window);
    (new QVBoxLayout(&window))->addWidget(home);
    window.show();
  }
  ~ShownHome() { delete home.data(); }
  QWidget window;
  QPointer<zelvan::ui::NotebookHome> home;
};

}  // namespace recording_view_fixture

using namespace recording_view_fixture;
using controller_fixture::Rig;

class RecordingViewTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsNameTheirRecordingAndItsState_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("audio only") << R"({"title":"Standup","capture":{"recording_id":"a"}})" << "Standup"
                                << "00:00 · Audio saved";
    QTest::newRow("untitled") << R"({"title":"","capture":{"recording_id":"a"}})" << "Untitled recording"
                              << "00:00 · Audio saved";
    QTest::newRow("transcribed with notes")
        << R"({"title":"T","capture":{"recording_id":"a","committed_segments":[{"monotonic_start_ns":0,"duration_ns":125000000000}]},)"
           R"("transcripts":[{"revision":{"id":"r"},"segments":[{"id":"s","start_ms":0,"text":"x"}]}],"generations":[{}]})"
        << "T" << "02:05 · Transcript ready · Notes ready";
    QTest::newRow("empty transcript")
        << R"({"title":"T","capture":{"recording_id":"a"},"transcripts":[{"revision":{"id":"r"},"segments":[]}]})"
        << "T" << "00:00 · Audio saved";
  }
  void rowsNameTheirRecordingAndItsState() {
    QFETCH(QString, record);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    const Note note(parsed(record.toStdString()));
    QCOMPARE(RecordingListModel::title(note), title);
    QCOMPARE(RecordingListModel::subtitle(note), subtitle);
  }

  void generatedNotesSayHowMuchTheyHold_data() {
    QTest::addColumn<QString>("generation");
    QTest::addColumn<QString>("title");
    QTest::newRow("in one piece") << R"({"completed_chunks":1})" << "Generated notes";
    QTest::newRow("complete") << R"({"total_chunks":5,"completed_chunks":5})" << "Generated notes";
    QTest::newRow("partial") << R"({"total_chunks":5,"completed_chunks":2})" << "Partial notes · 2/5 sections";
    QTest::newRow("none yet") << R"({"total_chunks":3})" << "Partial notes · 0/3 sections";
  }
  void generatedNotesSayHowMuchTheyHold() {
    QFETCH(QString, generation);
    QFETCH(QString, title);
    QCOMPARE(RecordingDetail::generatedTitle(parsed(generation.toStdString())), title);
  }

  void actionItemsNameOwnerAndDue_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("line");
    QTest::newRow("owner none, no due") << R"({"text":"x","owner":null})" << "Owner: unassigned · Due: unspecified";
    QTest::newRow("owner none, due none") << R"({"text":"x","owner":null,"due_date":null})"
                                          << "Owner: unassigned · Due: unspecified";
    QTest::newRow("both") << R"({"text":"x","owner":"Ana","due_date":"2027-01-04"})" << "Owner: Ana · Due: 2027-01-04";
    QTest::newRow("no owner key") << R"({"text":"x","due_date":"2027-01-04"})" << "";
  }
  void actionItemsNameOwnerAndDue() {
    QFETCH(QString, item);
    QFETCH(QString, line);
    const std::optional<QString> shown = RecordingDetail::ownerLine(parsed(item.toStdString()));
    QCOMPARE(shown.value_or(QString()), line);
  }

  void anEmptyNotebookAndNoSelectionSaySo() {
    Rig rig(false);
    wait(rig.controller->initialize());
    Shown shown(*rig.controller);
    QVERIFY(shown.view->library()->emptyText()->isVisibleTo(shown.view));
    QCOMPARE(shown.view->library()->emptyText()->text(),
             QStringLiteral("No recordings yet. Press Record or import a 16 kHz mono PCM WAV file."));
    QVERIFY(labelTexts(shown.view->detail()).contains(RecordingDetail::kNothingSelected));
    QCOMPARE(shown.view->library()->searchField()->placeholderText(), QStringLiteral("Search this device"));
    QCOMPARE(desktop_testing::unnamedControls(shown.view), QStringList());
  }

  void aRecordingWithoutAudioOffersNoSeekingOrTranscription() {
    Rig rig(false);
    wait(rig.controller->initialize());
    std::vector<bool> toldAudio;
    RecordingDetailActions actions;
    actions.audioTools = [&](const Note&, bool hasAudio) {
      toldAudio.push_back(hasAudio);
      return new QWidget;
    };
    actions.speakerTools = actions.audioTools;
    Shown shown(*rig.controller, actions);
    rig.controller->select(Note(parsed(R"({"title":"Empty","version":1,"capture":{"recording_id":"z","state":"ready"}})")));
    Shown::settle();
    QSlider* slider = shown.view->detail()->slider();
    QVERIFY(slider);
    QCOMPARE(slider->maximum(), 1);
    QVERIFY(!slider->isEnabled());
    QPushButton* transcribe = shown.button(QStringLiteral("Transcribe locally"));
    QVERIFY(transcribe);
    QVERIFY(!transcribe->isEnabled());
    QVERIFY(!toldAudio.empty());
    QVERIFY(std::none_of(toldAudio.begin(), toldAudio.end(), [](bool audio) { return audio; }));
    QVERIFY(labelTexts(shown.view->detail())
                .contains(QStringLiteral("00:00 · Encrypted on this device · 0 transcript revisions")));
    QCOMPARE(desktop_testing::unnamedControls(shown.view), QStringList());
  }

  // The controller's operation (a preview the panel starts) rebuilds the
  // detail for its busy state and keeps the audio tools, whose preview
  // asks for them; another recording has tools of its own.
  void theAudioToolsOutliveABusyRebuild() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("First"), QStringLiteral("Second")});
    RecordingDetailActions actions;
    actions.audioTools = [&rig](const Note& note, bool hasAudio) {
      return zelvan::ui::audioToolsPanel(*rig.controller, note, hasAudio);
    };
    Shown shown(*rig.controller, actions);
    rig.controller->select(rig.controller->notes()[0]);
    Shown::settle();
    const QPointer<AudioTools> tools = shown.view->detail()->findChild<AudioTools*>();
    QVERIFY(tools);
    const QPushButton* clean = shown.button(QStringLiteral("Reduce background noise"));
    QVERIFY(clean && clean->isEnabled());
    Latch gate;
    bool ran = false;
    auto held = rig.controller->perform([&]() { return controller_fixture::gated(gate, &ran); });
    Shown::settle();
    QVERIFY(rig.controller->busy());
    QCOMPARE(shown.view->detail()->findChild<AudioTools*>(), tools.data());
    QVERIFY(tools->isVisibleTo(shown.view->detail()));
    QVERIFY(!shown.button(QStringLiteral("Reduce background noise"))->isEnabled());
    gate.open();
    wait(std::move(held));
    Shown::settle();
    QCOMPARE(shown.view->detail()->findChild<AudioTools*>(), tools.data());
    QVERIFY(shown.button(QStringLiteral("Reduce background noise"))->isEnabled());

    rig.controller->select(rig.controller->notes()[1]);
    Shown::settle();
    QList<AudioTools*> shownTools;
    for (AudioTools* panel : shown.view->detail()->findChildren<AudioTools*>()) {
      if (panel->isVisibleTo(shown.view->detail())) shownTools << panel;
    }
    QCOMPARE(shownTools.size(), qsizetype(1));
    QVERIFY(shownTools.front() != tools.data());
  }

  // A change redraws the detail's parts (the speaker tools on each change
  // of the controller) or makes the detail anew (for the controller's busy
  // state, which disables its controls): the page stays where it was
  // scrolled to, at its top too, and the keyboard on the control it was on,
  // held by the page while that control is disabled.
  void aRedrawKeepsThePageAndTheFocus_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("scrolled");
    QTest::addColumn<bool>("busy");
    for (const char* control : {"Identify speakers", "Reduce background noise"}) {
      for (const bool scrolled : {false, true}) {
        for (const bool busy : {false, true}) {
          QTest::addRow("%s, %s, %s", control, scrolled ? "scrolled to it" : "at the top",
                        busy ? "controller busy" : "a message shown")
              << QString::fromLatin1(control) << scrolled << busy;
        }
      }
    }
  }
  void aRedrawKeepsThePageAndTheFocus() {
    QFETCH(QString, control);
    QFETCH(bool, scrolled);
    QFETCH(bool, busy);
    Rig rig(false);
    importTones(rig, {QStringLiteral("Tone")});
    RecordingDetailActions actions;
    actions.audioTools = [&rig](const Note& note, bool hasAudio) {
      return zelvan::ui::audioToolsPanel(*rig.controller, note, hasAudio);
    };
    actions.speakerTools = [&rig](const Note& note, bool hasAudio) {
      return zelvan::ui::speakerToolsPanel(*rig.controller, note, hasAudio);
    };
    Shown shown(*rig.controller, actions, {1021, 360});
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    rig.controller->select(rig.controller->notes()[0]);
    Shown::settle();
    RecordingDetail* detail = shown.view->detail();
    controller_fixture::spinUntil([&] { return toolsRead(detail); });
    Shown::settle();
    const auto page = [&] { return shownPage(detail); };
    QVERIFY(page() && page()->verticalScrollBar()->maximum() > 0);
    QPushButton* pressed = shown.button(control);
    QVERIFY(pressed && pressed->isEnabled());
    pressed->setFocus(Qt::TabFocusReason);
    if (scrolled) {
      // The control at the page's top, or as near as the page scrolls.
      QScrollBar* bar = page()->verticalScrollBar();
      bar->setValue(std::min(bar->maximum(), pressed->mapTo(page()->widget(), QPoint(0, 0)).y()));
    }
    const int before = page()->verticalScrollBar()->value();
    QCOMPARE(before > 0, scrolled);
    // The parts redrawn in place keep their heights all along: a page
    // scrolled to below them would be pulled up by each pass between.
    desktop_testing::HeightChanges resizes{detail->findChild<AudioTools*>(),
                                           detail->findChild<zelvan::ui::SpeakerTools*>()};
    const auto focusedName = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QStringLiteral("(nothing)");
    };

    if (busy) {
      Latch gate;
      bool ran = false;
      auto held = rig.controller->perform([&]() { return controller_fixture::gated(gate, &ran); });
      Shown::settle();
      const bool disabled = rig.controller->busy() && !shown.button(control)->isEnabled();
      const int whileBusy = page()->verticalScrollBar()->value();
      // Held inside the detail, by none of its other controls.
      const QString heldBy = focusedName();
      gate.open();
      wait(std::move(held));
      QVERIFY(disabled);
      QCOMPARE(whileBusy, before);
      QCOMPARE(heldBy, QStringLiteral("Tone"));
    } else {
      rig.controller->showMessage(QStringLiteral("Saved."));
    }
    for (int turn = 0; turn < 4; ++turn) {
      Shown::settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCOMPARE(page()->verticalScrollBar()->value(), before);
    QCOMPARE(resizes.changed, QStringList());
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && focused == shown.button(control) && focused->isVisible(), qPrintable(focusedName()));
    if (!scrolled) {
      // The heading and the play button show at the page's top.
      for (QWidget* top : {static_cast<QWidget*>(detail->heading()), static_cast<QWidget*>(detail->playButton())})
        QVERIFY(page()->viewport()->rect().contains(top->mapTo(page()->viewport(), QPoint(0, 0))));
    }
  }

  // Each opening of a recording's detail (from its note, by the home, from
  // its row in the list) starts at the page's top, the keyboard on the
  // page's first control, whatever the page was scrolled to and held
  // before.
  void anOpeningStartsAtTheTop_data() {
    QTest::addColumn<QString>("opening");
    QTest::newRow("from its note") << "note";
    QTest::newRow("by the home") << "home";
    QTest::newRow("from its row") << "row";
  }
  void anOpeningStartsAtTheTop() {
    QFETCH(QString, opening);
    Rig rig(false);
    importTones(rig, {QStringLiteral("Weekly")});
    // As high as the home's desktop layout needs, which shows the list.
    ShownHome shown(*rig.controller, {1021, 600});
    zelvan::ui::NotebookHome* home = shown.home;
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    const Note recording = rig.controller->notes().front();
    home->openRecordingView(recording);
    Shown::settle();
    auto* detail = home->findChild<RecordingDetail*>();
    QVERIFY(detail);
    controller_fixture::spinUntil([&] { return toolsRead(detail); });
    Shown::settle();
    const auto page = [&] { return shownPage(detail); };
    QVERIFY(page() && page()->verticalScrollBar()->maximum() > 0);
    // The keyboard on a control far down, the page scrolled to it.
    QPushButton* below = desktop_testing::named<QPushButton>(detail, QStringLiteral("Identify speakers"));
    QVERIFY(below && below->isEnabled());
    below->setFocus(Qt::TabFocusReason);
    QScrollBar* bar = page()->verticalScrollBar();
    bar->setValue(std::min(bar->maximum(), below->mapTo(page()->widget(), QPoint(0, 0)).y()));
    QVERIFY(bar->value() > 0);
    Shown::settle();

    if (opening == "row") {
      auto* library = home->findChild<zelvan::ui::RecordingLibrary*>();
      QListView* list = library ? library->list() : nullptr;
      QVERIFY(list && list->isVisibleTo(home));
      const QRect row = list->visualRect(list->model()->index(0, 0));
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    } else {
      // The note is read from the engine first, in its own time.
      home->backToNote();
      QVERIFY(desktop_testing::pumpUntil([&] { return !detail->isVisibleTo(home); }));
      if (opening == "note") {
        home->documentsWorkspace()->state().inputs().toolsAction(recording);
      } else {
        home->openRecordingView(recording);
      }
    }
    for (int turn = 0; turn < 4; ++turn) {
      Shown::settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QVERIFY(detail->isVisibleTo(home));
    QCOMPARE(page()->verticalScrollBar()->value(), 0);
    for (QWidget* top : {static_cast<QWidget*>(detail->heading()), static_cast<QWidget*>(detail->playButton())})
      QVERIFY(page()->viewport()->rect().contains(top->mapTo(page()->viewport(), QPoint(0, 0))));
    QWidget* focused = QApplication::focusWidget();
    const QString focusedName = focused ? desktop_testing::accessibleName(focused) : QStringLiteral("(nothing)");
    if (opening == "row") {
      QVERIFY2(focused && !page()->isAncestorOf(focused), qPrintable(focusedName));
    } else {
      QCOMPARE(focusedName, QStringLiteral("Rename note"));
    }
  }

  // The detail is made anew when its note changes, down to one member of
  // it, and kept through a position report of the playing audio.
  void theDetailIsMadeAnewOnlyForAChangedNote() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("First")});
    Shown shown(*rig.controller);
    rig.controller->select(rig.controller->notes()[0]);
    Shown::settle();
    const auto titleLabel = [&shown](const QString& title) -> QLabel* {
      for (QLabel* label : shown.view->detail()->findChildren<QLabel*>()) {
        if (label->text() == title && label->isVisibleTo(shown.view->detail())) return label;
      }
      return nullptr;
    };
    const QPointer<QLabel> made = titleLabel(QStringLiteral("First"));
    QVERIFY(made);
    QVERIFY(rig.playback.made);
    rig.playback.made->report("playing", 500);
    rig.playback.made->report("paused", 600);
    Shown::settle();
    QCOMPARE(titleLabel(QStringLiteral("First")), made.data());

    Value changed = rig.controller->selected()->record();
    changed.set("title", "First, renamed");
    rig.controller->select(Note(std::move(changed)));
    Shown::settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(titleLabel(QStringLiteral("First, renamed")));
    QVERIFY(!made);
  }

  // The detail's buttons and the library's rows show the icons of what
  // they do, in either theme: a pencil to rename and to correct, a sparkle
  // to generate, a bin to delete; a sound wave for a recording, a warning
  // sign for one whose last operation failed.
  void theIconsSayWhatTheControlsDo_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void theIconsSayWhatTheControlsDo() {
    using zelvan::ui::Icon;
    QFETCH(bool, dark);
    Rig rig(false);
    wait(rig.controller->initialize());
    Shown shown(*rig.controller);
    zelvan::ui::applyTheme(&shown.window,
                           zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark : zelvan::ui::Brightness::light,
                                                    false));
    rig.controller->select(Note(recording("i", kTranscripts)));
    Shown::settle();
    const auto image = [](const QIcon& icon, int size) { return icon.pixmap(size, size).toImage(); };
    const std::pair<const char*, Icon> buttons[] = {{"Rename note", Icon::pencil},
                                                    {"Open note and notebook", Icon::folder},
                                                    {"Re-transcribe", Icon::subtitles},
                                                    {"Generate notes locally", Icon::sparkle},
                                                    {"Your notes", Icon::noteEdit},
                                                    {"Export notes", Icon::download},
                                                    {"Sharing status · review access", Icon::people},
                                                    {"Export audio", Icon::audioFile},
                                                    {"Delete recording", Icon::bin},
                                                    {"Correct segment at 00:09", Icon::pencil}};
    for (const auto& [name, icon] : buttons) {
      QAbstractButton* button = desktop_testing::named(shown.view->detail(), QString::fromUtf8(name));
      QVERIFY2(button, name);
      const int size = std::max(button->iconSize().width(), 16);
      const QColor ink = button->palette().color(button->foregroundRole());
      QVERIFY2(image(button->icon(), size) == image(zelvan::ui::makeIcon(icon, ink, size), size), name);
    }

    // The rows as the library draws them.
    RecordingListModel model;
    model.setRecordings({Note(recording("ok")), Note(recording("bad", R"("last_error_code":"storage_failure")"))},
                        std::nullopt);
    zelvan::ui::RecordingRowDelegate delegate;
    for (const auto& [row, icon] : {std::pair(0, Icon::soundWave), std::pair(1, Icon::warning)}) {
      QStyleOptionViewItem option;
      option.initFrom(shown.view->library()->list());
      option.rect = QRect(0, 0, 280, 64);
      QImage drawn(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
      drawn.fill(Qt::transparent);
      QPainter painter(&drawn);
      delegate.paint(&painter, option, model.index(row));
      painter.end();
      // The icon, 24 square, 8 inside the row's box (4 in from its left).
      const QImage shownIcon = drawn.copy(12, (64 - 24) / 2, 24, 24);
      QImage expected(24, 24, QImage::Format_ARGB32_Premultiplied);
      expected.fill(Qt::transparent);
      QPainter onto(&expected);
      onto.drawPixmap(0, 0, zelvan::ui::makeIcon(icon, option.palette.color(QPalette::Text), 24).pixmap(24, 24));
      onto.end();
      QVERIFY2(shownIcon == expected, qPrintable(QString::number(row)));
    }
  }

  // Each row of the transcript tells its segment: its time button is named
  // by the time and "Correct segment" by the time too, and both are
  // described by the segment's text, whole, so that no two controls of the
  // detail read alike, even where two segments say the same.
  void transcriptRowsTellTheirSegment() {
    Rig rig(false);
    wait(rig.controller->initialize());
    RecordingDetailActions actions;
    actions.correct = [](qsizetype) {};
    Shown shown(*rig.controller, std::move(actions));
    const std::string spoken = "Let us start with the budget for the second quarter and then the hiring plan, "
                               "one team at a time";
    rig.controller->select(Note(recording(
        "i", R"("transcripts":[{"revision":{"id":"r1","source":"whisper"},"segments":[)"
             R"({"id":"s1","start_ms":4000,"text":"Hello"},{"id":"s2","start_ms":9000,"text":"Hello"},)"
             R"({"id":"s3","start_ms":75000,"text":")" + spoken + R"("}]}])")));
    Shown::settle();
    QCOMPARE(desktop_testing::alikeControls(shown.view->detail()), QStringList());
    QCOMPARE(desktop_testing::misnamedButtons(shown.view->detail()), QStringList());
    const QString whole = QString::fromStdString(spoken);
    const std::pair<QString, QString> told[] = {{"00:04", "Play from 00:04: Hello"},
                                                {"Correct segment at 00:04", "Hello"},
                                                {"00:09", "Play from 00:09: Hello"},
                                                {"Correct segment at 00:09", "Hello"},
                                                {"01:15", "Play from 01:15: " + whole},
                                                {"Correct segment at 01:15", whole}};
    for (const auto& [name, description] : told) {
      QAbstractButton* button = desktop_testing::named(shown.view->detail(), name);
      QVERIFY2(button, qPrintable(name));
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
      QCOMPARE(accessible->text(QAccessible::Description), description);
    }
    // The rows are one list, "Transcript", a list item a segment named by
    // its text, which a screen reader finds going up from a time button.
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(desktop_testing::named(shown.view->detail(), "00:09"));
    while (row && row->role() != QAccessible::ListItem) row = row->parent();
    QVERIFY(row);
    QAccessibleInterface* list = row->parent();
    QStringList faults;
    QCOMPARE(desktop_testing::oneColumnRows(list, faults), (QStringList{"Hello", "Hello", whole}));
    QCOMPARE(faults, QStringList());
    QCOMPARE(list->text(QAccessible::Name), QString("Transcript"));
    QCOMPARE(list->indexOfChild(row), 1);
    QVERIFY(desktop_testing::namedDescendants(row).contains(QString::number(QAccessible::Button) +
                                                            " Correct segment at 00:09"));
  }

  // Tab enters the transcript once, at its current segment, whose time
  // and "Correct segment" alone it passes, and leaves it after them; Up
  // and Down move to the same control of the segment before or after.
  void tabEntersTheTranscriptOnce() {
    const zelvan::ui::InputPolicy policy;
    Rig rig(false);
    wait(rig.controller->initialize());
    RecordingDetailActions actions;
    actions.correct = [](qsizetype) {};
    Shown shown(*rig.controller, std::move(actions));
    rig.controller->select(Note(recording(
        "i", R"("transcripts":[{"revision":{"id":"r1","source":"whisper"},"segments":[)"
             R"({"id":"s1","start_ms":3000,"text":"One"},{"id":"s2","start_ms":6000,"text":"Two"},)"
             R"({"id":"s3","start_ms":9000,"text":"Three"},{"id":"s4","start_ms":12000,"text":"Four"}]}])")));
    Shown::settle();
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    const auto focused = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QString();
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      Shown::settle();
    };
    const QStringList controls{"00:03", "Correct segment at 00:03", "00:06", "Correct segment at 00:06",
                               "00:09", "Correct segment at 00:09", "00:12", "Correct segment at 00:12"};
    // Shift+Tab from the first time leaves the list; Tab back in, through
    // the first segment, and out.
    shown.button("00:03")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(!controls.contains(focused()), qPrintable(focused()));
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("00:03"));
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("Correct segment at 00:03"));
    press(Qt::Key_Tab);
    QVERIFY2(!controls.contains(focused()), qPrintable(focused()));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("Correct segment at 00:03"));
    // Down and Up at the same control; End and Home along the times.
    press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Correct segment at 00:06"));
    press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Correct segment at 00:09"));
    press(Qt::Key_Up);
    QCOMPARE(focused(), QString("Correct segment at 00:06"));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("00:06"));
    press(Qt::Key_End);
    QCOMPARE(focused(), QString("00:12"));
    press(Qt::Key_Home);
    QCOMPARE(focused(), QString("00:03"));
    // Left from the list, Tab comes back in at the segment it left.
    press(Qt::Key_Down);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(!controls.contains(focused()), qPrintable(focused()));
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("00:06"));
  }

  // The error line names the last operation's failure code as the engine
  // gave it.
  void aFailedOperationIsNamedByItsCode_data() {
    QTest::addColumn<QString>("code");
    for (const char* code : {"transcription_failed", "model_unavailable", "storage_failure", "queue_overflow",
                             "some_new_code"}) {
      QTest::newRow(code) << QString::fromLatin1(code);
    }
  }
  void aFailedOperationIsNamedByItsCode() {
    QFETCH(QString, code);
    Rig rig(false);
    wait(rig.controller->initialize());
    Shown shown(*rig.controller);
    const std::string failed = "\"processing\":\"failed\",\"last_error_code\":\"" + code.toStdString() + "\"";
    rig.controller->select(Note(recording("f", failed)));
    Shown::settle();
    const QStringList texts = labelTexts(shown.view->detail());
    const QString line = "Last operation: " + code + ". The committed recording is retained.";
    QVERIFY2(texts.contains(line), qPrintable(texts.join(QStringLiteral(" | "))));
  }

  void generatedNotesLinkBackToTheAudioTheyCameFrom() {
    Rig rig(false);
    wait(rig.controller->initialize());
    Shown shown(*rig.controller);
    const std::string generation =
        R"("generations":[{"total_chunks":5,"completed_chunks":2,"transcript_revision_id":"r1","draft":{)"
        R"("unstructured":[{"text":"loose words"}],"summary":[{"text":"From the first take","evidence":["s1"]}],)"
        R"("decisions":[{"text":"From another take","evidence":["s2"]}],)"
        R"("actions":[{"task":"Call the venue","owner":null,"evidence":["s1","missing"]},{"text":"Nobody","evidence":[]}],)"
        R"("questions":[]}}])";
    rig.controller->select(Note(recording("g", std::string(kTranscripts) + "," + generation)));
    Shown::settle();
    RecordingDetail* detail = shown.view->detail();
    const QStringList texts = labelTexts(detail);
    for (const QString& expected :
         {QStringLiteral("Partial notes · 2/5 sections"), RecordingDetail::kReviewNote,
          QStringLiteral("Unstructured model draft"), QStringLiteral("loose words"), QStringLiteral("Decisions"),
          QStringLiteral("Action items"), QStringLiteral("Call the venue"), QStringLiteral("Nobody"),
          QStringLiteral("Owner: unassigned · Due: unspecified"), QStringLiteral("Transcript"),
          QStringLiteral("Again")})
      QVERIFY2(texts.contains(expected), qPrintable(expected));
    QVERIFY(!texts.contains(QStringLiteral("Open questions")));
    QCOMPARE(texts.count(QStringLiteral("Owner: unassigned · Due: unspecified")), 1);

    // Evidence of the generation's revision plays; that of another revision
    // or none is unavailable.
    QStringList chips;
    for (QPushButton* button : detail->findChildren<QPushButton*>()) {
      if (button->property("chip").toBool() && button->isVisibleTo(detail))
        chips << button->text() + (button->isEnabled() ? " on" : " off");
    }
    QCOMPARE(chips, (QStringList{"Play input audio on", "Source unavailable off", "Play input audio on",
                                 "Source unavailable off"}));
    QCOMPARE(desktop_testing::unnamedControls(shown.view), QStringList());
  }

  void theSelectedRecordingPlaysWhileAnotherOneIsLoaded() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("First"), QStringLiteral("Second")});
    QCOMPARE(rig.controller->notes().size(), std::size_t(2));
    Shown shown(*rig.controller);
    QListView* list = shown.view->library()->list();
    QVERIFY(list->isVisibleTo(shown.view));
    QCOMPARE(list->model()->rowCount(), 2);

    const Note first = rig.controller->notes()[0];
    const Note second = rig.controller->notes()[1];
    rig.controller->select(first);
    wait(rig.controller->play());
    QVERIFY(rig.playback.made);
    rig.playback.made->report("playing", 250);
    controller_fixture::spinUntil([&] { return rig.controller->playing(); });
    QVERIFY(rig.controller->playing());
    Shown::settle();
    QCOMPARE(shown.view->detail()->playButton()->toolTip(), QStringLiteral("Pause"));

    // The library's row selects the other one.
    const QModelIndex row = list->model()->index(1, 0);
    QCOMPARE(row.data(Qt::DisplayRole).toString(), second.title());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    Shown::settle();
    QCOMPARE(rig.controller->selected()->id(), second.id());
    QVERIFY(list->selectionModel()->isSelected(row));
    QPushButton* play = shown.view->detail()->playButton();
    QCOMPARE(play->toolTip(), QStringLiteral("Play recording"));
    QCOMPARE(desktop_testing::accessibleName(play), QStringLiteral("Play recording"));
    QCOMPARE(shown.view->detail()->slider()->value(), 0);
    play->click();
    controller_fixture::spinUntil([&] { return rig.controller->loadedRecordingId() == second.id(); });
    QCOMPARE(rig.controller->loadedRecordingId(), std::optional<QString>(second.id()));
  }

  // A recording chosen by keys gives the keyboard to its detail's play
  // button, beside the list or in its place, and it stays there as the
  // detail's translation bar wraps it a few turns later; a cleared choice
  // gives it back to the list. Nothing hidden keeps it.
  void aRecordingChosenByKeysIsPlayedFromItsDetail_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("narrow");
    QTest::newRow("narrow, 899 wide") << QSize(899, 800) << true;
    QTest::newRow("desktop, 1200 wide") << QSize(1200, 800) << false;
  }
  void aRecordingChosenByKeysIsPlayedFromItsDetail() {
    QFETCH(QSize, size);
    QFETCH(bool, narrow);
    Rig rig(false);
    importTones(rig, {QStringLiteral("First"), QStringLiteral("Second")});
    rig.controller->select(std::nullopt);
    Shown shown(*rig.controller, {}, size);
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    QListView* list = shown.view->library()->list();
    QVERIFY(list->isVisible());
    list->setFocus(Qt::TabFocusReason);
    const auto focusedName = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? QString::fromLatin1(now->metaObject()->className()) + QStringLiteral(" ") + desktop_testing::accessibleName(now)
                 : QStringLiteral("(nothing)");
    };
    // Down to the second row, then Enter.
    QTest::keyClick(list, Qt::Key_Down);
    if (list->currentIndex().row() != 1) QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().row(), 1);
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(rig.controller->selected());
    QCOMPARE(rig.controller->selected()->id(), rig.controller->notes()[1].id());
    for (int turn = 0; turn < 4; ++turn) {
      Shown::settle();
      QTest::qWait(20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCOMPARE(list->isVisible(), !narrow);
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused == shown.view->detail()->playButton(), qPrintable(focusedName()));
    QVERIFY(focused->isVisible() && focused->isEnabled());
    QCOMPARE(desktop_testing::accessibleName(focused), QStringLiteral("Play recording"));

    // The choice cleared: the detail has nothing to focus (and hides in
    // the narrow layout); the list has the keyboard.
    rig.controller->select(std::nullopt);
    Shown::settle();
    QCOMPARE(shown.view->detail()->isVisible(), !narrow);
    QVERIFY2(QApplication::focusWidget() == list && list->isVisible(), qPrintable(focusedName()));
  }

  // The selected recording's row is told as focused only while the list
  // has the keyboard (Qt tells a list's current row as focused wherever
  // the keyboard is): Play pressed by the keys keeps the keyboard, and a
  // screen reader is not sent to that row, wherever the list has scrolled
  // it. Back in the list, the keys go on from that row.
  void theSelectedRowIsFocusedOnlyWithTheKeyboard() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")});
    rig.controller->select(rig.controller->notes()[1]);
    Shown shown(*rig.controller);
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    QListView* list = shown.view->library()->list();
    QAccessibleTableInterface* rows = QAccessible::queryAccessibleInterface(list)->tableInterface();
    QVERIFY(rows);
    const auto told = [rows](int row) { return rows->cellAt(row, 0)->state(); };
    QPushButton* play = shown.view->detail()->playButton();
    play->setFocus(Qt::TabFocusReason);
    Shown::settle();
    QVERIFY(told(1).selected);
    QVERIFY(!told(1).focused);
    QTest::keyClick(play, Qt::Key_Space);
    for (int turn = 0; turn < 4; ++turn) {
      Shown::settle();
      QTest::qWait(20);
    }
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && shown.view->detail()->isAncestorOf(focused));
    QCOMPARE(focused, shown.view->detail()->playButton());
    for (int row = 0; row < 3; ++row) QVERIFY(!told(row).focused);

    list->setFocus(Qt::TabFocusReason);
    QVERIFY(told(1).focused && told(1).selected);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().row(), 2);
  }

  // The detail's slider reads, for assistive technology, as the position
  // it shows, " of " and the length, its value that position: before its
  // recording is loaded, paused in it, and held on its thumb while the
  // player's position moves on.
  void theDetailsSliderReadsAsThePositionOfTheLength() {
    Rig rig(false);
    wait(rig.controller->initialize());
    const QString wav = rig.root.filePath("long tone.wav");
    controller_fixture::writeTone(wav, 20'000);
    wait(rig.controller->importAudio(wav, QStringLiteral("Tone")));
    Shown shown(*rig.controller);
    rig.controller->select(rig.controller->notes()[0]);
    Shown::settle();
    const std::int64_t length = rig.controller->selected()->durationMs();
    QCOMPARE(length, std::int64_t(20'000));
    QSlider* slider = shown.view->detail()->slider();
    const auto reads = [&](std::int64_t ms, const char* when) {
      const QString position = zelvan::ui::formatTime(ms);
      const QString expected = position + QStringLiteral(" of ") + zelvan::ui::formatTime(length);
      QAccessibleInterface* read = QAccessible::queryAccessibleInterface(slider);
      QVERIFY2(read->text(QAccessible::Value) == expected, qPrintable(QString(when) + ": \"" +
                                                                     read->text(QAccessible::Value) + "\""));
      QCOMPARE(read->text(QAccessible::Description), expected);
      QCOMPARE(read->text(QAccessible::Name), QStringLiteral("Playback position"));
      QCOMPARE(read->valueInterface()->currentValue().toLongLong(), qlonglong(ms));
      QCOMPARE(shown.view->detail()->positionText()->text(), position);
    };
    reads(0, "not loaded");
    if (QTest::currentTestFailed()) return;
    wait(rig.controller->play(500));
    rig.playback.made->report("paused", 11'000);
    Shown::settle();
    reads(11'000, "paused");
    if (QTest::currentTestFailed()) return;
    const QPoint middle(slider->width() / 2, slider->height() / 2);
    QTest::mousePress(slider, Qt::LeftButton, {}, middle);
    const std::int64_t held = slider->value();
    QVERIFY(std::abs(held - length / 2) < length / 5);
    rig.playback.made->report("playing", 12'000);
    Shown::settle();
    reads(held, "held");
    QTest::mouseRelease(slider, Qt::LeftButton, {}, middle);
    const std::vector<std::string>& log = rig.playback.log;
    controller_fixture::spinUntil(
        [&] { return std::find(log.begin(), log.end(), "seek " + std::to_string(held * 1000)) != log.end(); });
  }

  // A click on the groove of the detail's slider plays from where it was
  // clicked, once, not a page step from where it stood.
  void aClickOnTheDetailsGrooveSeeksThere() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("Tone")});
    Shown shown(*rig.controller);
    rig.controller->select(rig.controller->notes()[0]);
    Shown::settle();
    QSlider* slider = shown.view->detail()->slider();
    QVERIFY(slider && slider->isEnabled());
    const int x = slider->width() * 8 / 10;
    const int expected = static_cast<zelvan::ui::SeekSlider*>(slider)->valueAt(x);
    QVERIFY(expected > slider->maximum() / 2);
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(x, slider->height() / 2));
    controller_fixture::spinUntil([&] { return rig.controller->loadedRecordingId().has_value(); });
    Shown::settle();
    const std::vector<std::string>& log = rig.playback.log;
    QCOMPARE(std::count_if(log.begin(), log.end(), [](const std::string& step) { return step.rfind("seek ", 0) == 0; }),
             std::ptrdiff_t(1));
    QVERIFY(std::find(log.begin(), log.end(), "seek " + std::to_string(std::int64_t(expected) * 1000)) != log.end());
  }

  void aRenamedTitleShowsBeforeTheListCatchesUp() {
    Rig rig(false);
    wait(rig.controller->initialize());
    int renames = 0;
    std::map<QString, QString> renamed;
    RecordingDetailActions actions;
    actions.rename = [&](const Note&) { ++renames; };
    actions.titleOverride = [&](const QString& id) -> std::optional<QString> {
      const auto found = renamed.find(id);
      if (found == renamed.end()) return std::nullopt;
      return found->second;
    };
    Shown shown(*rig.controller, actions);
    rig.controller->select(Note(recording("n")));
    Shown::settle();
    QCOMPARE(shown.view->detail()->heading()->text(), QStringLiteral("Weekly"));
    QAbstractButton* rename = desktop_testing::named(shown.view->detail(), QStringLiteral("Rename note"));
    QVERIFY(rename && rename->isEnabled());
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    rename->setFocus(Qt::TabFocusReason);
    rename->click();
    QCOMPARE(renames, 1);
    renamed[QStringLiteral("n")] = QStringLiteral("Team sync");
    shown.view->detail()->refresh();
    QCOMPARE(shown.view->detail()->heading()->text(), QStringLiteral("Team sync"));
    // The detail made anew: its button in the pressed one's place has the
    // focus, and no control outside it.
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && focused->isVisible() && shown.view->detail()->isAncestorOf(focused));
    QCOMPARE(desktop_testing::accessibleName(focused), QStringLiteral("Rename note"));
  }

  // The library asks for renamed titles row by row only for a new list or
  // once the title revision moved: a change that left both as they were,
  // as a message shown, asks for none.
  void theLibraryAsksForRenamedTitlesOnlyWhenTheyMayHaveChanged() {
    Rig rig(false);
    importTones(rig, {QStringLiteral("First"), QStringLiteral("Second")});
    int asked = 0;
    std::uint64_t revision = 0;
    std::map<QString, QString> renamed;
    auto override = [&](const QString& id) -> std::optional<QString> {
      ++asked;
      const auto found = renamed.find(id);
      if (found == renamed.end()) return std::nullopt;
      return found->second;
    };
    zelvan::ui::RecordingViewState state(*rig.controller);
    zelvan::ui::RecordingLibrary library(state, override, [&] { return revision; });
    QCOMPARE(asked, 2);
    rig.controller->showMessage(QStringLiteral("Saved."));
    rig.controller->dismissMessage();
    library.refresh();
    QCOMPARE(asked, 2);

    const QString first = rig.controller->notes().front().id();
    renamed[first] = QStringLiteral("Team sync");
    ++revision;
    library.refresh();
    QCOMPARE(asked, 4);
    QCOMPARE(library.model().index(0).data(Qt::DisplayRole).toString(), QStringLiteral("Team sync"));
  }

  // The home's library page: a title the home's rename gave shows in the
  // heading as the home redraws, before the list has been read again. A
  // rename redraws the detail where the person sees it: a control focused
  // earlier and scrolled out of view since takes the page nowhere, and the
  // focus stays in what shows.
  void theHomesRenamedTitleShowsInTheHeading() {
    const zelvan::ui::InputPolicy policy;
    Rig rig(false);
    importTones(rig, {QStringLiteral("Weekly")});
    ShownHome shown(*rig.controller, {1280, 720});
    zelvan::ui::NotebookHome* home = shown.home;
    const Note recording = rig.controller->notes().front();
    home->openRecordingView(recording);
    Shown::settle();
    auto* detail = home->findChild<RecordingDetail*>();
    QVERIFY(detail && detail->isVisibleTo(home));
    QCOMPARE(detail->heading()->text(), QStringLiteral("Weekly"));
    home->setTitleOverride(recording.id(), QStringLiteral("Team sync"));
    QCOMPARE(detail->heading()->text(), QStringLiteral("Team sync"));
    QCOMPARE(rig.controller->notes().front().title(), QStringLiteral("Weekly"));
    // The recording's speaker and audio panels read the engine.
    QVERIFY(detail->findChild<zelvan::ui::SpeakerTools*>() && detail->findChild<zelvan::ui::AudioTools*>());
    const auto loaded = [&] {
      return detail->findChild<zelvan::ui::SpeakerTools*>()->reply().has_value() &&
             detail->findChild<zelvan::ui::AudioTools*>()->reply().has_value();
    };
    controller_fixture::spinUntil(loaded);
    QVERIFY(loaded());
    QVERIFY(!detail->findChild<zelvan::ui::AudioTools*>()->error());
    QCOMPARE(desktop_testing::unnamedControls(detail), QStringList());

    Shown::settle();
    QScrollArea* page = shownPage(detail);
    QVERIFY(page);
    QWidget* far = desktop_testing::named(detail, "Identify speakers");
    QVERIFY(far);
    // The panels grow once their engine replies are laid out.
    QTRY_VERIFY(far->mapTo(page->widget(), QPoint(0, 0)).y() > page->viewport()->height());
    shown.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));
    page->ensureWidgetVisible(far);
    Shown::settle();
    far->setFocus(Qt::OtherFocusReason);
    Shown::settle();
    page->verticalScrollBar()->setValue(0);
    Shown::settle();
    QCOMPARE(page->verticalScrollBar()->value(), 0);
    QTest::mouseClick(desktop_testing::named(detail, "Rename note"), Qt::LeftButton);
    zelvan::ui::NoteTextEditor* editor = nullptr;
    controller_fixture::spinUntil([&] { return (editor = shown.window.findChild<zelvan::ui::NoteTextEditor*>()); });
    QVERIFY(editor);
    auto* field = editor->findChild<QLineEdit*>();
    QVERIFY(field);
    field->selectAll();
    // A title of several lines: what lies below it moves down.
    const QString renamed = QStringLiteral("Team sync on the budget, the roadmap and the hiring plan for the "
                                           "next two quarters with everyone");
    QTest::keyClicks(field, renamed);
    QTest::mouseClick(desktop_testing::named(editor, "Save"), Qt::LeftButton);
    controller_fixture::spinUntil([&] { return detail->heading()->text() == renamed; });
    QCOMPARE(detail->heading()->text(), renamed);
    for (int turn = 0; turn < 10; ++turn) Shown::settle();
    page = shownPage(detail);
    QCOMPARE(page->verticalScrollBar()->value(), 0);
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && (focused == page || page->isAncestorOf(focused)));
    QVERIFY2(focused == page ||
                 page->viewport()->rect().intersects(QRect(focused->mapTo(page->viewport(), QPoint()), focused->size())),
             qPrintable(desktop_testing::accessibleName(focused)));
  }

  void typingSearchesOnceTheTypingPauses() {
    Rig rig(false);
    wait(rig.controller->initialize());
    Shown shown(*rig.controller);
    const auto searches = [&] {
      std::vector<std::string> queries;
      for (const Value& command : controller_fixture::loggedCommands(rig.logPath, "list")) {
        if (const Value* query = command.find("query")) queries.push_back(query->as_string());
      }
      return queries;
    };
    const std::size_t before = searches().size();
    QLineEdit* field = shown.view->library()->searchField();
    QVERIFY(field->isEnabled());
    QTest::keyClicks(field, QStringLiteral("team"));
    rig.clock.advance(std::chrono::milliseconds(249));
    Shown::settle();
    QCOMPARE(searches().size(), before);
    rig.clock.advance(std::chrono::milliseconds(1));
    controller_fixture::spinUntil([&] { return searches().size() > before; });
    Shown::settle();
    const std::vector<std::string> after = searches();
    QCOMPARE(after.size(), before + 1);
    QCOMPARE(after.back(), std::string("team"));
    QCOMPARE(rig.controller->query(), QStringLiteral("team"));
  }
};

ZELVAN_QT_TEST_MAIN(RecordingViewTest)
#include "recording_view_test.moc"
