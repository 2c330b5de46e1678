// The translation surfaces over a scripted translations service whose
// saved views and corrections go through the scripted request interface.
#include "translation/translation_widgets.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "accessible_names.h"
#include "fake_notebook_api.h"
#include "notes/recording_translation_surface.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/drawn_icons.h"
#include "translation/content_languages.h"
#include "translation/translations.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::ContentText;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::StorageFailure;
using zelvan::ui::ServiceTranslations;
using zelvan::ui::TranslationHost;
using zelvan::ui::TranslationsService;
using zelvan::ui::DocumentTranslations;
using zelvan::ui::TranslationSurface;

namespace translation_widgets_fixture {

constexpr std::int64_t kNowMs = 1'700'000'000'321;

using desktop_testing::json;

using desktop_testing::settle;

Value command(const char* action) {
  Value out = Value::object();
  out.set("action", action);
  return out;
}

Value family(Value body) {
  Value request = Value::object();
  request.set("op", "translation");
  request.set("command", std::move(body));
  return request;
}

// The service as the surfaces see it: its state set by the test, its saved
// views and corrections sent as the engine's translation commands.
class ScriptedTranslations final : public DocumentTranslations {
 public:
  ScriptedTranslations(FakeNotebookApi& api, channel::Clock& clock) : api_(api), clock_(clock) {}

  bool ready() const override { return ready_; }
  bool automatic() const override { return automatic_; }
  QString target() const override { return target_; }
  std::optional<QString> failure(const QString& key) const override {
    const auto found = failures_.find(key);
    return found == failures_.end() ? std::nullopt : std::optional<QString>(found->second);
  }
  std::optional<QString> keyInWork() const override { return inWork_; }
  int changeCount() const override { return changes_; }

  QCoro::Task<Value> view(QString scope, QString scopeId) override {
    Value body = command("view");
    body.set("scope", scope.toStdString());
    body.set("scope_id", scopeId.toStdString());
    body.set("target_language", target_.toStdString());
    return api_.call(family(std::move(body)));
  }
  void request(QString scope, QString scopeId) override { requested.push_back(key(scope, scopeId)); }
  QCoro::Task<> retry(QString scope, QString scopeId) override {
    retried.push_back(key(scope, scopeId));
    co_return;
  }
  QCoro::Task<> correct(QString scope, Value entry, QString text) override {
    Value body = command("correct");
    body.set("scope", scope.toStdString());
    body.set("id", *entry.find("id"));
    body.set("before", *entry.find("text"));
    body.set("text", text.toStdString());
    body.set("now_ms", clock_.wallMs());
    co_await api_.call(family(std::move(body)));
    ++changes_;
    emit changed();
  }

  void change(std::function<void(ScriptedTranslations&)> step) {
    step(*this);
    emit changed();
  }

  bool ready_ = true;
  bool automatic_ = true;
  QString target_ = "es";
  std::map<QString, QString> failures_;
  std::optional<QString> inWork_;
  int changes_ = 0;
  std::vector<QString> requested;
  std::vector<QString> retried;

 private:
  FakeNotebookApi& api_;
  channel::Clock& clock_;
};

// A view reply: `count` of the passages "P1".."P5" translated, of `total`.
Value viewReply(int count, int total, const char* prefix = "T") {
  Value entries = Value::array();
  for (int i = 1; i <= count; ++i) {
    Value entry = Value::object();
    entry.set("id", "E" + std::to_string(i));
    entry.set("source", "P" + std::to_string(i));
    entry.set("text", prefix + std::to_string(i));
    entry.set("target_language", "es");
    entries.push(std::move(entry));
  }
  Value reply = Value::object();
  reply.set("entries", std::move(entries));
  reply.set("total", total);
  return reply;
}

QString barStatus(QWidget* root) {
  for (QLabel* status : root->findChildren<QLabel*>("translationStatus")) {
    if (status->isVisibleTo(root)) return status->text();
  }
  return QString();
}

// Any translations service: its state set by the test, what it is asked
// noted.
class PlainTranslations final : public zelvan::ui::Translations {
 public:
  QCoro::Task<> initialize(QString) override { co_return; }
  QCoro::Task<> changed() override { co_return; }
  void wake() override {}
  QCoro::Task<> interrupt() override { co_return; }
  QCoro::Task<> preferences(std::optional<QString>, std::optional<bool>) override { co_return; }
  QCoro::Task<Value> view(QString scope, QString scopeId) override {
    asked.push_back("view " + scope + "/" + scopeId);
    co_return viewed;
  }
  void checkpointSaved() override {}
  QCoro::Task<> shutdown() override { co_return; }
  bool shutDown() const override { return false; }
  bool interruptedSinceRun() const override { return false; }
  bool initialized() const override { return ready; }
  bool automatic() const override { return false; }
  bool running() const override { return false; }
  QString targetLanguage() const override { return "es"; }
  std::optional<QString> currentKey() const override { return inWork; }
  std::uint64_t revision() const override { return changes; }
  const std::map<QString, QString>& failures() const override { return held; }
  void request(const QString& scope, const QString& scopeId) override {
    asked.push_back("request " + scope + "/" + scopeId);
  }
  QCoro::Task<> correct(QString scope, Value segment, QString text) override {
    asked.push_back("correct " + scope + " " + QString::fromStdString(segment.find("id")->as_string()) + " " + text);
    co_return;
  }
  QCoro::Task<> retry(QString scope, QString scopeId) override {
    asked.push_back("retry " + scope + "/" + scopeId);
    co_return;
  }
  // Tells the listeners of a change.
  void announce() { notifyListeners(); }

