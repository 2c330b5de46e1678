// The first-run flow offscreen with scripted inputs, its file in a
// temporary root, and the key card over the real vault access and engine.
#include "settings/onboarding_journey.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "fake_notebook_control.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "vault/vault_access.h"
#include "widget_lookup.h"

using desktop_testing::named;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::OnboardingJourney;

namespace journey_fixture {

// JSON written with single quotes, which stand for double ones.
QByteArray J(const char* quoted) { return QByteArray(quoted).replace('\'', '"'); }

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The vault gate's side: each input notes its calls; a read, a request or a
// finish fails while its flag is set and waits while its latch is closed.
struct ScriptedGate {
  int keyReads = 0;
  int microphoneRequests = 0;
  int finishes = 0;
  bool keyFails = false;
  bool finishFails = false;
  bool microphoneAllowed = true;
  // While this is empty, finish runs straight through. A test that wants to look at the flow
  // during the wait puts a closed latch here.
  std::optional<Latch> finishGate;

  QCoro::Task<std::string> readKey() {
    // Counted before the throw, so a failed attempt counts too. A failure followed by a retry
    // gives 2.
    ++keyReads;
    if (keyFails) throw zelvan::ui::SecureStorageError("The keyring is locked.");
    // Nothing here suspends, so the key has arrived by the time the click returns and tests can
    // check it without running the event loop.
    co_return std::string(kKey);
  }
  QCoro::Task<bool> requestMicrophone() {
    ++microphoneRequests;
    co_return bool(microphoneAllowed);
  }
  QCoro::Task<> finish() {
    ++finishes;
    if (finishGate) {
      // The wait is on a copy of the latch; opening the member still releases it, as
      // theModelsStepCanFinishTheFlow relies on.
      Latch gate = *finishGate;
      co_await gate;
    }
    // Comes after the wait, so a failure can also be made to arrive late.
    if (finishFails) throw zelvan::ui::StorageFailure("write_failed", "onboarding.json could not be written.");
  }

  OnboardingJourney::Inputs inputs() {
    OnboardingJourney::Inputs inputs;
    // The three functions hold a pointer to this gate, so it has to outlive the journey. The tests
    // declare it first, which destroys it last.
    inputs.readKey = [this] { return readKey(); };
    inputs.requestMicrophone = [this] { return requestMicrophone(); };
    inputs.finish = [this] { return finish(); };
    return inputs;
  }
};

QPushButton* button(QWidget* root, const QString& name) { return named<QPushButton>(root, name); }

QString counter(OnboardingJourney& journey) {
  for (QLabel* label : journey.findChildren<QLabel*>()) {
    // The property singles out the counter among all labels, and the "/5" ending guards against
    // another label in the same style.
    if (label->property("textStyle") == QStringLiteral("tabular") && label->text().endsWith(QStringLiteral("/5")))
      return label->text();
  }
  return {};
}

// The visible label that holds exactly `text`.
QLabel* shownLabel(QWidget* root, const QString& text) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // The journey is never shown in these tests, so isVisible would be false for every label.
    // isVisibleTo asks whether the label would show along with the root, which leaves out labels
    // on the other pages.
    if (label->isVisibleTo(root) && label->text() == text) return label;
  }
  return nullptr;
}

// The recovery key that shows, or nothing.
QString keyOnScreen(QWidget* root) {
  auto* key = named<QLineEdit>(root, "Recovery key");
  // A hidden field and a missing one both give an empty text.
  return key && key->isVisibleTo(root) ? key->text() : QString();
}

void press(QWidget* root, const QString& name) {
  QPushButton* found = button(root, name);
  QVERIFY2(found, qPrintable(name));
  // Clicking a disabled button does nothing, so without this test a wrong state would pass
  // unnoticed here. A failed check leaves this helper but not the calling test, which goes on with
  // the failure recorded.
  QVERIFY2(found->isEnabled(), qPrintable(name));
  found->click();
}

QString writtenFile(const QString& root) {
  QFile file(root + "/onboarding.json");
  // Tells a missing file from an empty one, which would give an empty text.
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<none>");
  return QString::fromUtf8(file.readAll());
}

}  // namespace journey_fixture

using namespace journey_fixture;

class OnboardingJourneyTest : public QObject {
  Q_OBJECT

