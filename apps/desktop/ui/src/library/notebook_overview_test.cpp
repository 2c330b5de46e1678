// The overview client's commands, the overview map's collapsed branches and
// the versions dialog over the scripted request interface.
#include "library/notebook_overview.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "library/notebook_map_api.h"
#include "library/notebooks.h"
#include "library/overview_versions.h"
#include "mind_maps/mind_map.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::NotebookMapApi;
using zelvan::ui::NotebookOverview;
using zelvan::ui::OverviewVersions;
using zelvan::ui::StorageFailure;

namespace {

// The fake clock's reading; the expected edit command repeats it as its now_ms.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;

using desktop_testing::settle;

using desktop_testing::shownTexts;

// Formats in the machine's own time zone, so the date checks on the dialog hold wherever the test
// runs.
QString localTime(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

// These wrappers drop the differing results, so that sendKind can await every operation as a plain
// Task<>. Each takes the client by value and keeps its own copy while suspended; the backend and
// clock behind it are references and must outlive the task.
QCoro::Task<> sendGet(NotebookOverview api) { co_await api.get(); }
QCoro::Task<> sendVersions(NotebookOverview api, std::optional<std::int64_t> before) {
  co_await api.versions(before);
}
QCoro::Task<> sendSelect(NotebookOverview api, std::optional<QString> id) { co_await api.select(std::move(id)); }
QCoro::Task<> sendEdit(NotebookOverview api) {
  co_await api.edit("V", json(R"({"decisions":{"before":[{"text":"A"}],"value":["A","B","C"]}})"));
}
QCoro::Task<> sendAutoUpdate(NotebookOverview api) { co_await api.setAutoUpdate(true); }
QCoro::Task<> sendMap(NotebookOverview api, std::optional<QString> owner) {
  co_await api.map(json(R"({"action":"get","document_id":"F"})"), std::move(owner));
}

// Turns a row's kind into one operation. A kind that matches nothing sends nothing, and the row
// then fails because commands() expects exactly one request.
QCoro::Task<> sendKind(NotebookOverview api, QString kind) {
  if (kind == "get") co_await sendGet(api);
  if (kind == "newest page") co_await sendVersions(api, std::nullopt);
  if (kind == "older page") co_await sendVersions(api, 7);
  if (kind == "pin") co_await sendSelect(api, QString("V2"));
  if (kind == "follow latest") co_await sendSelect(api, std::nullopt);
  if (kind == "edit") co_await sendEdit(api);
  if (kind == "auto update") co_await sendAutoUpdate(api);
  if (kind == "map") co_await sendMap(api, std::nullopt);
  if (kind == "shared map") co_await sendMap(api, QString("acct"));
}

// A versions dialog over a scripted engine whose pages are released by
// the test.
struct Versions {
  // The client given to the dialog refers to api and clock, so both are declared first and are
  // destroyed after it.
  FakeNotebookApi api;
  channel::FakeClock clock{kNowMs};
  std::unique_ptr<OverviewVersions> dialog;

  // On return the dialog has already asked for its first page. Nothing is scripted for that
  // request, so it stays pending until the test releases or fails it.
  explicit Versions(std::optional<QString> selected) {
    dialog = std::make_unique<OverviewVersions>(NotebookOverview(api, clock, "F"), std::move(selected));
    dialog->show();
    settle();
  }
  QStringList texts() const { return api.texts(); }
  // The tests read a null result as the button being absent, so a result is only clicked where the
  // button is expected.
  QPushButton* button(const QString& name) { return named<QPushButton>(dialog.get(), name); }
  // One entry for each visible button with this text, "on" when it can be clicked and "off" when
  // not. Two selectable revisions give {"on", "on"}, and no match gives an empty list.
  QStringList buttons(const QString& name) {
    QStringList out;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if (button->isVisibleTo(dialog.get()) && button->text() == name) out << (button->isEnabled() ? "on" : "off");
    }
    return out;
  }
};

// Two revisions, newest first: V3 is the user's and is shown as "Your correction", V2 is the
// model's and is shown as "After Kickoff · Model draft". The cursor 2 makes the dialog offer an
// older page.
const QString kFirstPage =
    R"({"outputs":[{"id":"V3","origin":"user","after_title":"Kickoff","created_at_unix_ms":1800000000000},)"
    R"({"id":"V2","origin":"model","after_title":"Kickoff","created_at_unix_ms":1799999000000}],"next":2})";

}  // namespace

