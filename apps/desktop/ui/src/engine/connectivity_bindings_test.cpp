// The device transport over the scripted connectivity library, with
// handles from the scripted engine.
#include "engine/connectivity_bindings.h"

#include <QTest>

#include "fake_connectivity/fake_connectivity_control.h"
#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "recording_buffers.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeConnectivity;
using zelvan::testing::FakeNotebook;
using zelvan::testing::failureOf;
using zelvan::testing::RecordingBuffers;
using zelvan::testing::wait;
using zelvan::ui::ConnectivityBindings;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDeviceTransport;
using zelvan::ui::NativeStateError;
using zelvan::ui::NotebookBackend;

namespace connectivity_bindings_fixture {

using desktop_testing::json;
using desktop_testing::text;

}  // namespace connectivity_bindings_fixture

using namespace connectivity_bindings_fixture;

// Drives the transport against the scripted libraries and then reads back what they recorded: the
// commands, polls and closes they saw, and how many texts they returned and got back. Most tests
// build a transport straight from a made-up handle number; only the last one gets its handle from
// the engine. The recording buffers stand in for the native allocator, which is how zeroing can be
// checked after release.
class ConnectivityBindingsTest : public QObject {
  Q_OBJECT

 private:
  FakeNotebook engine_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  FakeConnectivity library_{QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)};
  RecordingBuffers buffers_;
  NativeBindings native_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)}, buffers_};
  // Holds `native_` by reference, so it must be declared after it and is destroyed before it.
  ConnectivityBindings bindings_{native_};

  // Every text the library handed out came back to its free function.
  void verifyAllFreed() {
    // The report is kept in a local because `find` answers a pointer into it.
    const Value report = library_.report();
    QCOMPARE(report.find("freed")->to_i64(), report.find("returned")->to_i64());
  }

 private slots:
  // Qt Test runs this before each test function and each data row, so buffer counts start from
  // nothing and no scripted answer carries over.
  void init() {
    buffers_.clear();
    library_.configure(Value::object());
    engine_.configure(json(R"({"identity":true})"));
  }

  void commandsAreSentAndTheirBuffersZeroed_data() {
    QTest::addColumn<QString>("answer");  // "<null>" for none
    QTest::addColumn<QString>("failure");
    // An empty failure means no exception: `seen` is then never assigned and compares equal.
    QTest::newRow("accepted") << R"({"ok":true})" << QString();
    QTest::newRow("rejected") << R"({"ok":false})" << "Device connection request failed";
    // The string "true" is not the JSON flag true, so it counts as a rejection.
    QTest::newRow("ok not a flag") << R"({"ok":"true"})" << "Device connection request failed";
    QTest::newRow("no answer") << "<null>" << "Device connection unavailable";
    // Valid JSON of the wrong shape and unparsable text end in the same message.
    QTest::newRow("not an object") << "[1]" << "Device connection answer is not a JSON object";
    QTest::newRow("not json") << "{ok" << "Device connection answer is not a JSON object";
  }
  void commandsAreSentAndTheirBuffersZeroed() {
    QFETCH(QString, answer);
    QFETCH(QString, failure);
    // Owns the bytes that the `c_str()` pointer below refers to, so it has to outlive the
    // configure call.
    const std::string answer8 = answer.toStdString();
    library_.configure(FakeNotebook::answers("command", {answer == "<null>" ? nullptr : answer8.c_str()}));
    NativeDeviceTransport transport(7, bindings_);
    QString seen;
    try {
      transport.command(json(R"({"action":"status","secret":"hunter2"})"));
    } catch (const std::exception& error) {
      seen = QString::fromUtf8(error.what());
    }
    QCOMPARE(seen, failure);
    // Copied out, since the report is a temporary that ends with this statement.
    const Value commands = *library_.report().find("commands");
    // Rejected and unreadable answers also leave exactly one command: a failure is not retried.
    QCOMPARE(commands.as_array().size(), std::size_t{1});
    QCOMPARE(commands.as_array()[0].find("handle")->to_u64(), std::optional<std::uint64_t>(7));
    QCOMPARE(QString::fromStdString(commands.as_array()[0].find("text")->as_string()),
             QString(R"({"action":"status","secret":"hunter2"})"));
    QCOMPARE(buffers_.allocated(), 1);
    QCOMPARE(buffers_.released().size(), std::size_t{1});
    // The text's 38 bytes plus its terminating NUL make 39, so the terminator belongs to the
    // zeroed buffer too.
    QCOMPARE(buffers_.released().front().size(), std::strlen(R"({"action":"status","secret":"hunter2"})") + 1);
    // Checked in the failing rows as well, so the secret is wiped even when the command throws.
    QVERIFY(buffers_.allZero());
    verifyAllFreed();
  }

  void pollsDecodeTheStatus() {
    // One answer per poll, in order: a status object, no text, and valid JSON that is not an
    // object.
    library_.configure(FakeNotebook::answers("poll", {R"({"status":{"phase":"ready"},"requests":[{"id":1}]})", nullptr, "7"}));
    NativeDeviceTransport transport(3, bindings_);
    QCOMPARE(text(transport.poll()), QString(R"({"status":{"phase":"ready"},"requests":[{"id":1}]})"));
    QVERIFY_THROWS_EXCEPTION(NativeStateError, transport.poll());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, transport.poll());
    verifyAllFreed();
    // The two polls that threw still reached the library, with the same handle.
    QCOMPARE(text(*library_.report().find("polls")), QStringLiteral("[3,3,3]"));
  }

  void aClosedHandlePollsClosed() {
    NativeDeviceTransport transport(5, bindings_);
    transport.close();
    QCOMPARE(text(*library_.report().find("closed")), QStringLiteral("[5]"));
    // Polling after close answers a closed status with no requests instead of throwing.
    QCOMPARE(text(transport.poll()), QString(R"({"status":{"phase":"closed"},"requests":[]})"));
  }

  void adoptBrowserLoginNamesTheSource() {
    NativeDeviceTransport source(11, bindings_);
    NativeDeviceTransport target(12, bindings_);
    Value selection = json(R"({"id":"login-1","account_id":"a-1","existing_identity":true})");
    selection.set("service", "https://x.example/");
    // Called on the receiver: the command goes out on handle 12 and names 11 only as its "source".
    target.adoptBrowserLogin(source, selection);
    const Value commands = *library_.report().find("commands");
    QCOMPARE(commands.as_array().size(), std::size_t{1});
    QCOMPARE(commands.as_array()[0].find("handle")->to_u64(), std::optional<std::uint64_t>(12));
    // Compared as text, so key order counts; the selection's "existing_identity" is not passed on.
    QCOMPARE(QString::fromStdString(commands.as_array()[0].find("text")->as_string()),
             QString(R"({"action":"adopt_browser_login","source":11,"id":"login-1","account_id":"a-1",)") +
                 "\"service\":\"https://x.example/\"}");
  }

  void openTakesAHandleFromTheEngine() {
    auto backend = wait(NotebookBackend::open(QStringLiteral("/notebook"), "a2V5IGtleSBrZXk=", native_));
    auto transport = wait(NativeDeviceTransport::open(*backend, bindings_));
    QVERIFY(transport->handle() != 0);
    transport->command(json(R"({"action":"start"})"));

    // Switched only after the first open succeeded, so the same backend now meets an engine
    // without an identity.
    engine_.configure(json(R"({"identity":false})"));
    const auto failure = failureOf(NativeDeviceTransport::open(*backend, bindings_));
    QCOMPARE(failure.code(), QStringLiteral("identity_unavailable"));
    QCOMPARE(failure.message(), QStringLiteral("Device identity could not be opened."));
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ConnectivityBindingsTest)
#include "connectivity_bindings_test.moc"