 private slots:
  void theKeyStepNeedsTheKeyAndTheBox() {
    ScriptedGate gate;
    OnboardingJourney journey(gate.inputs());
    QCheckBox* box = named<QCheckBox>(&journey, "I saved my recovery key somewhere private");
    QVERIFY(box);
    // At the start neither the key has been shown nor the box ticked, so the main button and the
    // box are both off.
    QVERIFY(!button(&journey, "Continue")->isEnabled());
    QVERIFY(!box->isEnabled());
    box->click();  // cannot be ticked before the key was shown
    QVERIFY(!journey.keySaved());
    QVERIFY(shownLabel(&journey, "This app uses a recovery key. Keep the complete key exactly as shown."));

    press(&journey, "Show my recovery key");
    QCOMPARE(gate.keyReads, 1);
    QCOMPARE(journey.shownKey(), QString::fromStdString(kKey));
    QCOMPARE(keyOnScreen(&journey), QString::fromStdString(kKey));
    auto* key = named<QLineEdit>(&journey, "Recovery key");
    QVERIFY(key->isReadOnly());
    QCOMPARE(key->property("textStyle").toString(), QStringLiteral("tabular"));
    // A screen reader reads the key as text, not only the field's name.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(key);
    QCOMPARE(read->text(QAccessible::Name), QStringLiteral("Recovery key"));
    QVERIFY(read->textInterface());
    QCOMPARE(read->textInterface()->text(0, read->textInterface()->characterCount()), QString::fromStdString(kKey));
    // The hint gives way to the key; the two are never visible together.
    QVERIFY(!shownLabel(&journey, "This app uses a recovery key. Keep the complete key exactly as shown."));
    // Showing the key isn't enough to go on: the box has to be ticked as well.
    QVERIFY(!button(&journey, "Continue")->isEnabled());
    QVERIFY(box->isEnabled());

    box->click();
    QVERIFY(journey.keySaved());
    box->click();  // unticking takes it back
    QVERIFY(!button(&journey, "Continue")->isEnabled());
    // The third click that counts ticks the box again, which "Continue" below needs.
    box->click();
    press(&journey, "Continue");
    QCOMPARE(journey.step(), 1);
    // The counter is the step plus 2, as the flow starts at 2 of 5.
    QCOMPARE(counter(journey), QStringLiteral("3/5"));
  }

  void setUpLaterSkipsTheKeyStep() {
    ScriptedGate gate;
    OnboardingJourney journey(gate.inputs());
    press(&journey, "Set up later");
    QCOMPARE(journey.step(), 1);
    QCOMPARE(counter(journey), QStringLiteral("3/5"));
    QCOMPARE(gate.keyReads, 0);
    // Skipping must not pass for having saved the key.
    QVERIFY(!journey.keySaved());
  }

  void goingBackKeepsTheKeyAndTheBox() {
    ScriptedGate gate;
    OnboardingJourney journey(gate.inputs());
    QToolButton* back = named<QToolButton>(&journey, "Previous setup step");
    QVERIFY(back);
    QVERIFY(!back->isEnabled());
    press(&journey, "Show my recovery key");
    named<QCheckBox>(&journey, "I saved my recovery key somewhere private")->click();
    press(&journey, "Continue");
    // Two moves lead from step 0 to step 2, which the counter shows as 4/5. The two clicks on the
    // back button undo them.
    press(&journey, "Continue");
    QCOMPARE(counter(journey), QStringLiteral("4/5"));
    QVERIFY(back->isEnabled());
    back->click();
    back->click();
    QCOMPARE(journey.step(), 0);
    QVERIFY(!back->isEnabled());
    QCOMPARE(keyOnScreen(&journey), QString::fromStdString(kKey));
    QVERIFY(named<QCheckBox>(&journey, "I saved my recovery key somewhere private")->isChecked());
    // The changed label shows that the page still knows the key was shown.
    QVERIFY(button(&journey, "Show key again"));
    QVERIFY(button(&journey, "Continue")->isEnabled());
    // The key on the screen is the one kept from the first read; going back doesn't read it again.
    QCOMPARE(gate.keyReads, 1);
  }

  void theModelsStepCanFinishTheFlow() {
    ScriptedGate gate;
    // A new latch is closed, so finish stops at it and the busy state can be looked at.
    gate.finishGate.emplace();
    // Made without a parent: the journey's layout takes it over, so the test doesn't delete it.
    auto* models = new QLabel(QStringLiteral("Included models"));
    OnboardingJourney::Inputs inputs = gate.inputs();
    inputs.modelsPanel = models;
    OnboardingJourney journey(std::move(inputs));
    press(&journey, "Set up later");
    QVERIFY(models->isVisibleTo(&journey));
    press(&journey, "Record now, continue setup later");
    QCOMPARE(gate.finishes, 1);
    // While it runs, every control that acts waits.
    QVERIFY(journey.busy());
    QVERIFY(!button(&journey, "Record now, continue setup later")->isEnabled());
    QVERIFY(!button(&journey, "Continue")->isEnabled());
    QVERIFY(!named<QToolButton>(&journey, "Previous setup step")->isEnabled());
    gate.finishGate->open();
    // Checked without running the event loop, so this relies on open() resuming the waiting finish
    // before it returns.
    QVERIFY(!journey.busy());
    QVERIFY(!journey.error());
    QCOMPARE(gate.finishes, 1);
  }

