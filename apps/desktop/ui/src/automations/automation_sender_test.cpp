// One automation delivery carried out against a receiver on the loopback
// address and an engine that serves the content from memory: the request
// on the wire, the answers and failures it reports, pausing mid-body, and
// the hand-over of folder deliveries.
#include "automations/automation_sender.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "engine/storage_failure.h"
#include "fake_file_dialogs.h"
#include "hook_receiver.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::FakeFileDialogs;
using desktop_testing::HookReceiver;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::MemoryKeyStorage;
using zelvan::testing::wait;
using zelvan::ui::AutomationSender;
using zelvan::ui::NotebookApi;
using zelvan::ui::SecureWebhookKeys;
using zelvan::ui::StorageFailure;
using zelvan::ui::SystemAutomationFolderAccess;

namespace sender_fixture {

// The engine's automation commands: parts served from memory, the folder
// hand-over answered with `published`; a guard that fails cancels.
class PartsEngine final : public NotebookApi {
 public:
  QCoro::Task<Value> call(Value command) override { return answer(std::move(command)); }
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    // Refused before anything is noted in `seen`, so that list holds only the commands that were
    // really served.
    if (!allowed()) throw StorageFailure::cancelled();
    return answer(std::move(command));
  }

  QList<QByteArray> parts;
  std::vector<QString> seen;
  Value published = json(R"({"kind":"saved"})");
  std::optional<StorageFailure> publishFailure;
  QString directory;
  // Run after the part of that number was served.
  std::function<void(std::int64_t)> afterPart;

 private:
  QCoro::Task<Value> answer(Value wrapped) {
    const Value command = *wrapped.find("command");
    const QString action = QString::fromStdString(command.find("action")->as_string());
    if (action == u"part") {
      const std::int64_t sequence = *command.find("sequence")->to_i64();
      seen.push_back(QStringLiteral("part %1").arg(sequence));
      Value reply = Value::object();
      // The content travels as base64 inside the JSON reply, which the sender has to decode again.
      reply.set("data", parts.at(sequence).toBase64().toStdString());
      // Runs before the reply goes back, so whatever it changes is seen by the sender's check
      // right after this part, and the part is then not written to the body.
      if (afterPart) afterPart(sequence);
      co_return reply;
    }
    // Every action other than "part" is taken as the folder hand-over and must carry a
    // "directory".
    seen.push_back(action);
    directory = QString::fromStdString(command.find("directory")->as_string());
    // The action and directory are noted before this failure, so a refused hand-over can still be
    // looked at.
    if (publishFailure) throw *publishFailure;
    // A copy, so the same answer can serve later hand-overs.
    co_return Value(published);
  }
};

// Describes the given parts as the engine would. "bytes" counts the raw content, not its base64
// form, because the sender declares it as the content length: the rig's parts give 13 + 32768 + 6
// = 32787.
Value delivery(const QList<QByteArray>& parts, const QString& kind = QStringLiteral("webhook")) {
  qint64 bytes = 0;
  for (const QByteArray& part : parts) bytes += part.size();
  Value map = json(R"({"id":"3d1c0f0e-8b7a-4c1e-9d52-0a1b2c3d4e5f","attempt_id":"a-1","rule_id":"R","rule_revision":1,
                      "event":{"id":"e-9"}})");
  map.set("destination_kind", kind.toStdString());
  map.set("bytes", bytes);
  map.set("parts", static_cast<std::int64_t>(parts.size()));
  return map;
}

// A real sender over the parts engine, a memory keyring and a clock moved by hand. The guard reads
// `allowed` each time it is asked, so a test can withdraw permission in the middle of a send. The
// sender is declared last and destroyed first, before what it refers to.
struct SenderRig {
  SenderRig() : keys(storage), folders(dialogs, nullptr), sender(engine, keys, folders, [this]() { return allowed; }, clock) {
    // Two short parts around one of 32 KiB: joined in the wrong order or cut short, they would not
    // match the body received.
    engine.parts = {QByteArray("{\"id\":\"3d1c\","), QByteArray(32768, 'n'), QByteArray("\"end\"}")};
  }
  void storeHook(const QString& url, const QString& bearer) {
    Value map = Value::object();
    map.set("kind", "webhook");
    map.set("url", url.toStdString());
    map.set("bearer", bearer.toStdString());
    // Filed under rule R, revision 1, the pair that `delivery` names; storing again replaces the
    // earlier entry.
    storage.entries[QStringLiteral("quadrel.webhook.R.1")] = desktop_testing::text(map).toStdString();
  }
  // The kind is that of the delivery, not of the stored destination, so a test can make the two
  // disagree.
  Value send(const QString& kind = QStringLiteral("webhook")) { return wait(sender.send(delivery(engine.parts, kind))); }