// Qt Test runs commands and choosing once for each row of the matching _data slot. Apart from the
// last test, the cases script a FakeNotebookApi and compare requests as exact JSON text, so a
// change in key order fails them just as a wrong value does.
class NotebookOverviewTest : public QObject {
  Q_OBJECT

 private slots:
  // Each operation's command: the action and the notebook first, then its
  // own keys in order.
  void commands_data() {
    // The kind selects the operation in sendKind; sent is only the inner command, which commands()
    // wraps in the notebook_overview request.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sent");
    QTest::newRow("get") << "get" << R"({"action":"get","notebook_id":"F"})";
    QTest::newRow("newest page") << "newest page" << R"({"action":"versions","notebook_id":"F","before":null})";
    QTest::newRow("older page") << "older page" << R"({"action":"versions","notebook_id":"F","before":7})";
    QTest::newRow("pin") << "pin" << R"({"action":"select","notebook_id":"F","revision_id":"V2"})";
    QTest::newRow("follow latest") << "follow latest" << R"({"action":"select","notebook_id":"F","revision_id":null})";
    QTest::newRow("edit") << "edit"
                          << R"({"action":"edit","notebook_id":"F","revision_id":"V","patch":{"decisions":)"
                             R"({"before":[{"text":"A"}],"value":["A","B","C"]}},"now_ms":1800000000000})";
    QTest::newRow("auto update") << "auto update" << R"({"action":"auto_update","notebook_id":"F","enabled":true})";
    QTest::newRow("map") << "map"
                         << R"({"action":"map","notebook_id":"F","command":{"action":"get","document_id":"F"}})";
    QTest::newRow("shared map") << "shared map"
                                << R"({"action":"shared_map","notebook_id":"F","owner_account":"acct",)"
                                   R"("command":{"action":"get","document_id":"F"}})";
  }
  void commands() {
    QFETCH(QString, kind);
    QFETCH(QString, sent);
    FakeNotebookApi api;
    channel::FakeClock clock(kNowMs);
    // One reply serves every action: it is a map, so the shape check of get and versions passes,
    // and the other operations do not look at it.
    for (const char* action : {"get", "versions", "select", "edit", "auto_update", "map", "shared_map"}) {
      api.answer("notebook_overview", action, json(R"({"outputs":[],"next":null})"));
    }
    wait(sendKind(NotebookOverview(api, clock, "F"), kind));
    // Comparing the whole list also proves that the operation sent no second request.
    QCOMPARE(api.texts(), QStringList({R"({"op":"notebook_overview","command":)" + sent + "}"}));
  }

