// The provider section over a controller on the real engine, its provider
// client against the scripted chat server, keys in memory.
#include "generation/provider_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "accessible_names.h"
#include "fake_chat_server.h"
#include "generation/processing_selector.h"
#include "home/screen_inputs.h"
#include "qt_test.h"
#include "test_json.h"
#include "testing/controller_rig.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::ProcessingSelector;
using zelvan::ui::ProviderSettings;
using zelvan::ui::StandInDeviceSync;

namespace provider_settings_fixture {

using controller_fixture::Rig;
using desktop_testing::named;

// One server-sent event: a "data: " line closed by a blank line. checksAndSavesShowTheirOutcome()
// uses the same prefix to tell a streamed body from a JSON one.
QByteArray chatStop(const QString& content, const QString& finish) {
  return "data: " + zelvan::testing::chatChunk(content, finish) + "\n\n";
}

// The events go out as a single piece, under the content type of an event stream.
ChatReply streamed(const QByteArray& events) {
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.pieces.push_back({events});
  return reply;
}

// A controller whose provider client is the real one, the section over
// it, and a chat server.
// With `standIn`, the controller keeps the rig's stand-in provider client.
struct ScreenRig {
  explicit ScreenRig(bool standIn = false)
      : rig(false, Value::object(), false, &keys, [standIn](zelvan::ui::ControllerPlatform& platform) {
          if (!standIn) platform.providerModels = {};
        }) {
    rig.controller->devices().setForeground(true);
    open();
  }
  // A new section reads the stored settings again, so a second call shows what a user would find
  // on returning to the screen. The new section is built before the old one is destroyed.
  void open() {
    screen = std::make_unique<ProviderSettings>(zelvan::ui::providerSettingsSource(*rig.controller));
    screen->show();
  }
  // The shown control of this name; a drop-down, whose accessible text is
  // its current entry, by the name it was given.
  template <class T = QWidget>
  T* control(const QString& name) {
    // Gives null for a control that exists but is hidden, so a test can write !control("Cancel")
    // to say that the button is not shown.
    if (T* found = named<T>(screen.get(), name)) return found;
    for (T* widget : screen->findChildren<T*>()) {
      if (qobject_cast<QComboBox*>(widget) && widget->isVisibleTo(screen.get()) && widget->accessibleName() == name) {
        return widget;
      }
    }
    return nullptr;
  }
  StandInDeviceSync& devices() { return static_cast<StandInDeviceSync&>(rig.controller->devices()); }
  // Picks the entry of this value in the "Process on" chooser.
  void choose(const QString& value) {
    // setCurrentIndex() does not emit activated, which tells of a user's choice, so it is emitted
    // by hand. A value missing from the chooser fails the test here.
    auto* chooser = control<QComboBox>("Process on");
    const int index = chooser->findData(value, ProcessingSelector::kValueRole);
    QVERIFY2(index >= 0, qPrintable(value));
    chooser->setCurrentIndex(index);
    emit chooser->activated(index);
  }
  void chooseProvider() { choose("provider"); }
  QStringList choices() {
    QStringList texts;
    auto* chooser = control<QComboBox>("Process on");
    for (int row = 0; row < chooser->count(); ++row) texts << chooser->itemText(row);
    return texts;
  }
  void type(const QString& name, const QString& text) {
    auto* field = control<QLineEdit>(name);
    // setText() emits no textEdited, and the section listens to that signal only, so the signal is
    // emitted here as typing would do.
    field->setText(text);
    emit field->textEdited(text);
  }
  // The order is needed. The fields are hidden, and so not found, until the provider is chosen,
  // and editing the address clears the key field, so the key has to come last.
  void setUp(const QString& address, const QString& model, const QString& key) {
    chooseProvider();
    type("API base URL", address);
    type("Model ID", model);
    if (!key.isEmpty()) type("API key (optional)", key);
  }
  void openCompatibility() {
    auto* group = control<QToolButton>("Provider compatibility options");
    // A click on an open group would close it again.
    if (!group->isChecked()) group->click();
  }
  // click() does nothing on a disabled button, so a wait for the outcome then runs out and fails
  // the test.
  void press(const QString& name) { control<QPushButton>(name)->click(); }
  bool settle(const std::function<bool()>& done) { return zelvan::testing::runUntil(done); }
  QString result() const { return screen->checkResult().value_or(QString()); }
  QString saved() const { return screen->saveMessage().value_or(QString()); }