  MemoryKeyStorage storage;
  SecureWebhookKeys keys;
  FakeFileDialogs dialogs;
  SystemAutomationFolderAccess folders;
  PartsEngine engine;
  channel::FakeClock clock;
  bool allowed = true;
  AutomationSender sender;
};

// Lets a test start a send and look at its state meanwhile: `into` stays empty until the result is
// there. The shared pointer keeps the place alive for both sides; the sender is only referred to
// and must outlive the task.
QCoro::Task<> sendInto(AutomationSender& sender, Value delivery, std::shared_ptr<std::optional<Value>> into) {
  *into = co_await sender.send(std::move(delivery));
}

QString resultText(const Value& result) { return text(result); }

}  // namespace sender_fixture

using namespace sender_fixture;

class AutomationSenderTest : public QObject {
  Q_OBJECT

 private slots:
  void postsTheContentWithItsHeaders_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("authorization");
    QTest::newRow("token") << "s3cret" << QByteArray("\r\nauthorization: Bearer s3cret\r\n");
    // The token is stored as an empty text, not left out, and must lead to no authorization header
    // at all.
    QTest::newRow("empty token") << "" << QByteArray();
  }
  void postsTheContentWithItsHeaders() {
    QFETCH(QString, token);
    QFETCH(QByteArray, authorization);
    HookReceiver receiver;
    SenderRig rig;
    rig.storeHook(receiver.url(), token);
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"http","status":200,"retry_after_ms":null})"));
    QCOMPARE(receiver.connections, 1);
    const QByteArray head = receiver.head();
    QVERIFY(head.startsWith("POST /hook HTTP/1.1\r\n"));
    const qint64 bytes = rig.engine.parts.join().size();
    // Each expected line includes the line ends on both sides, so a longer value or a header name
    // with a prefix would not match.
    for (const QByteArray& line : {"\r\ncontent-length: " + QByteArray::number(bytes) + "\r\n",
                                   QByteArray("\r\ncontent-type: application/json; charset=utf-8\r\n"),
                                   QByteArray("\r\nx-quadrel-event-id: e-9\r\n"),
                                   QByteArray("\r\nidempotency-key: 3d1c0f0e-8b7a-4c1e-9d52-0a1b2c3d4e5f\r\n")}) {
      QVERIFY2(head.contains(line), head.constData());
    }
    // A second length header, added by the HTTP layer beside the sender's own, would show up here.
    QCOMPARE(head.toLower().count("content-length:"), 1);
    QCOMPARE(head.toLower().contains("authorization:"), !authorization.isEmpty());
    if (!authorization.isEmpty()) QVERIFY(head.contains(authorization));
    QCOMPARE(receiver.body(), rig.engine.parts.join());
    // Each part is asked for once and in order.
    QCOMPARE(rig.engine.seen, (std::vector<QString>{"part 0", "part 1", "part 2"}));
  }

  void answersBecomeResults_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("result");
    // The header counts seconds and the result milliseconds: 120 becomes 120000.
    QTest::newRow("retry later") << QByteArray("HTTP/1.1 503 Busy\r\nretry-after: 120\r\ncontent-length: 0\r\n\r\n")
                                 << R"({"kind":"http","status":503,"retry_after_ms":120000})";
    // The 301 itself is the result; the connection count below would show an attempt to follow it.
    QTest::newRow("redirect not followed")
        << QByteArray("HTTP/1.1 301 Moved\r\nlocation: http://127.0.0.1:1/elsewhere\r\ncontent-length: 0\r\n\r\n")
        << R"({"kind":"http","status":301,"retry_after_ms":null})";
    // HTTP status codes end at 599, so 600 is reported as a failed exchange and not as an answer.
    QTest::newRow("status 600") << QByteArray("HTTP/1.1 600 Odd\r\ncontent-length: 0\r\n\r\n")
                                << R"({"kind":"failed","code":"network"})";
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << R"({"kind":"failed","code":"network"})";
  }
  void answersBecomeResults() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, result);
    HookReceiver receiver;
    receiver.answer = answer;
    SenderRig rig;
    rig.storeHook(receiver.url(), QStringLiteral("s3cret"));
    QCOMPARE(resultText(rig.send()), result);
    // One connection for every row: the sender does not try again by itself, not even after a 503.
    QCOMPARE(receiver.connections, 1);
  }

  void destinationsThatCannotBeUsed() {
    SenderRig rig;
    HookReceiver receiver;
    // Nothing stored for the revision: no connection at all.
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"missing_credentials"})"));
    rig.storage.broken = true;
    // A keyring that fails to read gives the same result as one without the entry.
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"missing_credentials"})"));
    rig.storage.broken = false;
    // This record can be read, but it is a folder while the delivery asks for a web hook.
    rig.storage.entries[QStringLiteral("quadrel.webhook.R.1")] =
        R"({"kind":"folder","folder":{"kind":"path","display_name":"n","path":"/tmp"}})";
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"destination_unavailable"})"));
    // None of the three cases above got as far as the network or the engine's content: parts are
    // fetched only once the destination has been accepted.
    QCOMPARE(receiver.connections, 0);
    QVERIFY(rig.engine.seen.empty());

    // A port no one listens on.
    QTcpServer closedPort;
    // Listening for a moment and closing again yields a port number that was free just now, so the
    // connection is refused.
    closedPort.listen(QHostAddress::LocalHost);
    const quint16 port = closedPort.serverPort();
    closedPort.close();
    rig.storeHook(QStringLiteral("http://127.0.0.1:%1/hook").arg(port), QString());
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"network"})"));
  }

  void aSilentReceiverTimesOut() {
    HookReceiver receiver;
    // With no answer set, the receiver takes the request and stays silent.
    receiver.answer.clear();
    SenderRig rig;
    rig.storeHook(receiver.url(), QString());
    const auto result = std::make_shared<std::optional<Value>>();
    // Started without waiting for it, because the clock has to be moved while the send is under
    // way.
    auto sending = sendInto(rig.sender, delivery(rig.engine.parts), result);
    // The clock stands still until the whole body has arrived, so what runs out afterwards is the
    // wait for the answer.
    QTRY_VERIFY(receiver.complete);
    // 29 s is well past the 10 s connect limit but short of the 30 s deadline, so there must be no
    // result yet. The one second more reaches the deadline.
    rig.clock.advance(std::chrono::seconds(29));
    QCoreApplication::processEvents();
    QVERIFY(!*result);
    rig.clock.advance(std::chrono::seconds(1));
    wait(std::move(sending));
    QCOMPARE(resultText(**result), QStringLiteral(R"({"kind":"failed","code":"timeout"})"));
    // The abort at the deadline must also close the connection on the receiver's side.
    QTRY_COMPARE(receiver.closed, 1);
  }

  void pausingMidBodyClosesTheConnection() {
    HookReceiver receiver;
    SenderRig rig;
    rig.storeHook(receiver.url(), QString());
    // Permission goes while part 1 is being served: that part is dropped, part 2 is never asked
    // for, and the receiver is left with an incomplete body.
    rig.engine.afterPart = [&rig](std::int64_t sequence) {
      if (sequence == 1) rig.allowed = false;
    };
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"paused"})"));
    QTRY_COMPARE(receiver.closed, 1);
    QVERIFY(!receiver.complete);
    QCOMPARE(rig.engine.seen, (std::vector<QString>{"part 0", "part 1"}));
    // A cancel stops a send begun before it as well.
    rig.allowed = true;
    // The policy stays open this time, so it is the raised generation that ends the send.
    rig.engine.afterPart = [&rig](std::int64_t) { rig.sender.cancel(); };
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"paused"})"));
  }

  void folderDeliveriesGoToTheEngine() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("out"));
    SenderRig rig;
    Value folder = Value::object();
    folder.set("kind", "path");
    folder.set("display_name", "out");
    folder.set("path", root.filePath("out").toStdString());
    Value record = Value::object();
    record.set("kind", "folder");
    record.set("folder", folder);
    rig.storage.entries[QStringLiteral("quadrel.webhook.R.1")] = text(record).toStdString();
    const QString folderKind = QStringLiteral("folder");
    QCOMPARE(resultText(rig.send(folderKind)), QStringLiteral(R"({"kind":"saved"})"));
    // The engine is given the resolved path; the temporary directory may itself lie behind a
    // symbolic link.
    QCOMPARE(rig.engine.directory, QFileInfo(root.filePath("out")).canonicalFilePath());

    // The engine holds the work back, which is a pause and no fault of the folder; the code
    // further down is an ordinary refusal and blames the destination.
    rig.engine.publishFailure = StorageFailure(QStringLiteral("capture_priority"), QStringLiteral("Recording."));
    QCOMPARE(resultText(rig.send(folderKind)), QStringLiteral(R"({"kind":"failed","code":"paused"})"));
    rig.engine.publishFailure = StorageFailure(QStringLiteral("invalid_config"), QStringLiteral("No."));
    QCOMPARE(resultText(rig.send(folderKind)), QStringLiteral(R"({"kind":"failed","code":"destination_unavailable"})"));
    // The engine would answer "saved" again, so the failure that follows can come only from the
    // removed folder.
    rig.engine.publishFailure.reset();
    QVERIFY(QDir(root.filePath("out")).removeRecursively());
    QCOMPARE(resultText(rig.send(folderKind)), QStringLiteral(R"({"kind":"failed","code":"destination_unavailable"})"));
    // A web-hook delivery of a folder rule's revision.
    QVERIFY(QDir(root.path()).mkpath("out"));
    // The folder exists again, which leaves the difference in kind as the cause.
    QCOMPARE(resultText(rig.send()), QStringLiteral(R"({"kind":"failed","code":"destination_unavailable"})"));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AutomationSenderTest)
#include "automation_sender_test.moc"