  bool ready = true;
  std::optional<QString> inWork;
  std::uint64_t changes = 0;
  std::map<QString, QString> held;
  Value viewed = Value::object();
  QStringList asked;
};

QCoro::Task<> noProgramWork() { co_return; }
QCoro::Task<> noProgramTranslation(Value, QString) { co_return; }

}  // namespace translation_widgets_fixture

using namespace translation_widgets_fixture;

class TranslationWidgetsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::unique_ptr<ScriptedTranslations> service_;

  // A host over a surface of the note "N" whose content is one text per
  // passage "P1".."P5".
  struct Scene {
    std::unique_ptr<TranslationHost> host;
    TranslationSurface* surface;
    std::vector<ContentText*> texts;
  };
  Scene scene(std::optional<Value> shared = std::nullopt, DocumentTranslations* service = nullptr) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    Scene out;
    for (int i = 1; i <= 5; ++i) {
      out.texts.push_back(new ContentText(QString("P%1").arg(i), true, content));
      column->addWidget(out.texts.back());
    }
    out.surface = new TranslationSurface({"document", "N", Value(0), std::move(shared)}, content, *clock_);
    out.host = std::make_unique<TranslationHost>(service, out.surface);
    out.host->resize(800, 400);
    out.host->show();
    settle();
    return out;
  }
  Scene opened(int count, int total) {
    api_->answer("translation", "view", viewReply(count, total));
    return scene(std::nullopt, service_.get());
  }
  QStringList shownTexts(const Scene& s) {
    QStringList out;
    for (ContentText* text : s.texts) out << text->text();
    return out;
  }

 private slots:
  void init() {
    api_ = std::make_unique<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNowMs);
    service_ = std::make_unique<ScriptedTranslations>(*api_, *clock_);
  }

  // The program's own service, seen through its document view: the saved
  // translations of its target language show, a saved checkpoint reloads
  // them and a new target language follows; the view forgets the service's
  // notices once it goes.
  void theProgramsServiceShowsItsSavedTranslations() {
    api_->answer("translation", "preferences", json(R"({"target_language":"es","automatic":false})"));
    api_->answer("translation", "scopes", json("[]"));
    TranslationsService program([] { return true; }, *api_, noProgramWork, noProgramTranslation, *clock_);
    zelvan::testing::wait(program.initialize("en"));
    auto adapter = std::make_unique<ServiceTranslations>(program);
    QVERIFY(adapter->ready());
    QCOMPARE(adapter->target(), QString("es"));
    QVERIFY(!adapter->keyInWork());
    QVERIFY(!adapter->failure(DocumentTranslations::key("document", "N")));

    api_->answer("translation", "view", viewReply(5, 5));
    Scene s = scene(std::nullopt, adapter.get());
    QVERIFY(s.surface->showing());
    QCOMPARE(shownTexts(s), QStringList({"T1", "T2", "T3", "T4", "T5"}));
    const Value asked = api_->requests().back();
    QCOMPARE(asked.find("command")->find("target_language")->as_string(), std::string("es"));

    api_->answer("translation", "view", viewReply(5, 5, "U"));
    program.checkpointSaved();
    clock_->advance(std::chrono::milliseconds(200));
    settle();
    QCOMPARE(shownTexts(s), QStringList({"U1", "U2", "U3", "U4", "U5"}));

    api_->answer("translation", "preferences", json(R"({"target_language":"fr","automatic":false})"));
    zelvan::testing::wait(program.preferences(QString("fr"), std::nullopt));
    QCOMPARE(adapter->target(), QString("fr"));
    clock_->advance(std::chrono::milliseconds(200));
    settle();
    QVERIFY(named(s.host.get(), "Français"));

    s.host.reset();
    adapter.reset();
    program.checkpointSaved();
    zelvan::testing::wait(program.shutdown());
  }

  // The document view works over any translations service: it reads the
  // service's state, passes each request on and tells of each change.
  void theViewWorksOverAnyService() {
    PlainTranslations plain;
    plain.ready = false;
    ServiceTranslations adapter(plain);
    QVERIFY(!adapter.ready());
    plain.ready = true;
    plain.inWork = "document/N";
    plain.changes = 7;
    plain.held["document/M"] = "Translation paused.";
    QVERIFY(adapter.ready());
    QCOMPARE(adapter.target(), QString("es"));
    QCOMPARE(adapter.keyInWork(), std::optional<QString>("document/N"));
    QCOMPARE(adapter.changeCount(), 7);
    QCOMPARE(adapter.failure("document/M"), std::optional<QString>("Translation paused."));
    QCOMPARE(adapter.failure("document/N"), std::nullopt);

    int told = 0;
    QObject::connect(&adapter, &DocumentTranslations::changed, [&told] { ++told; });
    plain.announce();
    QCOMPARE(told, 1);

    plain.viewed = viewReply(2, 5);
    const Value view = zelvan::testing::wait(adapter.view("document", "N"));
    QCOMPARE(*view.find("total")->to_i64(), std::int64_t(5));
    adapter.request("document", "N");
    zelvan::testing::wait(adapter.retry("document", "M"));
    zelvan::testing::wait(adapter.correct("document", json(R"({"id":"E1","text":"T1"})"), "Uno"));
    QCOMPARE(plain.asked, QStringList({"view document/N", "request document/N", "retry document/M",
                                       "correct document E1 Uno"}));
  }

  void languageNames_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("name");
    QTest::newRow("whole tag") << "ja" << "日本語";
    QTest::newRow("region falls back to the language") << "pt-BR" << "Português";
    QTest::newRow("case is exact") << "EN" << "EN";
    QTest::newRow("only a hyphen separates") << "pt_BR" << "pt_BR";
    QTest::newRow("unknown") << "xx-YY" << "xx-YY";
    QTest::newRow("last of the table") << "sw" << "Kiswahili";
  }
  void languageNames() {
    QFETCH(QString, tag);
    QFETCH(QString, name);
    QCOMPARE(zelvan::ui::contentLanguageName(tag), name);
  }

  // A complete translation opens shown; a partial one opens on "Original",
  // says it is pending and asks for the scope once.
  void opening_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("showing");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("requests");
    QTest::newRow("complete") << 5 << true << QString() << 0;
    QTest::newRow("partial") << 3 << false << QString("Translation pending") << 1;
  }
  void opening() {
    QFETCH(int, count);
    QFETCH(bool, showing);
    QFETCH(QString, status);
    QFETCH(int, requests);
    Scene s = opened(count, 5);
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0), R"({"op":"translation","command":{"action":"view","scope":"document","scope_id":"N","target_language":"es"}})"));
    QCOMPARE(s.surface->showing(), showing);
    QCOMPARE(named(s.host.get(), "Original")->isChecked(), !showing);
    QCOMPARE(named(s.host.get(), "Español")->isChecked(), showing);
    // One of the two shows at a time: a screen reader hears which.
    QCOMPARE(desktop_testing::notAnnouncedAsChoices({named(s.host.get(), "Original"), named(s.host.get(), "Español")}),
             QStringList());
    QCOMPARE(barStatus(s.host.get()), status);
    QCOMPARE(static_cast<int>(service_->requested.size()), requests);
    if (requests) QCOMPARE(service_->requested.front(), QString("document/N"));
    QCOMPARE(shownTexts(s).first(), showing ? QString("T1") : QString("P1"));
    QVERIFY(desktop_testing::unnamedControls(s.host.get()).isEmpty());
    QCOMPARE(desktop_testing::unseenButtons(s.host.get()), QStringList{});
  }

  // Service notifications coalesce into one reload 200 ms later, which asks
  // for no translation work; the user's "Original" survives it; a change of
  // the target language clears the choice.
  void reloads() {
    Scene s = opened(5, 5);
    QVERIFY(s.surface->showing());
    QTest::mouseClick(named(s.host.get(), "Original"), Qt::LeftButton);
    QVERIFY(!s.surface->showing());
    QCOMPARE(shownTexts(s).first(), QString("P1"));

    api_->clearLog();
    for (int i = 0; i < 3; ++i) service_->change([](ScriptedTranslations& t) { ++t.changes_; });
    clock_->advance(std::chrono::milliseconds(199));
    QVERIFY(api_->requests().empty());
    clock_->advance(std::chrono::milliseconds(1));
    settle();
    QCOMPARE(api_->requests().size(), std::size_t{1});
    QVERIFY(!s.surface->showing());
    QVERIFY(service_->requested.empty());

    // A notification without a new change count redraws only.
    service_->change([](ScriptedTranslations&) {});
    clock_->advance(std::chrono::seconds(1));
    QCOMPARE(api_->requests().size(), std::size_t{1});

    service_->change([](ScriptedTranslations& t) {
      t.target_ = "fr";
      ++t.changes_;
    });
    clock_->advance(std::chrono::milliseconds(200));
    settle();
    QVERIFY(s.surface->showing());
    QVERIFY(named(s.host.get(), "Français"));
  }

  // A surface that shows no bar (no scope id, or a service not ready yet)
  // tells its content of no change at the service's notices: the content
  // stays as it is.
  void withoutABarTheContentStays_data() {
    QTest::addColumn<QString>("scopeId");
    QTest::addColumn<bool>("ready");
    QTest::newRow("no scope id") << "" << true;
    QTest::newRow("the service not ready") << "N" << false;
  }
  void withoutABarTheContentStays() {
    QFETCH(QString, scopeId);
    QFETCH(bool, ready);
    service_->ready_ = ready;
    api_->answer("translation", "view", viewReply(0, 0));
    auto* content = new ContentText(QStringLiteral("P1"), true);
    auto* surface = new TranslationSurface({"document", scopeId, Value(0), std::nullopt}, content, *clock_);
    TranslationHost host(service_.get(), surface);
    host.show();
    settle();
    QVERIFY(!host.findChild<QWidget*>("translationBar"));
    auto* language = qobject_cast<zelvan::ui::ContentLanguage*>(surface->contentParent());
    QVERIFY(language);
    QSignalSpy told(language, &zelvan::ui::ContentLanguage::changed);
    for (int notice = 0; notice < 3; ++notice) {
      service_->change([](ScriptedTranslations& t) { ++t.changes_; });
      clock_->advance(std::chrono::milliseconds(250));
      settle();
    }
    QCOMPARE(told.count(), 0);
    QCOMPARE(content->text(), QStringLiteral("P1"));
  }

  // A holder inside the content takes the bar, which scrolls away with
  // it; the same bar moves to the holder of a new content, and stands
  // above the content again without one.
  void theBarGoesIntoItsHolder() {
    api_->answer("translation", "view", viewReply(3, 5));
    const auto headed = [](QWidget*& slot) {
      auto* content = new QWidget;
      auto* column = new QVBoxLayout(content);
      slot = new QWidget(content);
      (new QVBoxLayout(slot))->setContentsMargins(0, 0, 0, 0);
      column->addWidget(slot);
      column->addWidget(new ContentText(QStringLiteral("P1"), true, content));
      return content;
    };
    QWidget* slot = nullptr;
    auto* surface = new TranslationSurface({"document", "N", Value(0), std::nullopt}, headed(slot), *clock_);
    surface->setBarHolder(slot);
    TranslationHost host(service_.get(), surface);
    host.resize(800, 400);
    host.show();
    settle();
    const QPointer<QWidget> bar = host.findChild<QWidget*>("translationBar");
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), slot);
    QVERIFY(bar->isVisibleTo(&host));

    QWidget* next = nullptr;
    surface->setContent(headed(next));
    surface->setBarHolder(next);
    settle();
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), next);
    QVERIFY(bar->isVisibleTo(&host));
    QCOMPARE(host.findChildren<QWidget*>("translationBar").size(), qsizetype(1));

    surface->setBarHolder(nullptr);
    settle();
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), surface);
    QVERIFY(bar->isVisibleTo(&host));
  }

  // The same inputs and a notification that changes nothing keep the bar
  // and its controls; a changed state shows in a new bar; the chosen chip
  // pressed again stays chosen.
  void theBarStaysWhileNothingChanges() {
    Scene s = opened(3, 5);
    const QPointer<QWidget> bar = s.host->findChild<QWidget*>("translationBar");
    const QPointer<QAbstractButton> original = named(s.host.get(), "Original");
    QVERIFY(bar && original);
    s.surface->setInputs({"document", "N", Value(0), std::nullopt});
    service_->change([](ScriptedTranslations&) {});
    clock_->advance(std::chrono::seconds(1));
    settle();
    QCOMPARE(s.host->findChild<QWidget*>("translationBar"), bar.data());
    QCOMPARE(named(s.host.get(), "Original"), original.data());

    QTest::mouseClick(original, Qt::LeftButton);
    QVERIFY(!s.surface->showing());
    settle();
    QAbstractButton* chosen = named(s.host.get(), "Original");
    QVERIFY(chosen && chosen->isChecked());
    QTest::mouseClick(chosen, Qt::LeftButton);
    QVERIFY(!s.surface->showing());
    QVERIFY(chosen->isChecked());

    service_->change([](ScriptedTranslations& t) { t.inWork_ = "document/N"; });
    QCOMPARE(barStatus(s.host.get()), QString("Translating… 3/5"));
  }

  // Nothing to translate yet (a note being recorded: its view refused
  // while the recording holds the notebook's work, or read with no text):
  // the bar offers the original alone, with the language chip disabled, no
  // count and nothing to retry, whatever the service holds for the key.
  void nothingToTranslateYetShowsTheOriginalAlone_data() {
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("inWork");
    QTest::newRow("read empty, a failure held") << false << true << false;
    QTest::newRow("read empty, in work") << false << false << true;
    QTest::newRow("refused by the recording, a failure held") << true << true << false;
    QTest::newRow("refused by the recording, in work") << true << false << true;
  }
  void nothingToTranslateYetShowsTheOriginalAlone() {
    QFETCH(bool, refused);
    QFETCH(bool, failed);
    QFETCH(bool, inWork);
    if (failed) service_->failures_["document/N"] = "Translation paused. Original content is available.";
    if (inWork) service_->inWork_ = "document/N";
    if (refused)
      api_->refuse("translation", "view",
                   zelvan::ui::StorageFailure(QStringLiteral("capture_priority"), QStringLiteral("Recording first.")));
    Scene s = refused ? scene(std::nullopt, service_.get()) : opened(0, 0);
    QVERIFY(s.host->findChild<QWidget*>("translationBar"));
    QCOMPARE(barStatus(s.host.get()), QString());
    QCOMPARE(named(s.host.get(), "Retry translation"), nullptr);
    QCOMPARE(named(s.host.get(), "Translation details"), nullptr);
    QAbstractButton* original = named(s.host.get(), "Original");
    QVERIFY(original && original->isChecked());
    QAbstractButton* language = named(s.host.get(), zelvan::ui::contentLanguageName(service_->target()));
    QVERIFY(language && !language->isEnabled());
  }

  // A held failure over a note at the narrowest window (its detail about
  // 500 wide, as at 1021 x 650): the saved count, its retry and its
  // details stay together on one row, under the language chips, so the
  // bar takes two rows and leaves the note its height.
  void aHeldFailureKeepsItsControlsOnOneRow_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("1021x650") << 499;
    QTest::newRow("1280x720") << 758;
  }
  void aHeldFailureKeepsItsControlsOnOneRow() {
    QFETCH(int, width);
    service_->failures_["document/N"] = "Translation paused. Original content is available.";
    Scene s = opened(3, 5);
    zelvan::ui::applyTheme(s.host.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    s.host->resize(width, 556);
    settle();
    auto* bar = s.host->findChild<QWidget*>("translationBar");
    QVERIFY(bar);
    QAbstractButton* retry = named(s.host.get(), "Retry translation");
    QAbstractButton* details = named(s.host.get(), "Translation details");
    auto* status = s.host->findChild<QLabel*>("translationStatus");
    QVERIFY(retry && details && status);
    const auto row = [bar](QWidget* widget) { return widget->mapTo(bar, widget->rect().center()).y(); };
    QCOMPARE(row(details), row(retry));
    QCOMPARE(row(status), row(retry));
    QVERIFY2(bar->rect().contains(QRect(details->mapTo(bar, QPoint(0, 0)), details->size())), "the details are cut");
    // Two rows at most: the chips, then the failure.
    const int rowHeight = retry->height();
    QVERIFY2(bar->height() <= 2 * rowHeight + 3 * 8 + 2, qPrintable(QString::number(bar->height())));
  }

  // A reload that the notebook refuses while a recording holds its work:
  // the saved count stays as it was.
  void aReloadHeldByARecordingKeepsTheCount() {
    service_->failures_["document/N"] = "Translation paused. Original content is available.";
    Scene s = opened(3, 5);
    QCOMPARE(barStatus(s.host.get()), QString("3/5 translated · saved"));
    api_->refuse("translation", "view",
                 zelvan::ui::StorageFailure(QStringLiteral("capture_priority"), QStringLiteral("Recording first.")));
    service_->change([](ScriptedTranslations& t) { ++t.changes_; });
    clock_->advance(std::chrono::milliseconds(200));
    settle();
    QCOMPARE(barStatus(s.host.get()), QString("3/5 translated · saved"));
  }

  // A failure held for the key: the saved count, a retry whose tooltip is
  // the failure, and the details dialog.
  void heldFailure() {
    service_->failures_["document/N"] = "Translation paused. Original content is available.";
    Scene s = opened(3, 5);
    QCOMPARE(barStatus(s.host.get()), QString("3/5 translated · saved"));
    QAbstractButton* retry = named(s.host.get(), "Retry translation");
    QVERIFY(retry);
    QCOMPARE(retry->toolTip(), QString("Translation paused. Original content is available."));
    // The bar's translate icon and the retry's refresh icon are the
    // program's own.
    QVERIFY(desktop_testing::showsIcon(retry, zelvan::ui::Icon::refresh));
    QVERIFY(desktop_testing::showsIcon(named<QLabel>(s.host.get(), "Translation"), zelvan::ui::Icon::translate, 20));
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(service_->retried, std::vector<QString>{"document/N"});

    QTest::mouseClick(named(s.host.get(), "Translation details"), Qt::LeftButton);
    settle();
    auto* details = s.host->findChild<QDialog*>("translationDetails");
    QVERIFY(details && details->isVisible());
    QCOMPARE(details->windowTitle(), QString("Translation paused"));
    QTest::mouseClick(named(details, "Close"), Qt::LeftButton);
    settle();
    QVERIFY(!s.host->findChild<QDialog*>("translationDetails"));

    // While the key is in work the progress replaces the failure.
    service_->change([](ScriptedTranslations& t) { t.inWork_ = "document/N"; });
    QCOMPARE(barStatus(s.host.get()), QString("Translating… 3/5"));
  }

  // "Edit translation" → a row → the text dialog; the correction carries
  // the entry's id and the text that was shown; the list closes and the
  // surface reloads without asking for translation work.
  void correcting() {
    Value reply = viewReply(1, 1);
    reply.find("entries")->as_array()[0] =
        json(R"({"id":"E","source":"P1","text":"Hola","target_language":"es"})");
    api_->answer("translation", "view", reply);
    api_->answer("translation", "correct", Value::object());
    Scene s = scene(std::nullopt, service_.get());
    QTest::mouseClick(named(s.host.get(), "Edit translation"), Qt::LeftButton);
    settle();
    auto* list = s.host->findChild<QDialog*>("translationCorrections");
    QVERIFY(list && list->isVisible());
    QCOMPARE(list->windowTitle(), QString("Edit Español translation"));
    QCOMPARE(list->size(), QSize(600, 420));
    // Each row ends in a pencil.
    const QList<QLabel*> rowLabels = named(list, "Hola")->findChildren<QLabel*>();
    QVERIFY(std::any_of(rowLabels.begin(), rowLabels.end(), [](QLabel* label) {
      return desktop_testing::showsIcon(label, zelvan::ui::Icon::pencil, 20);
    }));
    QTest::mouseClick(named(list, "Hola"), Qt::LeftButton);
    settle();
    auto* editor = list->findChild<NoteTextEditor*>();
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("Edit translation"));
    auto* field = editor->findChild<QPlainTextEdit*>();
    QCOMPARE(field->toPlainText(), QString("Hola"));
    field->setPlainText("Hola, equipo");
    api_->clearLog();
    zelvan::testing::wait(editor->save());
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0), R"({"op":"translation","command":{"action":"correct","scope":"document","id":"E","before":"Hola","text":"Hola, equipo","now_ms":)" +
                              std::to_string(kNowMs) + "}}"));
    QVERIFY(!s.host->findChild<QDialog*>("translationCorrections"));
    QCOMPARE(api_->requests().size(), std::size_t{2});  // the correction, then the reload
    QVERIFY(service_->requested.empty());
  }

  // Shared entries: no saved view is read, nothing is asked for, only the
  // target language counts, a repeated source counts once (the later text
  // winning) and nothing can be corrected.
  void sharedEntries() {
    const Value shared = json(R"([
      {"id":"1","source":"P1","text":"old","target_language":"es"},
      {"id":"2","source":"P2","text":"dos","target_language":"es"},
      {"id":"3","source":"P1","text":"uno","target_language":"es"},
      {"id":"4","source":"P3","text":"trois","target_language":"fr"}])");
    Scene s = scene(shared, service_.get());
    QVERIFY(api_->requests().empty());
    QCOMPARE(s.surface->total(), 2);
    QVERIFY(s.surface->showing());
    QCOMPARE(shownTexts(s), QStringList({"uno", "dos", "P3", "P4", "P5"}));
    QVERIFY(!named(s.host.get(), "Edit translation"));
    QVERIFY(service_->requested.empty());

    s.surface->setInputs({"document", "N", Value(0), json(R"([{"id":"1","source":"P1","text":"uno","target_language":"es"},{"id":"2","source":"P2","text":"x","target_language":"fr"}])")});
    settle();
    QCOMPARE(s.surface->total(), 1);
    QVERIFY(barStatus(s.host.get()) != "Translation pending");
  }

  // Without a host, before the preferences are loaded, or after a failed
  // load, the content shows its source texts; a text one character away
  // from an entry's source stays untranslated.
  void sourceTexts() {
    {
      Scene s = scene();
      QVERIFY(!s.host->findChild<QWidget*>("translationBar"));
      QCOMPARE(shownTexts(s).first(), QString("P1"));
      QVERIFY(!zelvan::ui::showingTranslation(s.texts.front()));
    }
    {
      service_->ready_ = false;
      Scene s = scene(std::nullopt, service_.get());
      QVERIFY(api_->requests().empty());
      QVERIFY(!s.host->findChild<QWidget*>("translationBar"));
      service_->ready_ = true;
    }
    {
      api_->refuse("translation", "view", StorageFailure("unavailable", "Translations are unavailable."));
      Scene s = scene(std::nullopt, service_.get());
      QVERIFY(!s.surface->showing());
      QCOMPARE(s.surface->total(), 0);
      QVERIFY(named(s.host.get(), "Original")->isChecked());
      QVERIFY(!named(s.host.get(), "Español")->isEnabled());
      api_->forget("translation", "view");
    }
    {
      Scene s = opened(5, 5);
      auto* near = new ContentText("P1 ", false, s.texts.front()->parentWidget());
      settle();
      QCOMPARE(near->text(), QString("P1 "));
      QCOMPARE(zelvan::ui::translatedText(near, "P2"), QString("T2"));
    }
  }

  // A text's height for a width is kept per width, and follows each change
  // of what it depends on: every asked width, after each change, gives the
  // height a label drawn the same way gives.
  void aTextsHeightFollowsItsShape() {
    const QString words = QStringLiteral("Ask the venue about the projector and the second room");
    const std::vector<std::pair<const char*, std::function<void(QLabel&)>>> changes{
        {"as made", [](QLabel&) {}},
        {"longer text", [&words](QLabel& label) { label.setText(words + QStringLiteral(" before Friday noon")); }},
        {"shorter text", [](QLabel& label) { label.setText(QStringLiteral("Call")); }},
        {"bigger font",
         [](QLabel& label) {
           QFont font = label.font();
           font.setPointSize(font.pointSize() * 2);
           label.setFont(font);
         }},
        {"margin", [](QLabel& label) { label.setMargin(9); }},
        {"indent", [](QLabel& label) { label.setIndent(30); }},
        {"contents margins", [](QLabel& label) { label.setContentsMargins(12, 4, 20, 8); }},
        {"frame",
         [](QLabel& label) {
           label.setFrameShape(QFrame::Box);
           label.setLineWidth(5);
         }},
        {"one line", [](QLabel& label) { label.setWordWrap(false); }},
        {"rich text",
         [&words](QLabel& label) {
           label.setTextFormat(Qt::RichText);
           label.setText(QStringLiteral("<h1>") + words + QStringLiteral("</h1>"));
         }},
    };
    ContentText text(words, false);
    QLabel drawn(words);
    drawn.setTextFormat(Qt::PlainText);
    drawn.setWordWrap(true);
    for (const auto& [name, change] : changes) {
      change(text);
      change(drawn);
      for (int width : {60, 140, 60, 320, 140, 900, 60}) {
        QVERIFY2(text.heightForWidth(width) == drawn.heightForWidth(width),
                 qPrintable(QStringLiteral("%1 at %2: %3, not %4")
                                .arg(name)
                                .arg(width)
                                .arg(text.heightForWidth(width))
                                .arg(drawn.heightForWidth(width))));
      }
    }
  }

  // The nearest host's service reaches the widgets below it.
  void hostLookup() {
    QWidget page;
    QCOMPARE(TranslationHost::maybeOf(&page), nullptr);
    TranslationHost host(service_.get(), new QWidget);
    QWidget* inner = host.findChild<QWidget*>();
    QCOMPARE(TranslationHost::maybeOf(inner), service_.get());
    QCOMPARE(TranslationHost::hostOf(inner), &host);
  }

  // A recording's surface is the surface of its note, once that is read;
  // without a note the transcript shows alone.
  void recordingSurface_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("scopeId");
    QTest::newRow("nested id") << R"({"document":{"id":"N"}})" << "N";
    QTest::newRow("flat id") << R"({"id":"M"})" << "M";
    QTest::newRow("no id") << R"({"document":{}})" << "";
    QTest::newRow("failure") << "" << "";
  }
  void recordingSurface() {
    QFETCH(QString, reply);
    QFETCH(QString, scopeId);
    api_->answer("translation", "view", viewReply(1, 1));
    auto* transcript = new ContentText("P1", false);
    auto* surface = new zelvan::ui::RecordingTranslationSurface(*api_, "r1", 0, transcript, *clock_);
    TranslationHost host(service_.get(), surface);
    host.show();
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0),
                                  R"({"op":"documents","command":{"op":"for_recording","recording_id":"r1"}})"));
    if (reply.isEmpty()) {
      // The transcript stays, and the log tells what failed, never what it said.
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                             "^quadrel tasks: .* \\(.*recording_translation_surface\\.cpp:[0-9]+\\) "
                                             "went on after a failure: storage failure not_found$")));
      api_->fail(0, StorageFailure("not_found", "Gone."));
    } else {
      api_->release(0, json(reply.toStdString()));
    }
    settle();
    QCOMPARE(surface->surface() != nullptr, !scopeId.isEmpty());
    QCOMPARE(transcript->text(), scopeId.isEmpty() ? QString("P1") : QString("T1"));
  }

  // A late reply of an earlier scope is dropped; a new host service moves
  // the surface over and loads again.
  void scopeChanges() {
    Scene s = scene(std::nullopt, service_.get());
    s.surface->setInputs({"document", "M", Value(0), std::nullopt});
    settle();
    api_->release(0, viewReply(5, 5));
    settle();
    QVERIFY(!s.surface->loaded());
    api_->release(1, viewReply(2, 5));
    settle();
    QVERIFY(s.surface->loaded());
    QCOMPARE(s.surface->entryCount(), 2);

    ScriptedTranslations other(*api_, *clock_);
    api_->answer("translation", "view", viewReply(5, 5));
    s.host->setTranslations(&other);
    settle();
    QCOMPARE(s.surface->service(), &other);
    QCOMPARE(s.surface->entryCount(), 5);
    QVERIFY(!s.surface->showing());  // the choice of the scope is kept
  }
};

ZELVAN_QT_TEST_MAIN(TranslationWidgetsTest)
#include "translation_widgets_test.moc"
