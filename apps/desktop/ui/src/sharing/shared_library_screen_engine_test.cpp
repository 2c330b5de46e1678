// "Shared with me" over the real engine of a signed-in notebook that has
// received nothing yet: the list the engine answers, and an opening that
// the engine refuses.
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "engine/waits.h"
#include "fake_device_sync.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "sharing/shared_library_screen.h"
#include "sharing/sharing_memberships.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/account_session.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::json;
using zelvan::testing::wait;
using zelvan::ui::NotebookBackend;
using zelvan::ui::SharedLibraryScreen;

namespace shared_library_engine_fixture {

// Both ids go into the engine's stored session and into the fake device connection, so the two
// sides name the same account and device.
constexpr const char* kRecipientAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr const char* kRecipientDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A notebook of the real engine with the recipient's account session.
struct RecipientNotebook {
  // Members are destroyed in reverse order: the backend's pointer goes first, then `native`, and
  // the folder is removed last.
  QTemporaryDir root;
  zelvan::ui::NativeBindings native{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)}};
  std::shared_ptr<NotebookBackend> backend;

  RecipientNotebook() {
    backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    // The endpoint id is asked of the opened engine, so the session saved next names this
    // notebook's own endpoint. The answer must hold it as text, since the lookup is dereferenced
    // directly.
    const std::string endpoint =
        wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})"))).find("endpoint_id")->as_string();
    desktop_testing::saveAccountSession(
        *backend, desktop_testing::accountSession(kRecipientAccount, kRecipientDevice, endpoint));
  }
  // Waits for the close to finish while the folder and the bindings still exist.
  ~RecipientNotebook() { wait(backend->close()); }
};

// Runs a fixed twenty turns and checks no condition, which suits a test that something does not
// appear.
void settleEngine() {
  for (int turn = 0; turn < 20; ++turn) wait(zelvan::ui::afterOneTurn());
}

}  // namespace shared_library_engine_fixture

using namespace shared_library_engine_fixture;

class SharedLibraryScreenEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void anEmptyLibraryAndARefusedOpening() {
    // The screen keeps plain pointers to the devices, memberships and clock, so they are declared
    // before it and outlive it.
    RecipientNotebook notebook;
    desktop_testing::FakeDeviceSync devices(kRecipientAccount, kRecipientDevice);
    devices.reply("list", desktop_testing::shareList({}));
    zelvan::ui::SharingMemberships memberships(devices);
    channel::FakeClock clock;
    zelvan::ui::SharedLibraryScreenInputs in;
    in.backend = notebook.backend;
    in.scratchFolder = notebook.root.filePath(QStringLiteral("scratch"));
    in.devices = &devices;
    in.memberships = &memberships;
    in.clock = &clock;
    SharedLibraryScreen screen(std::move(in));
    // `loading_` starts out true, so this cannot pass before the first load has ended.
    QVERIFY(desktop_testing::runUntil([&] { return !screen.loading(); }, std::chrono::seconds(20)));
    // Checked before the empty list, which a failed load could also leave behind.
    QVERIFY2(!screen.error(), qPrintable(screen.error().value_or(QString())));
    QVERIFY(screen.items().empty());
    QVERIFY(desktop_testing::shownTexts(&screen).contains(SharedLibraryScreen::kEmpty));

    // The item has every text that `isSharedItem` asks for, so its shape is no reason to refuse
    // it; the notebook just never received such a note.
    Value item = json(R"({"share_id": "3d6f0a1e-8b2c-4d5e-9f70-112233445566",
                          "owner_account": "9b2e4c1d-6a7f-4e3b-8c9d-0a1b2c3d4e5f",
                          "document": {"id": "0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", "title": "Plans"}})");
    wait(screen.open(item));
    // Lets work still queued after the opening run, so a page pushed late would be caught below.
    settleEngine();
    QVERIFY(screen.topPage() == nullptr);
    QCOMPARE(screen.error().value_or(QString()), SharedLibraryScreen::kOpenFailed);
  }
};

ZELVAN_QT_TEST_MAIN(SharedLibraryScreenEngineTest)
#include "shared_library_screen_engine_test.moc"