  // Declared before the rig, which is given its address, so the storage exists first and is
  // destroyed last. The section comes at the end because it points into the controller and has to
  // go before it.
  zelvan::testing::MemoryKeyStorage keys;
  Rig rig;
  FakeChatServer server;
  std::unique_ptr<ProviderSettings> screen;
};

}  // namespace provider_settings_fixture

using namespace provider_settings_fixture;

// Each test drives the section through its shown controls, then compares its messages with what
// reached the server, the key storage or the log of settings patches. Everything is built anew for
// each row.
class ProviderSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void withoutARecordTheFieldsShowTheDefaults() {
    ScreenRig s;
    // With the installed model chosen the whole provider panel is hidden.
    QVERIFY(!s.control("API base URL"));
    s.chooseProvider();
    s.openCompatibility();
    const QStringList names = {"Process on", "Include images", "API base URL", "Model ID", "Load models",
                               "API key (optional)", "Remove the saved API key for this endpoint", "Test connection",
                               "Provider compatibility options", "Context window (tokens)", "Output budget (tokens)",
                               "Output limit parameter", "API key header", "Stream and save partial output",
                               "Additional request options (JSON)", "Save processing choice"};
    // Every control has to be found by its accessible name, which also holds the names that a
    // screen reader tells.
    for (const QString& name : names) QVERIFY2(s.control(name), qPrintable(name));
    QCOMPARE(s.control<QLineEdit>("API base URL")->text(), QString());
    QCOMPARE(s.control<QLineEdit>("Model ID")->text(), QString());
    // No record is stored, so this is the fallback of fill(). The output budget has none and stays
    // blank.
    QCOMPARE(s.control<QLineEdit>("Context window (tokens)")->text(), QString("8192"));
    QCOMPARE(s.control<QLineEdit>("Output budget (tokens)")->text(), QString());
    // An empty object is written without line breaks.
    QCOMPARE(s.control<QPlainTextEdit>("Additional request options (JSON)")->toPlainText(), QString("{}"));
    QCOMPARE(s.control<QComboBox>("Output limit parameter")->currentData().toString(), QString("max_tokens"));
    QCOMPARE(s.control<QComboBox>("API key header")->currentData().toString(), QString("bearer"));
    QVERIFY(s.control<QCheckBox>("Stream and save partial output")->isChecked());
    QVERIFY(!s.control<QCheckBox>("Include images")->isChecked());
    QCOMPARE(s.control<QLineEdit>("API key (optional)")->echoMode(), QLineEdit::Password);
    // The button shows only while a check runs.
    QVERIFY(!s.control("Cancel"));
  }

  void theChooserListsTheDevicesAndTheProviderByItsModel() {
    ScreenRig s;
    s.devices().deviceList = controller_fixture::parsed(R"([{"id":"d2","name":"Studio","platform":"linux"}])");
    // The section is already open, so the announcement alone has to bring the new desktop into the
    // chooser.
    s.devices().announce();
    QCOMPARE(s.screen->chooser()->objectName(), QString("notes-processing"));
    QStringList texts = s.choices();
    // This device, the one paired desktop and the provider, in that order.
    QCOMPARE(texts.size(), 3);
    QCOMPARE(texts.front(), ProcessingSelector::kLocalItem);
    QVERIFY2(texts[1].contains("Studio"), qPrintable(texts[1]));
    QCOMPARE(texts.back(), ProcessingSelector::kProviderItem + ProcessingSelector::kSetUp);
    QCOMPARE(s.control<QComboBox>("Process on")->currentText(), ProcessingSelector::kLocalItem);
    QVERIFY(s.screen->chooser()->localModelField() == nullptr);
    s.setUp(s.server.url("/v1"), "m1", QString());
    QCOMPARE(s.control<QComboBox>("Process on")->currentText(), ProcessingSelector::kProviderItem + "m1");
    // Emptying the model brings the set-up wording back, as the chooser follows the typed text and
    // not the stored record.
    s.type("Model ID", "");
    QCOMPARE(s.control<QComboBox>("Process on")->currentText(),
             ProcessingSelector::kProviderItem + ProcessingSelector::kSetUp);
  }

  // `listed` puts the desktop in the device list and `stored` makes it the target beforehand. An
  // empty `pick` saves the choice as the section opened with it, and `target` is what the device
  // service must hold afterwards.
  void aDesktopChoiceIsSavedOnTheDeviceSync_data() {
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("pick");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("target");
    const QString selected = "Notes use the selected desktop.";
    QTest::newRow("the stored desktop again") << true << true << QString() << selected << "d2";
    QTest::newRow("a listed desktop picked") << true << false << "d2" << selected << "d2";
    // The save is refused, and the target must still be d2: a failed save changes nothing.
    QTest::newRow("a stored desktop that left the list")
        << false << true << QString() << "Could not select this desktop. Check Devices & privacy." << "d2";
    QTest::newRow("this device instead") << true << true << "local" << "Notes use the installed model." << "local";
  }
  void aDesktopChoiceIsSavedOnTheDeviceSync() {
    QFETCH(bool, listed);
    QFETCH(bool, stored);
    QFETCH(QString, pick);
    QFETCH(QString, saved);
    QFETCH(QString, target);
    ScreenRig s;
    const Value desktop = controller_fixture::parsed(R"({"id":"d2","name":"Studio","platform":"linux"})");
    // Stored before open(), because the section reads the target only when it is created. The one
    // made by the rig's constructor came too early.
    if (stored) QVERIFY(wait(s.devices().selectProcessingDevice(desktop)));
    if (listed) s.devices().deviceList.push(desktop);
    s.open();
    QCOMPARE(s.screen->selectedEngine(), stored ? QString("d2") : QString("local"));
    // The chooser keeps an entry for a chosen desktop that is no longer listed, so the user sees
    // that the choice cannot be used at present.
    if (!listed) {
      QVERIFY(s.choices().contains(ProcessingSelector::kUnavailableItem));
      QCOMPARE(s.control<QComboBox>("Process on")->currentText(), ProcessingSelector::kUnavailableItem);
    }
    if (!pick.isEmpty()) s.choose(pick);
    // A desktop, like this device, needs no API, so the provider panel stays hidden.
    QVERIFY(!s.control("API base URL"));
    s.press("Save processing choice");
    QVERIFY(s.settle([&s] { return !s.saved().isEmpty(); }));
    QCOMPARE(s.saved(), saved);
    const Value now = s.devices().processingTarget();
    const Value* peer = now.find("peer");
    // A desktop target carries a peer with its device_id, here "d2". The target for this device
    // has no peer, so its kind is compared, which gives "local".
    const Value* chosen = peer != nullptr ? peer->find("device_id") : now.find("kind");
    QCOMPARE(QString::fromStdString(chosen->as_string()), target);
    QVERIFY(!s.control<QComboBox>("Process on")->currentText().isEmpty());
  }

  void aProviderIsTestedAndSaved() {
    ScreenRig s;
    // Typed with a slash at the end, to show below that the saved address is the normalised one.
    const QString typed = s.server.url("/v1/");
    s.server.enqueue(streamed(chatStop("OK", "stop")));
    s.setUp(typed, "m1", "sk-test");
    s.press("Test connection");
    QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    QCOMPARE(s.result(), QString("Connected. The provider answered a sample request."));
    // Each message of what a press did is told as a notification.
    QCOMPARE(desktop_testing::shownNotices(s.screen.get()), QStringList{"Connected. The provider answered a sample request."});
    // Exactly one request for one press, sent to the chat path below the typed address without a
    // doubled slash.
    QCOMPARE(s.server.requests().size(), std::size_t(1));
    const auto& request = s.server.requests().front();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.header("authorization"), QByteArray("Bearer sk-test"));
    // A connection test must not store anything; the first patch comes with the save.
    QVERIFY(controller_fixture::loggedPatches(s.rig.logPath).empty());

    s.press("Save processing choice");
    QVERIFY(s.settle([&s] { return !s.saved().isEmpty(); }));
    QCOMPARE(s.saved(), QString("Provider saved. Generate notes to use it."));
    QVERIFY(desktop_testing::shownNotices(s.screen.get()).contains("Provider saved. Generate notes to use it."));
    const QString normalised = s.server.url();
    // The key is stored under a name that ends in the SHA-256 of the normalised address, so each
    // endpoint has a key of its own and the address is not readable in the name.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex());
    QVERIFY(s.keys.entries.contains("scope.quadrel.provider.key." + digest));
    QCOMPARE(s.keys.entries.at("scope.quadrel.provider.key." + digest), std::string("sk-test"));
    // Saving the provider has to set the device service's choice too. fill() looks at that target
    // first, so a desktop left there would win when the section is opened again.
    QVERIFY(std::find(s.rig.record->calls.begin(), s.rig.record->calls.end(), "DeviceSync.selectProcessingDevice") !=
            s.rig.record->calls.end());
    const std::vector<Value> patches = controller_fixture::loggedPatches(s.rig.logPath);
    QCOMPARE(patches.size(), std::size_t(1));
    // The patch is compared as text, so the order of the members counts as well. There is no
    // output_tokens, because the field was left blank.
    QCOMPARE(desktop_testing::text(patches.front()),
             QString(R"({"notes_processing":"provider","provider":{"base_url":"%1","model":"m1",)"
                     R"("context_tokens":8192,"token_parameter":"max_tokens","authentication":"bearer",)"
                     R"("stream":true,"vision":false,"options":{}}})")
                 .arg(normalised));
    // A saved key does not stay in the field.
    QCOMPARE(s.control<QLineEdit>("API key (optional)")->text(), QString());

    // Opened again, the section shows the normalised address and no longer the text that was
    // typed.
    s.open();
    QCOMPARE(s.control<QLineEdit>("API base URL")->text(), normalised);
    QCOMPARE(s.control<QLineEdit>("Model ID")->text(), QString("m1"));
  }

  // A screen reader's toggle, which flips a box without a click, is a
  // choice as a click is: the box keeps it through the section's redraws
  // and the save stores it.
  void theBoxesTakeAScreenReadersToggle() {
    ScreenRig s;
    s.server.enqueue(streamed(chatStop("OK", "stop")));
    s.setUp(s.server.url("/v1/"), "m1", "sk-test");
    QVERIFY(desktop_testing::toggleAsScreenReader(s.control<QCheckBox>("Include images")));
    // This edit makes the section redraw and set the box from its own state. The tick survives
    // only if the toggle was stored there.
    s.type("Model ID", "m2");
    QVERIFY(s.control<QCheckBox>("Include images")->isChecked());
    s.press("Test connection");
    QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    s.press("Save processing choice");
    QVERIFY(s.settle([&s] { return !s.saved().isEmpty(); }));
    const std::vector<Value> patches = controller_fixture::loggedPatches(s.rig.logPath);
    QCOMPARE(patches.size(), std::size_t(1));
    // Streaming was not touched and keeps its default, so only the images flag differs from a
    // plain save.
    QVERIFY(desktop_testing::text(patches.front()).contains(R"("stream":true,"vision":true)"));
  }

  // An address of "server" is replaced by the fake server's own, which is known only once it runs.
  // An empty body means that no reply is queued, and `requested` says whether the server may have
  // been asked at all. Rows with false must fail before anything is sent.
  void checksAndSavesShowTheirOutcome_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("requested");
    const QString server = "server";
    const QByteArray none;
    QTest::newRow("a key with a line break") << server << "a\nb" << QString() << 200 << none << "Test connection"
                                             << "Enter a valid API key." << false;
    QTest::newRow("an FTP address") << "ftp://h/v1" << QString() << QString() << 200 << none
                                    << "Save processing choice"
                                    << "Enter a valid HTTP(S) API address, model ID and provider options." << false;
    QTest::newRow("401") << server << "sk" << QString() << 401 << QByteArray("{}") << "Test connection"
                         << "The provider did not accept access. Check the API key and its permissions." << true;
    QTest::newRow("302") << server << "sk" << QString() << 302 << QByteArray("{}") << "Test connection"
                         << "The provider redirected the request. Enter its final API address; credentials were not "
                            "forwarded."
                         << true;
    QTest::newRow("the small limit") << server << "sk" << QString() << 200 << chatStop("O", "length")
                                     << "Test connection"
                                     << "Connected. The provider accepted the sample request but reached its small "
                                        "output limit."
                                     << true;
    // The same status has two texts: on the test it points to the address or the model, on the
    // list it only means that the provider offers none. The next row covers the list.
    QTest::newRow("404 on the test") << server << "sk" << QString() << 404 << QByteArray("{}") << "Test connection"
                                     << "The API address or model was not found. Check both fields." << true;
    QTest::newRow("404 on the list") << server << "sk" << QString() << 404 << QByteArray("{}") << "Load models"
                                     << "This provider does not expose a model list. Enter the model ID manually."
                                     << true;
    // Unsorted ids with a duplicate and an empty one; the picker must offer just "a" and "b", in
    // this order.
    QTest::newRow("a model list") << server << "sk" << QString() << 200
                                  << QByteArray(R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"id":""}]})")
                                  << "Load models" << "Models loaded. Choose one or enter a model ID." << true;
    // draftConfig() throws std::invalid_argument for "abc", which save() turns into its general
    // failure text.
    QTest::newRow("an output budget that is no number")
        << server << "sk" << QString("abc") << 200 << none << "Save processing choice"
        << "Could not save. Check the options JSON and device key storage." << false;
  }
  void checksAndSavesShowTheirOutcome() {
    QFETCH(QString, address);
    QFETCH(QString, key);
    QFETCH(QString, output);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, action);
    QFETCH(QString, shown);
    QFETCH(bool, requested);
    ScreenRig s;
    if (!body.isEmpty()) {
      if (body.startsWith("data: ")) {
        s.server.enqueue(streamed(body));
      } else {
        ChatReply reply = ChatReply::json(body, status);
        // A redirect needs a target. The request must end with the message and not be repeated
        // there with the key.
        if (status == 302) reply.headers.emplace_back("Location", "https://elsewhere.test/v1");
        s.server.enqueue(std::move(reply));
      }
    }
    s.setUp(address == "server" ? s.server.url("/v1") : address, "m1", key);
    if (!output.isEmpty()) {
      // The budget field is hidden, and so not found, until the group is open.
      s.openCompatibility();
      s.type("Output budget (tokens)", output);
    }
    s.press(action);
    const bool saving = action == "Save processing choice";
    QVERIFY(s.settle([&s, saving] { return !(saving ? s.saved() : s.result()).isEmpty(); }));
    QCOMPARE(saving ? s.saved() : s.result(), shown);
    QCOMPARE(!s.server.requests().empty(), requested);
    // Both rows that save are meant to fail, so no patch may have been written.
    if (saving) QVERIFY(controller_fixture::loggedPatches(s.rig.logPath).empty());
    if (action == "Load models" && status == 200) {
      auto* picker = s.control<QComboBox>("Choose a loaded model");
      QVERIFY(picker);
      QCOMPARE(picker->count(), 2);
      QCOMPARE(picker->itemText(0), QString("a"));
      QCOMPARE(picker->itemText(1), QString("b"));
      // Row 1 is "b" after sorting; picking it must put the id into the model field.
      emit picker->activated(1);
      QCOMPARE(s.control<QLineEdit>("Model ID")->text(), QString("b"));
    }
    // Whatever the outcome, the section must be ready for another check.
    QVERIFY(s.control<QPushButton>("Test connection")->isEnabled());
  }

  // In a scrolled page the line that tells a check's outcome, below "Test
  // connection", comes into view after the button is pressed: "Load models"
  // shows its result though it sits far above it.
  void theCheckLineComesIntoView_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("Load models") << "Load models";
    QTest::newRow("Test connection") << "Test connection";
  }
  void theCheckLineComesIntoView() {
    QFETCH(QString, action);
    ScreenRig s(true);
    auto& client = static_cast<zelvan::ui::StandInProviderModels&>(s.rig.controller->provider());
    client.models = {QStringLiteral("m1"), QStringLiteral("m2")};
    client.connectionResult = QStringLiteral("Connected.");
    QScrollArea page;
    page.setWidgetResizable(true);
    page.resize(720, 240);
    page.setWidget(s.screen.get());
    // The scroll area owns its widget and would delete the section, which the rig's unique_ptr
    // deletes too. The guard is declared after the page, so it takes the section back before the
    // page is destroyed.
    const auto keep = qScopeGuard([&page] { page.takeWidget(); });
    page.show();
    s.setUp("https://api.example.test/v1", "", "sk-typed");
    // Open below, so that the page scrolls on past the line.
    s.openCompatibility();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto* pressed = s.control<QPushButton>(action);
    // True only when the whole widget lies inside the visible part of the page; a line cut at the
    // edge does not count.
    const auto inView = [&page](QWidget* widget) {
      const QRect shown(widget->mapTo(page.viewport(), QPoint(0, 0)), widget->size());
      return widget->isVisible() && page.viewport()->rect().contains(shown);
    };
    // Positions mean nothing before the layout has run, so the test waits until the button has
    // moved down from the top.
    QTRY_VERIFY(pressed->mapTo(page.widget(), QPoint(0, 0)).y() > 0);
    // Puts the button 8 pixels below the upper edge of the view, where a user may have scrolled it
    // before pressing.
    page.verticalScrollBar()->setValue(pressed->mapTo(page.widget(), QPoint(0, 0)).y() - 8);
    QVERIFY(inView(pressed));
    // Fails if the scroll bar stopped short of the wanted value, as it would on a page too short
    // to scroll that far. The test would then start from another position than intended.
    QCOMPARE(page.verticalScrollBar()->value(), pressed->mapTo(page.widget(), QPoint(0, 0)).y() - 8);
    s.press(action);
    QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    QLabel* line = nullptr;
    // The label is found by its text, as the section gives no access to its result line.
    for (QLabel* label : s.screen->findChildren<QLabel*>())
      if (label->isVisible() && label->text() == s.result()) line = label;
    QVERIFY(line);
    // Waits, because the section scrolls from a timer that fires only after the event loop has
    // run.
    QTRY_VERIFY2(inView(line), qPrintable(s.result()));
  }

  // A loaded model id too long for the picker is cut with an ellipsis
  // there; the picker and "Model ID" keep it whole.
  void aLongLoadedModelIsCutWithAnEllipsis() {
    ScreenRig s(true);
    auto& client = static_cast<zelvan::ui::StandInProviderModels&>(s.rig.controller->provider());
    // 204 characters, far more than fit into the 160 pixels set below.
    const QString id = "org/" + QString(200, 'm');
    client.models = {id};
    s.setUp("https://api.example.test/v1", "", "sk-typed");
    s.press("Load models");
    QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    auto* picker = dynamic_cast<zelvan::ui::ElidedComboBox*>(s.control<QComboBox>("Choose a loaded model"));
    QVERIFY(picker);
    emit picker->activated(0);
    QCOMPARE(s.control<QLineEdit>("Model ID")->text(), id);
    picker = dynamic_cast<zelvan::ui::ElidedComboBox*>(s.control<QComboBox>("Choose a loaded model"));
    picker->resize(160, picker->height());
    // The cut concerns only what is painted. The entry itself stays whole, since the section
    // copies its text into the model field and looks the typed model up by it.
    QCOMPARE(picker->currentText(), id);
    const QString shown = picker->shownText();
    // The start of the id and the ellipsis remain, and the text shown is shorter than the id.
    QVERIFY2(shown.startsWith("org/") && shown.endsWith(QChar(0x2026)) && shown.size() < id.size(), qPrintable(shown));
  }

  // The checks go to whatever provider client the controller holds.
  void theChecksGoThroughTheControllersProviderClient() {
    ScreenRig s(true);
    auto& client = static_cast<zelvan::ui::StandInProviderModels&>(s.rig.controller->provider());
    client.models = {"x1", "x2"};
    client.connectionResult = "Connected to the stand-in.";
    // The model is left blank, so loading the list must work before any id is known.
    s.setUp("https://api.example.test/v1", "", "sk-typed");
    s.press("Load models");
    QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    QCOMPARE(s.result(), QString("Models loaded. Choose one or enter a model ID."));
    auto* picker = s.control<QComboBox>("Choose a loaded model");
    QCOMPARE(picker->count(), 2);
    // Its label names it to a screen reader.
    QCOMPARE(desktop_testing::unlabelledComboBoxes(s.screen.get()), QStringList());
    emit picker->activated(1);
    QCOMPARE(s.control<QLineEdit>("Model ID")->text(), QString("x2"));
    s.press("Test connection");
    // Waits for the exact text, so that the message of the earlier model list cannot be taken for
    // this result.
    QVERIFY(s.settle([&s] { return s.result() == "Connected to the stand-in."; }));
    client.checkFailure = zelvan::ui::StorageFailure("provider_auth", "The provider refused the API key.");
    // Ticking the box also clears the typed key. The next check must therefore go out with neither
    // a typed nor a saved key, as the last logged call shows.
    s.control<QCheckBox>("Remove the saved API key for this endpoint")->click();
    s.press("Test connection");
    QVERIFY(s.settle([&s] { return s.result() == "The provider refused the API key."; }));
    // One client is created and serves all three checks. "saved yes" stands for the permission to
    // read the stored key, which is given even when a key was typed.
    QCOMPARE(controller_fixture::callsOf(*s.rig.record, "ProviderModels."),
             (std::vector<QString>{"ProviderModels.created", "ProviderModels.discoverModels key typed, saved yes",
                                   "ProviderModels.testConnection key typed, saved yes",
                                   "ProviderModels.testConnection key none, saved no"}));
  }

  // Three ways for a check to end without an answer. Cancel and silence leave a message, while an
  // edit leaves none, since the check no longer concerns the inputs shown.
  void aRunningCheckEndsByCancelEditOrSilence_data() {
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("shown");
    QTest::newRow("cancel") << "cancel" << "Provider check cancelled.";
    QTest::newRow("an edit") << "edit" << QString();
    QTest::newRow("20 s of silence") << "silence" << "The provider check timed out. You can still save these settings.";
  }
  void aRunningCheckEndsByCancelEditOrSilence() {
    QFETCH(QString, stop);
    QFETCH(QString, shown);
    ScreenRig s;
    ChatReply held = streamed(chatStop("OK", "stop"));
    // The server keeps back even the head of its reply, so the check is still running when the
    // test stops it.
    held.headHeld = true;
    s.server.enqueue(std::move(held));
    s.setUp(s.server.url("/v1"), "m1", "sk");
    s.press("Test connection");
    // The request must have arrived first, or the stop could come before the check is really under
    // way.
    QVERIFY(s.settle([&s] { return s.server.requests().size() == 1; }));
    QVERIFY(s.control("Cancel"));
    QVERIFY(!s.control<QPushButton>("Test connection")->isEnabled());
    if (stop == "cancel") s.press("Cancel");
    if (stop == "edit") s.type("Model ID", "m2");
    if (stop == "silence") {
      // The rig's clock is moved on by hand, so the time limit passes without a real wait.
      s.rig.clock.advance(std::chrono::seconds(20));
      QVERIFY(s.settle([&s] { return !s.result().isEmpty(); }));
    }
    // The held answer is let go only after the stop. It comes too late and must not replace the
    // text expected below.
    s.server.release();
    QVERIFY(s.settle([&s] { return !s.rig.controller->provider().running(); }));
    // Lets the rest of the check's coroutine run after the client is done, so that a wrongly shown
    // late result would be seen.
    desktop_testing::settle();
    QCOMPARE(s.result(), shown);
    QVERIFY(!s.control("Cancel"));
  }

  void whileTheControllerIsBusyEveryControlIsDisabled() {
    ScreenRig s;
    s.chooseProvider();
    // Opens the group so that its fields are visible and take part in the loop below.
    s.openCompatibility();
    Latch gate;
    bool ran = false;
    // The operation waits at the gate, which keeps the controller busy for as long as the test
    // needs.
    zelvan::ui::runDetached(s.rig.controller->perform([gate, &ran]() { return controller_fixture::gated(gate, &ran); }));
    QVERIFY(s.rig.controller->busy());
    for (QWidget* control : s.screen->findChildren<QWidget*>()) {
      const bool input = qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control) ||
                         qobject_cast<QComboBox*>(control) || qobject_cast<QPlainTextEdit*>(control);
      // Hidden controls are passed over. Cancel is one of them: it stays enabled at all times and
      // is hidden when no check runs.
      if (input && control->isVisibleTo(s.screen.get())) {
        QVERIFY2(!control->isEnabled(), qPrintable(desktop_testing::accessibleName(control)));
      }
    }
    gate.open();
    // The controller's notification after the operation enables them again.
    QVERIFY(s.settle([&s] { return s.control<QPushButton>("Save processing choice")->isEnabled(); }));
    QVERIFY(s.control<QPushButton>("Test connection")->isEnabled());
  }
};

ZELVAN_QT_TEST_MAIN(ProviderSettingsTest)
#include "provider_settings_test.moc"