  void theMicrophoneStep_data() {
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("title");
    QTest::newRow("allowed") << true << "Microphone allowed";
    QTest::newRow("denied") << false << "Microphone is not allowed yet";
  }
  void theMicrophoneStep() {
    QFETCH(bool, allowed);
    QFETCH(QString, title);
    ScriptedGate gate;
    gate.microphoneAllowed = allowed;
    OnboardingJourney journey(gate.inputs());
    press(&journey, "Set up later");
    press(&journey, "Continue");
    QVERIFY(shownLabel(&journey, "Microphone"));
    // Reaching the step must not ask for access; the button does that.
    QCOMPARE(gate.microphoneRequests, 0);
    press(&journey, "Allow microphone");
    QCOMPARE(gate.microphoneRequests, 1);
    QVERIFY(shownLabel(&journey, title));
    // Wrapped in an optional so that the denied row expects a stored false, which differs from the
    // empty value of never having asked.
    QCOMPARE(journey.microphone(), std::optional<bool>(allowed));
    // Works in both rows, since a refusal doesn't hold the flow up.
    press(&journey, "Continue");
    QCOMPARE(counter(journey), QStringLiteral("5/5"));
  }

  void aFailedStepKeepsTheFlow_data() {
    QTest::addColumn<bool>("keyRead");
    // Both rows run the same body: one fails on the first step at the key read, the other on the
    // last step at the finish.
    QTest::newRow("key read") << true;
    QTest::newRow("finish") << false;
  }
  void aFailedStepKeepsTheFlow() {
    QFETCH(bool, keyRead);
    ScriptedGate gate;
    gate.keyFails = keyRead;
    gate.finishFails = !keyRead;
    OnboardingJourney journey(gate.inputs());
    const QString action = keyRead ? "Show my recovery key" : "Open my notebook";
    if (!keyRead) {
      // "Set up later" leaves step 0 without the key, then "Continue" twice goes from step 1 to
      // step 3, where "Open my notebook" is.
      for (int i = 0; i < 3; ++i) press(&journey, i == 0 ? "Set up later" : "Continue");
    }
    const int step = journey.step();
    press(&journey, action);
    QCOMPARE(journey.error(), OnboardingJourney::kFailed);
    QVERIFY(shownLabel(&journey, OnboardingJourney::kFailed));
    QCOMPARE(shownLabel(&journey, OnboardingJourney::kFailed)->property("tone").toString(), QStringLiteral("error"));
    QCOMPARE(journey.step(), step);
    QVERIFY(!journey.busy());
    // Holds in both rows: the key read has failed, or the key was never asked for.
    QVERIFY(!journey.shownKey());
    // A retry that succeeds clears the failure.
    gate.keyFails = false;
    gate.finishFails = false;
    press(&journey, action);
    QVERIFY(!journey.error());
    QVERIFY(!shownLabel(&journey, OnboardingJourney::kFailed));
    // One failed attempt and one retry, for whichever input the row uses.
    QCOMPARE(keyRead ? gate.keyReads : gate.finishes, 2);
  }

  void theStepsAndTheirLabels() {
    ScriptedGate gate;
    OnboardingJourney journey(gate.inputs());
    // One entry per step in the order of the flow, since the loop moves on by one step after each.
    const struct {
      const char* counter;
      const char* indicator;
      const char* heading;
      const char* second;
    } steps[] = {
        {"2/5", "Setup step 2 of 5", "Keep a way back in", "Set up later"},
        {"3/5", "Setup step 3 of 5", "Set up on-device AI", "Record now, continue setup later"},
        {"4/5", "Setup step 4 of 5", "Ready to listen", "Set up later"},
        {"5/5", "Setup step 5 of 5", "Connect your devices", "Use this device for now"},
    };
    for (const auto& step : steps) {
      QCOMPARE(counter(journey), QString(step.counter));
      // The indicator paints its pills and has no text to look for, so it is found by its object
      // name and checked by its accessible name.
      auto* indicator = journey.findChild<QWidget*>(QStringLiteral("setupStepIndicator"));
      QVERIFY(indicator);
      QCOMPARE(desktop_testing::accessibleName(indicator), QString(step.indicator));
      QVERIFY2(shownLabel(&journey, step.heading), step.heading);
      QVERIFY2(button(&journey, step.second), step.second);
      QVERIFY2(desktop_testing::unnamedControls(&journey).isEmpty(),
               qPrintable(desktop_testing::unnamedControls(&journey).join(", ")));
      // No press on the last step, which would end the flow; the loop leaves the journey there for
      // the checks below.
      if (journey.step() < 3) press(&journey, journey.step() == 0 ? "Set up later" : "Continue");
    }
    // The last step ends the flow with either button.
    press(&journey, "Use this device for now");
    // The scripted finish leaves the journey alive and its buttons come on again, so both can be
    // tried on one journey.
    press(&journey, "Open my notebook");
    QCOMPARE(gate.finishes, 2);
  }