  // An overview or a page that is not a map is refused; the engine's
  // failure reaches the caller unchanged.
  void badReplies() {
    FakeNotebookApi api;
    channel::FakeClock clock(kNowMs);
    NotebookOverview overview(api, clock, "F");
    // Both replies are valid JSON but not maps, an array here and null for the versions, so the
    // client itself has to raise the FormatError.
    api.answer("notebook_overview", "get", json("[]"));
    api.answer("notebook_overview", "versions", json("null"));
    api.refuse("notebook_overview", "select", StorageFailure("not_found", "This version is gone."));
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, wait(overview.get()));
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, wait(overview.versions(std::nullopt)));
    // The code and message must be those scripted above; a client that wrapped or translated the
    // failure would break these comparisons.
    const StorageFailure failure = zelvan::testing::failureOf(overview.select(QString("V")));
    QCOMPARE(failure.code(), QString("not_found"));
    QCOMPARE(failure.message(), QString("This version is gone."));
  }

  // Collapsing stays local; a branch expanded and collapsed again moves to
  // the end of the ids the next map read carries.
  void collapsedOrder() {
    FakeNotebookApi api;
    channel::FakeClock clock(kNowMs);
    // The fake is scripted by the outer action. It is "map" and not "shared_map" because the map
    // below is built without an owner account.
    api.answer("notebook_overview", "map", json(R"({"nodes":[]})"));
    NotebookMapApi map(NotebookOverview(api, clock, "F"));
    zelvan::ui::MindMap mindMap(map);
    // The list held by map goes through [T1], [T1, T2], [T2] and finally [T2, T1]: expanding
    // removes T1, and collapsing it again appends it.
    for (const char* step : {R"({"action":"collapse","id":"T1","collapsed":true})",
                             R"({"action":"collapse","id":"T2","collapsed":true})",
                             R"({"action":"collapse","id":"T1","collapsed":false})",
                             R"({"action":"collapse","id":"T1","collapsed":true})"}) {
      wait(mindMap.call(json(step)));
    }
    // All four steps were answered without the backend.
    QVERIFY(api.requests().empty());
    // The ids the caller passes are replaced, not merged, so "stale" must not appear in the
    // request.
    wait(mindMap.call(json(R"({"action":"get","document_id":"F","collapsed_ids":["stale"]})")));
    QCOMPARE(api.texts(),
             QStringList({R"({"op":"notebook_overview","command":{"action":"map","notebook_id":"F",)"
                          R"("command":{"action":"get","document_id":"F","collapsed_ids":["T2","T1"]}}})"}));
  }

  // Pages are appended until one carries no cursor; the pinned revision
  // is marked and cannot be chosen again.
  void versionPages() {
    Versions versions(QString("V2"));
    QCOMPARE(versions.dialog->width(), 600);
    QCOMPARE(versions.texts(),
             QStringList({R"({"op":"notebook_overview","command":{"action":"versions","notebook_id":"F","before":null}})"}));
    // The first page is still pending here. Without a page there is no cursor yet, and so no
    // button for older versions.
    QVERIFY(versions.dialog->loading());
    QVERIFY(!versions.button("Older versions"));
    versions.api.release("notebook_overview", "versions", json(kFirstPage.toStdString()));
    settle();
    QStringList texts = shownTexts(versions.dialog.get());
    QVERIFY(texts.contains("Your correction"));
    QVERIFY(texts.contains("After Kickoff · Model draft"));
    QVERIFY(texts.contains(localTime(1800000000000)));
    QVERIFY(texts.contains(localTime(1799999000000)));
    // V2 is pinned, so its button is the disabled one, while V3 stays selectable.
    QCOMPARE(versions.buttons("Selected version"), QStringList({"off"}));
    QCOMPARE(versions.buttons("Use this version"), QStringList({"on"}));

    // There is no settle between the click and the next checks: the button has to vanish and the
    // request has to go out within the click itself, which leaves no moment for a second click to
    // ask for the same page.
    QTest::mouseClick(versions.button("Older versions"), Qt::LeftButton);
    QVERIFY(!versions.button("Older versions"));
    // The 2 is the "next" value of the first page, passed back as the cursor.
    QCOMPARE(versions.texts().last(),
             QString(R"({"op":"notebook_overview","command":{"action":"versions","notebook_id":"F","before":2}})"));
    versions.api.release(
        "notebook_overview", "versions",
        json(R"({"outputs":[{"id":"V1","origin":"model","after_title":"Intro","created_at_unix_ms":1}],"next":null})"));
    settle();
    // Two revisions from the first page and one from the second.
    QCOMPARE(versions.dialog->versions().size(), std::size_t(3));
    QVERIFY(shownTexts(versions.dialog.get()).contains("After Intro · Model draft"));
    QVERIFY(!versions.button("Older versions"));
    // V3 and the newly loaded V1 can be chosen; the pinned V2 is still left out.
    QCOMPARE(versions.buttons("Use this version"), QStringList({"on", "on"}));
  }

  // Choosing sends the revision, or null for the latest, and closes on
  // success; a failure stays in the dialog with what was loaded.
  void choosing_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<bool>("fails");
    // The revision column holds JSON text that is pasted into the expected request, hence the bare
    // null here and the quotes around V3 below.
    QTest::newRow("latest") << "Use latest overview automatically" << "null" << false;
    // V3 and V2 both offer this button, so expecting V3 relies on the lookup returning the first
    // one.
    QTest::newRow("a version") << "Use this version" << R"("V3")" << false;
    QTest::newRow("refused") << "Use this version" << R"("V3")" << true;
  }
  void choosing() {
    QFETCH(QString, button);
    QFETCH(QString, revision);
    QFETCH(bool, fails);
    Versions versions(std::nullopt);
    versions.api.release("notebook_overview", "versions", json(kFirstPage.toStdString()));
    settle();
    // With nothing pinned, no revision is marked as selected.
    QCOMPARE(versions.buttons("Selected version"), QStringList());
    // The outcome is scripted before the click, so the choice completes during the settle that
    // follows it.
    if (fails) {
      versions.api.refuse("notebook_overview", "select", StorageFailure("not_found", "This version is gone."));
    } else {
      versions.api.answer("notebook_overview", "select", json("{}"));
    }
    QTest::mouseClick(versions.button(button), Qt::LeftButton);
    settle();
    QCOMPARE(versions.texts().last(), QString(R"({"op":"notebook_overview","command":{"action":"select",)"
                                              R"("notebook_id":"F","revision_id":)" +
                                              revision + "}}"));
    // Visibility and the closed task must agree: a refusal leaves the dialog open with the task
    // pending, a success hides it and finishes the task.
    QCOMPARE(versions.dialog->isVisible(), fails);
    QCOMPARE(versions.dialog->closed().done(), !fails);
    // The remaining checks concern the refused row only: its message is shown, and the two loaded
    // revisions and the cursor survive.
    if (!fails) return;
    QVERIFY(shownTexts(versions.dialog.get()).contains("This version is gone."));
    QCOMPARE(versions.dialog->versions().size(), std::size_t(2));
    QVERIFY(versions.button("Older versions"));
  }

  // A failed page shows its message and keeps the cursor; a page that
  // arrives after closing is dropped.
  void pageFailureAndLateReply() {
    Versions versions(std::nullopt);
    versions.api.release("notebook_overview", "versions", json(kFirstPage.toStdString()));
    settle();
    QTest::mouseClick(versions.button("Older versions"), Qt::LeftButton);
    // Ends the pending page request with a failure where release would deliver a page.
    versions.api.fail("notebook_overview", "versions", StorageFailure::closed());
    settle();
    QVERIFY(shownTexts(versions.dialog.get()).contains("Notebook is locked."));
    QCOMPARE(versions.dialog->versions().size(), std::size_t(2));
    // The button's return shows that the cursor was kept, so the same page can be asked for again.
    QVERIFY(versions.button("Older versions"));

    // The retry is left pending while the dialog closes, which makes the release below a late
    // reply.
    QTest::mouseClick(versions.button("Older versions"), Qt::LeftButton);
    QTest::mouseClick(versions.button("Close"), Qt::LeftButton);
    QVERIFY(versions.dialog->closed().done());
    versions.api.release("notebook_overview", "versions", json(kFirstPage.toStdString()));
    settle();
    // The late page holds two revisions, so appending it would have given four.
    QCOMPARE(versions.dialog->versions().size(), std::size_t(2));
  }

  // Over the real engine: the preference is stored and read back, and a
  // notebook without an overview has no versions yet.
  void overTheRealEngine() {
    desktop_testing::EngineNote engine;
    channel::SystemClock clock;
    // The engine needs an existing notebook, so one is created first and its id is used for the
    // overview.
    const zelvan::ui::NotebookFolder folder = wait(zelvan::ui::Notebooks(*engine.backend, clock).create("Work"));
    NotebookOverview overview(*engine.backend, clock, folder.id());
    const Value before = wait(overview.get());
    const Value* automatic = before.find("auto_update");
    // A new notebook may leave the preference out, or give null or false; only a true value or
    // another type fails. After the update it must be present and true.
    QVERIFY(!automatic || automatic->is_null() || (automatic->is_bool() && !automatic->as_bool()));
    wait(overview.setAutoUpdate(true));
    const Value after = wait(overview.get());
    QVERIFY(after.find("auto_update") && after.find("auto_update")->is_bool() &&
            after.find("auto_update")->as_bool());
    // Having no versions is an ordinary reply with an empty "outputs" array, not a failure.
    const Value page = wait(overview.versions(std::nullopt));
    QVERIFY(page.find("outputs") && page.find("outputs")->is_array());
    QVERIFY(page.find("outputs")->as_array().empty());
  }
};

// The .moc include below is needed because a Q_OBJECT class defined in a .cpp file must have its
// moc output compiled into that same file.
ZELVAN_QT_TEST_MAIN(NotebookOverviewTest)
#include "notebook_overview_test.moc"
