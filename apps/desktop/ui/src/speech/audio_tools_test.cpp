// The audio panel over a scripted engine and a fake host: the variants'
// titles and runs, the noise button, a stale choice, what a capture
// disables, previews, choosing a variant, and a failed read; and the
// controller's host starting and reading noise reduction.
#include "speech/audio_tools.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "fake_notebook_api.h"
#include "home/screen_inputs.h"
#include "qt_test.h"
#include "speech/audio_enhancement.h"
#include "speech/audio_track_choices.h"
#include "test_json.h"
#include "testing/controller_rig.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::AudioTools;

namespace {

using desktop_testing::json;

// Wraps the shared helper with one fixed count, so that the tests here wait alike after a signal,
// a click or a scripted answer.
void settle() { desktop_testing::settle(4); }

using desktop_testing::shownTexts;

// The shown buttons' texts and whether each is enabled.
QStringList buttons(QWidget* root, const QString& text) {
  QStringList out;
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    // The text has to match exactly, which keeps "In use" out of a count of "Use": five rows with
    // one in use give four entries. No match gives an empty list, which the variants test reads as
    // "no choices shown".
    if (button->isVisibleTo(root) && button->text() == text) out << (button->isEnabled() ? "on" : "off");
  }
  return out;
}

// A passive host. Tests write its fields and then raise `notifier`, while the actions just add a
// line to `calls` and leave the state alone. A click on a preview therefore does not make
// `previewing` true; the test has to set that itself.
class FakeAudioHost final : public zelvan::ui::AudioToolsHost {
 public:
  FakeNotebookApi api;
  zelvan::ui::ChangeSignal notifier;
  bool busyNow = false;
  bool available = true;
  zelvan::ui::DerivedAudioStatus noise;
  zelvan::ui::DerivedAudioStatus voices;
  // None stands for the original audio, so this field alone cannot say that nothing plays;
  // `previewingSome` carries that.
  std::optional<QString> previewingId;
  bool previewingSome = false;
  QStringList calls;

  zelvan::ui::NotebookApi& backend() override { return api; }
  bool busy() const override { return busyNow; }
  bool processingRunning() const override { return false; }
  bool identifyingSpeakers() const override { return false; }
  zelvan::ui::DerivedAudioStatus noiseReduction() const override { return noise; }
  zelvan::ui::DerivedAudioStatus separation() const override { return voices; }
  bool separationAvailable() const override { return available; }
  void reduceNoise(QString id) override { calls << "clean " + id; }
  void cancelNoiseReduction() override { calls << "cancel cleaning"; }
  void separateVoices(QString id) override { calls << "separate " + id; }
  void cancelSeparation() override { calls << "cancel separation"; }
  void preview(QString id, std::optional<QString> track, std::function<bool()> stillWanted) override {
    // `stillWanted` is asked during the call, so the log line ends in " wanted" just when the
    // panel's closure holds at the moment of the click.
    calls << "preview " + id + " " + track.value_or("original") + (stillWanted() ? " wanted" : "");
  }
  void pausePreview() override { calls << "pause"; }
  bool previewing(const QString&, const std::optional<QString>& track) const override {
    return previewingSome && track == previewingId;
  }
  QCoro::Task<> chooseAudio(QString id, std::optional<QString> track) override {
    // Leaves the scripted reply untouched. What the panel shows after a choice thus comes from its
    // next read, not from this call.
    calls << "use " + id + " " + track.value_or("original");
    co_return;
  }
  zelvan::ui::ChangeSignal* changes() override { return &notifier; }
};

// The host is declared before the panel, so the panel is destroyed first, as its reference to the
// host requires.
struct Panel {
  FakeAudioHost host;
  std::unique_ptr<AudioTools> tools;

  explicit Panel(const char* reply, bool hasAudio = true) {
    // Scripted before the panel exists, because the constructor already sends the read. With a
    // null reply that read stays open, and the test can fail it later.
    if (reply) host.api.answer("audio", "list", json(reply));
    tools = std::make_unique<AudioTools>(host, "R", hasAudio);
    tools->resize(700, 800);
    tools->show();
    settle();
  }
  QAbstractButton* button(const QString& name) { return named(tools.get(), name); }
  // A variant's "Use" or "In use" button, by the variant its description
  // names.
  QAbstractButton* choice(const QString& description) {
    // All the buttons that choose share the names "Use" and "In use", so the accessible
    // description is what tells the rows apart. Null when no shown button has it, which tests also
    // use to assert absence.
    for (QAbstractButton* button : tools->findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(tools.get()) && button->accessibleDescription() == description) return button;
    }
    return nullptr;
  }
  void redraw() {
    // Fields changed on the fake reach the panel through this signal; without it the panel goes on
    // showing the earlier state.
    emit host.notifier.changed();
    settle();
  }
};