  void theFileDecidesWhetherTheFlowShows_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("shown");
    // The rows cover each way out of onboardingPending. Just the first two, an object with a plain
    // false, ask for the flow.
    QTest::newRow("not complete") << J("{'complete':false}") << true;
    QTest::newRow("not complete, spaced") << J(" { 'complete' : false }\n") << true;
    QTest::newRow("complete") << J("{'complete':true}") << false;
    QTest::newRow("a text") << J("{'complete':'no'}") << false;
    QTest::newRow("null") << J("{'complete':null}") << false;
    QTest::newRow("absent") << J("{}") << false;
    // The right object inside a list doesn't count, because the outermost value has to be the
    // object.
    QTest::newRow("a list") << J("[{'complete':false}]") << false;
    QTest::newRow("damaged") << J("{'complete':fal") << false;
    // The file exists but holds no bytes, so it is opened and then fails to parse; the next row
    // fails at the opening.
    QTest::newRow("empty") << QByteArray() << false;
    // A marker and not contents: the test body creates no file when it sees it.
    QTest::newRow("no file") << QByteArray("<none>") << false;
  }
  void theFileDecidesWhetherTheFlowShows() {
    QFETCH(QByteArray, contents);
    QFETCH(bool, shown);
    QTemporaryDir root;
    if (contents != "<none>") {
      // Lives inside this block so that it is closed, and its bytes written out, before
      // onboardingPending opens the same path.
      QFile file(root.filePath("onboarding.json"));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(contents);
    }
    QCOMPARE(zelvan::ui::onboardingPending(root.path()), shown);
  }

  void writtenFilesAreExact() {
    QTemporaryDir root;
    // The test starts from a broken file to show that a write replaces the old contents and
    // neither needs nor keeps them.
    QFile damaged(root.filePath("onboarding.json"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write(J("{'complete':tr"));
    // Closed by hand because the object lives to the end of the test; otherwise its buffered bytes
    // might not be written before the writer runs.
    damaged.close();
    wait(zelvan::ui::writeOnboardingFile(root.path(), false));
    QCOMPARE(writtenFile(root.path()), QString(J("{'complete':false}")));
    QVERIFY(zelvan::ui::onboardingPending(root.path()));
    wait(zelvan::ui::writeOnboardingFile(root.path(), true));
    QCOMPARE(writtenFile(root.path()), QString(J("{'complete':true}")));
    QVERIFY(!zelvan::ui::onboardingPending(root.path()));
    // Two writes leave no second file listed beside it, such as a temporary one.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files), QStringList{"onboarding.json"});
  }

  void theKeyCardShowsTheNotebooksKey() {
    QTemporaryDir support;
    zelvan::testing::MemoryKeyStorage keyring;
    // The second path leads nowhere, so the test depends on the notebook library alone.
    zelvan::ui::NativeBindings engine{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    zelvan::ui::VaultAccess vault(keyring, engine, support.path());
    wait(vault.initialize());
    auto backend = wait(vault.unlock());
    ScriptedGate gate;
    OnboardingJourney::Inputs inputs = gate.inputs();
    // Replaces the scripted read with the vault's own; the other two inputs stay scripted. The
    // vault is declared before the journey and so outlives this reference.
    inputs.readKey = [&vault] { return vault.key(); };
    OnboardingJourney journey(std::move(inputs));
    press(&journey, "Show my recovery key");
    // The expected key is taken from the keyring, so the card is compared with what was really
    // stored and not with kKey.
    const std::string stored = keyring.entries.at(zelvan::ui::VaultAccess::kKeyEntry);
    QCOMPARE(stored.size(), std::size_t(44));
    QCOMPARE(journey.shownKey(), QString::fromStdString(stored));
    QCOMPARE(keyOnScreen(&journey), QString::fromStdString(stored));
    // Closed while the engine, the vault and the temporary folder still exist; they are destroyed
    // when the test returns.
    wait(backend->close());
  }
};

// The class has Q_OBJECT and is defined in a source file, so its moc code is included below, after
// the definition it refers to.
ZELVAN_QT_TEST_MAIN(OnboardingJourneyTest)
#include "onboarding_journey_test.moc"