// Two groups of two voices with v2 in use. v1 carries the uncertainty warning and v3 the clipping
// warning, and v4 has text where a number belongs, so its title becomes "Voice ?". With the
// original this makes five rows.
const char* kTwoRuns =
    R"({"selected":"v2","unavailable":[],"tracks":[)"
    R"({"id":"v1","kind":"voice_isolation","group_id":"g1","output_index":1,"quality":{"uncertain_transitions":2}},)"
    R"({"id":"v2","kind":"voice_isolation","group_id":"g1","output_index":2},)"
    R"({"id":"v3","kind":"voice_isolation","group_id":"g2","output_index":1,"quality":{"clipped_samples":4}},)"
    R"({"id":"v4","kind":"voice_isolation","group_id":"g2","output_index":"x"}]})";

}  // namespace

// Each test function builds its own panel or rig, so no state passes from one to the next.
// Functions ending in `_data` supply the rows for the test of the same name.
class AudioToolsTest : public QObject {
  Q_OBJECT

 private slots:
  // The names of tracks.
  void trackLabels_data() {
    QTest::addColumn<QString>("track");
    QTest::addColumn<QString>("label");
    QTest::newRow("a voice") << R"({"kind":"voice_isolation","output_index":2})" << "Voice 2";
    // The number is given as text here. It is not converted, so the title falls back to the
    // question mark.
    QTest::newRow("a voice without number") << R"({"kind":"voice_isolation","output_index":"2"})" << "Voice ?";
    QTest::newRow("cleaned") << R"({"kind":"noise_reduction"})" << "Noise-reduced audio";
    QTest::newRow("no kind") << R"({"id":"t"})" << "Noise-reduced audio";
    QTest::newRow("another kind") << R"({"kind":"echo"})" << "Derived audio";
  }
  void trackLabels() {
    QFETCH(QString, track);
    QFETCH(QString, label);
    QCOMPARE(zelvan::ui::audioTrackLabel(FakeNotebookApi::json(track.toStdString())), label);
  }

  // One run, two runs, a stale choice and no tracks at all.
  void variants_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("uses");
    QTest::addColumn<QString>("noiseButton");
    // No selection means the original is in use, which leaves one "Use" for each of the two
    // voices. A single run carries no run number in its subtitle.
    QTest::newRow("one run")
        << R"({"selected":null,"tracks":[{"id":"v1","kind":"voice_isolation","group_id":"g","output_index":1},)"
           R"({"id":"v2","kind":"voice_isolation","group_id":"g","output_index":2}]})"
        << QStringList{"Original audio", "Voice 1", "Voice 2", "Separated voices"} << QStringList{"on", "on"}
        << "Reduce background noise";
    // v2 is in use, so the original, v1, v3 and v4 offer "Use": four entries.
    QTest::newRow("two runs") << kTwoRuns
                              << QStringList{"Separated voices · run 1", "Separated voices · run 2", "Voice ?",
                                             "Some voice assignments are uncertain. Listen before choosing a track.",
                                             "Some audio peaks were limited during separation."}
                              << QStringList{"on", "on", "on", "on"} << "Reduce background noise";
    // The one track is in use, so the original alone offers "Use". A cleaned track also turns the
    // noise button's text into "Clean again".
    QTest::newRow("a cleaned track without kind")
        << R"({"selected":"t","tracks":[{"id":"t"}],"unavailable":[{"id":"gone"}]})"
        << QStringList{"Noise-reduced audio", "A derived track is unavailable. The original is retained."}
        << QStringList{"on"} << "Clean again";
    // The chosen id has no track. No row is in use then, not even the original, which is why the
    // original offers "Use" although nothing is derived.
    QTest::newRow("a stale choice")
        << R"({"selected":"gone","tracks":[]})"
        << QStringList{"Original audio", "The selected audio is unavailable. Choose another track or the original."}
        << QStringList{"on"} << "Reduce background noise";
    QTest::newRow("nothing derived") << R"({"selected":null,"tracks":[]})" << QStringList{} << QStringList{}
                                     << "Reduce background noise";
  }
  void variants() {
    QFETCH(QString, reply);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, uses);
    QFETCH(QString, noiseButton);
    Panel panel(qPrintable(reply));
    // Creating the panel sends exactly one read; a second one would show up here as an extra
    // entry.
    QCOMPARE(panel.host.api.texts(), QStringList({R"({"op":"audio","command":{"action":"list","id":"R"}})"}));
    const QStringList texts = shownTexts(panel.tools.get());
    // Checks that the expected texts are present and lets others pass, so a row names just what
    // matters to it.
    for (const QString& text : shown) QVERIFY2(texts.contains(text), qPrintable(text));
    QCOMPARE(buttons(panel.tools.get(), "Use"), uses);
    // In these rows a list of choices has at least one "Use", since at most one variant is in use.
    // An empty expectation therefore means that the whole widget is absent.
    QCOMPARE(bool(panel.tools->findChild<zelvan::ui::AudioTrackChoices*>()), !uses.isEmpty());
    QVERIFY(panel.button(noiseButton));
    QCOMPARE(desktop_testing::unnamedControls(panel.tools.get()), QStringList());
    QCOMPARE(desktop_testing::misnamedButtons(panel.tools.get()), QStringList());
  }

  // While the host is busy (a capture) every control is off and a paused
  // reduction says so.
  void duringACapture() {
    Panel panel(kTwoRuns);
    panel.host.busyNow = true;
    // The run belongs to the panel's own recording "R"; its progress row is what carries the
    // paused text.
    panel.host.noise.running = true;
    panel.host.noise.paused = true;
    panel.host.noise.recordingId = "R";
    panel.redraw();
    QVERIFY(shownTexts(panel.tools.get()).contains("Noise reduction paused"));
    for (QAbstractButton* button : panel.tools->findChildren<QAbstractButton*>()) {
      // "Cancel" is left out of the check, so this test says nothing about whether a run can be
      // cancelled during a capture.
      if (!button->isVisibleTo(panel.tools.get()) || button->text() == "Cancel") continue;
      QVERIFY2(!button->isEnabled(), qPrintable(desktop_testing::accessibleName(button)));
    }
    panel.host.noise.paused = false;
    panel.redraw();
    QVERIFY(shownTexts(panel.tools.get()).contains("Reducing noise on this device"));
  }

  // Each step of a run moves its progress in the panel it is in: the
  // controls stay the same widgets, for the keyboard focus and assistive
  // technology; a change of what is shown builds the panel again.
  void stepsOfARunChangeThePanelInPlace_data() {
    QTest::addColumn<bool>("voices");
    QTest::addColumn<QString>("bar");
    QTest::newRow("noise reduction") << false << "Noise reduction progress";
    QTest::newRow("voice separation") << true << "Voice separation progress";
  }
  void stepsOfARunChangeThePanelInPlace() {
    QFETCH(bool, voices);
    QFETCH(QString, bar);
    Panel panel(kTwoRuns);
    // A reference into the fake, so that the writes below change what the host reports at the next
    // redraw.
    zelvan::ui::DerivedAudioStatus& run = voices ? panel.host.voices : panel.host.noise;
    run.running = true;
    run.recordingId = "R";
    run.status = "Separating voices";
    panel.redraw();
    // QPointer turns null once its widget is destroyed. Still being set after each step proves
    // that the same widgets were kept, which a fresh lookup by name could not show.
    QPointer<QProgressBar> progress = panel.tools->findChild<QProgressBar*>();
    QVERIFY(progress);
    QCOMPARE(progress->accessibleName(), bar);
    QPointer<QAbstractButton> cancel = panel.button("Cancel");
    QPointer<QAbstractButton> preview = panel.button("Preview Voice 1");
    for (double step : {0.25, 0.5, 0.75}) {
      run.progress = step;
      // Separation reports its own status text, which has to change in place as well. For noise
      // reduction just the bar is followed.
      if (voices) run.status = QStringLiteral("Separating voices %1").arg(step);
      panel.redraw();
      QVERIFY(progress && cancel && preview);
      // The bar counts thousandths: 0.25 gives 250. The three steps are exact in binary, so the
      // conversion to int loses nothing.
      QCOMPARE(progress->value(), int(step * 1000));
      if (voices) QVERIFY(shownTexts(panel.tools.get()).contains(run.status));
    }
    // The end of a run changes what is shown, not merely its progress, so here the panel is built
    // again and the old bar has to be gone.
    run.running = false;
    panel.redraw();
    QVERIFY(!progress);
    QVERIFY(!panel.tools->findChild<QProgressBar*>());
  }

  // A preview starts, the previewing row pauses instead, and "Use"
  // chooses the variant and reads again.
  void previewAndUse() {
    Panel panel(kTwoRuns);
    // Both v1 and v3 are titled "Voice 1"; the logged id shows that the first row was reached.
    panel.button("Preview Voice 1")->click();
    QCOMPARE(panel.host.calls, QStringList({"preview R v1 wanted"}));
    panel.host.previewingSome = true;
    panel.host.previewingId = "v1";
    panel.redraw();
    // The second run's first voice still offers its preview.
    QCOMPARE(panel.tools->findChildren<QToolButton*>().size(), 5);
    panel.button("Pause preview")->click();
    QCOMPARE(panel.host.calls.last(), QString("pause"));
    // Emptied so that the comparison below sees just the read that follows the choice.
    panel.host.api.clearLog();
    panel.choice("Use Original audio")->click();
    settle();
    QCOMPARE(panel.host.calls.last(), QString("use R original"));
    QCOMPARE(panel.host.api.texts(), QStringList({R"({"op":"audio","command":{"action":"list","id":"R"}})"}));
    // The fake does not alter the scripted selection, so after the new read v2 is still the
    // variant in use.
    QVERIFY(!panel.choice("In use: Voice 1") && panel.choice("In use: Voice 2"));
  }

  // The panel's host over the controller starts noise reduction and reads
  // its run through whichever service the controller holds: the one over
  // the engine, or a stand-in.
  void theControllersNoiseReductionStartsAndReports_data() {
    QTest::addColumn<bool>("engine");
    QTest::newRow("over the engine") << true;
    QTest::newRow("a stand-in") << false;
  }
  void theControllersNoiseReductionStartsAndReports() {
    QFETCH(bool, engine);
    controller_fixture::Rig rig(
        true, FakeNotebook::answers("call", {R"({"ok":true,"data":{"job_id":"j1","done":true}})"}), false, nullptr,
        [engine](zelvan::ui::ControllerPlatform& platform) {
          if (!engine) return;
          platform.audioEnhancement = [](zelvan::ui::NotebookApi& backend, channel::Clock& clock) {
            return std::unique_ptr<zelvan::ui::AudioEnhancementService>(
                std::make_unique<zelvan::ui::AudioEnhancement>(backend, clock));
          };
        });
    const std::unique_ptr<zelvan::ui::AudioToolsHost> host = zelvan::ui::controllerAudioHost(*rig.controller);
    host->reduceNoise("R");
    // The scripted answer already says `done`, so the run can finish without another call, as the
    // count of one below confirms.
    controller_fixture::spinUntil([&] { return !host->noiseReduction().running; });
    if (engine) {
      const Value calls = rig.scriptedCalls();
      QCOMPARE(calls.as_array().size(), std::size_t(1));
      const Value command = controller_fixture::parsed(calls.as_array()[0].find("text")->as_string());
      QCOMPARE(QString::fromStdString(command.find("command")->find("action")->as_string()), QString("start"));
      QCOMPARE(QString::fromStdString(command.find("command")->find("id")->as_string()), QString("R"));
      QCOMPARE(host->noiseReduction().recordingId, QString("R"));
      // The panel compares this count with the one it last saw to notice a finished run, so the
      // host has to pass it on.
      QCOMPARE(host->noiseReduction().completions, std::int64_t(1));
    } else {
      QCOMPARE(controller_fixture::callsOf(*rig.record, "AudioEnhancement.start"),
               std::vector<QString>{"AudioEnhancement.start R"});
    }
  }

  // The controller's host asks the engine for the preview of the original
  // audio without a track, and for a track's by its id.
  void theControllersPreviewNamesTheTrack_data() {
    QTest::addColumn<QString>("track");  // empty for the original audio
    QTest::newRow("the original") << QString();
    QTest::newRow("a track") << QString("t1");
  }
  void theControllersPreviewNamesTheTrack() {
    QFETCH(QString, track);
    const std::string noSpeakers = controller_fixture::okEnvelope(R"({"transcript_speakers":{}})");
    const std::string started = controller_fixture::okEnvelope(R"({"job_id":"j1","done":false})");
    const std::string cancelled = controller_fixture::okEnvelope("{}");
    // After the preview the controller reads the list again, the open note
    // that the list no longer holds and its speakers.
    const std::string empty = controller_fixture::okEnvelope("[]");
    const std::string noteA = controller_fixture::okEnvelope(controller_fixture::kNoteA);
    // The answers are listed in the order of the calls: speakers, start of the preview, cancel,
    // list, note, speakers. The pointers come from the named strings above, which have to outlive
    // this construction.
    controller_fixture::Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), started.c_str(),
                                                                     cancelled.c_str(), empty.c_str(), noteA.c_str(),
                                                                     noSpeakers.c_str()}));
    rig.controller->devices().setForeground(true);
    rig.controller->select(zelvan::ui::Note(controller_fixture::parsed(controller_fixture::kNoteA)));
    // Selecting the note reads its speakers. The test waits for that call, since otherwise it
    // could take the answer meant for the preview.
    controller_fixture::spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    const std::unique_ptr<zelvan::ui::AudioToolsHost> host = zelvan::ui::controllerAudioHost(*rig.controller);
    const std::optional<QString> trackId = track.isEmpty() ? std::nullopt : std::optional<QString>(track);
    // Wanted until the export has started.
    int looks = 0;
    // Counts how often it is asked: the first two looks say yes, the third and later ones no. The
    // preview is thus given up after it has started.
    host->preview("a", trackId, [&] { return ++looks < 3; });
    // Until the refresh that follows the preview has read the speakers: a
    // test that ended before would leave that refresh to answers it has not
    // scripted.
    controller_fixture::spinUntil(
        [&] { return !rig.controller->busy() && rig.scriptedCalls().as_array().size() == 6; });
    std::optional<Value> start;
    const Value calls = rig.scriptedCalls();
    for (const Value& call : calls.as_array()) {
      const Value* text = call.find("text");
      // Calls recorded without a text are passed over; the search is for the one whose action is
      // "preview_start".
      if (text == nullptr) continue;
      const Value command = controller_fixture::parsed(text->as_string());
      const Value* inner = command.find("command");
      if (inner && inner->find("action") && inner->find("action")->as_string() == "preview_start") start = *inner;
    }
    QVERIFY(start.has_value());
    QCOMPARE(start->find("id")->as_string(), std::string("a"));
    const Value* sent = start->find("track_id");
    // A track has to arrive as its own id. For the original a missing member and an explicit null
    // are both accepted, as neither names a track.
    if (trackId) {
      QVERIFY(sent && sent->is_string());
      QCOMPARE(QString::fromStdString(sent->as_string()), *trackId);
    } else {
      QVERIFY2(!sent || sent->is_null(), "the original audio is asked for with a track id");
    }
  }

  // A failed read offers the original; no audio disables both services;
  // a finished run reads again.
  void failuresAndReloads() {
    Panel panel(nullptr, false);
    // Index 0 is the read the constructor sent, still open because no reply was scripted.
    panel.host.api.fail(0, zelvan::ui::StorageFailure::closed());
    settle();
    QVERIFY(shownTexts(panel.tools.get()).contains(AudioTools::kLoadFailed));
    QVERIFY(!panel.button("Reduce background noise")->isEnabled());
    QVERIFY(!panel.button("Separate voices")->isEnabled());
    // Scripted before the click, because choosing the original leads to a new read that needs an
    // answer.
    panel.host.api.answer("audio", "list", json(R"({"tracks":[]})"));
    panel.button("Use original audio")->click();
    settle();
    QCOMPARE(panel.host.calls, QStringList({"use R original"}));
    QVERIFY(!panel.tools->error());

    panel.host.api.clearLog();
    // A change signal without a finished run must not read again; the log stays empty.
    panel.redraw();
    QVERIFY(panel.host.api.texts().isEmpty());
    // A raised count alone triggers the reload, and just one, without `running` having been seen
    // as true.
    panel.host.voices.completions = 1;
    panel.redraw();
    QCOMPARE(panel.host.api.texts().size(), 1);

    panel.host.available = false;
    panel.redraw();
    QVERIFY(shownTexts(panel.tools.get()).contains("Voice separation is not available on this device yet."));
  }
};

// The test class is declared in this .cpp file, so the output of moc has to be included after it
// for its meta-object to be compiled.
ZELVAN_QT_TEST_MAIN(AudioToolsTest)
#include "audio_tools_test.moc"
