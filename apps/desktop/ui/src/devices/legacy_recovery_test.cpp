// Recordings brought back from an old server: a scripted HTTPS server on
// the loopback address with certificates made for the run, over the real
// engine (a second copy of the notebook plays the server's source) and
// over a scripted engine for the branches of the comparison.
#include "devices/legacy_recovery.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/legacy_recovery_screen.h"
#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/native_bindings.h"
#include "fake_chat_server.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/noted_engine.h"
#include "text/base64.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::ChatPiece;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::failureOf;
using zelvan::testing::runUntil;
using zelvan::testing::wait;
using zelvan::ui::DesktopLegacyRecovery;
using zelvan::ui::NotebookApi;
using zelvan::ui::NotebookBackend;
using zelvan::ui::StorageFailure;

namespace legacy_recovery_fixture {

// The pair a FakeChatServer is started with. The certificate alone is what a saved connection
// trusts, so a test can hand out one identity's certificate and serve another's.
struct ServerIdentity {
  QSslCertificate certificate;
  QSslKey key;
};

// A self-signed certificate without any address in it, made by openssl.
ServerIdentity selfSigned(const QString& name) {
  // The PEM files vanish with this folder when the function returns, so both are read into memory
  // before that.
  QTemporaryDir folder;
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 folder.filePath("key.pem"), "-out", folder.filePath("certificate.pem"), "-days", "2", "-subj",
                 "/CN=" + name});
  // qFatal ends the whole test program, not just one test. A missing openssl also lands here,
  // because waitForFinished returns false for a process that never started.
  if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) qFatal("openssl could not make a certificate");
  QFile certificate(folder.filePath("certificate.pem"));
  QFile key(folder.filePath("key.pem"));
  if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) qFatal("no certificate was made");
  // QSslKey does not detect the algorithm by itself. QSsl::Ec has to match the "-newkey ec" above,
  // or the key comes out null.
  return {QSslCertificate(certificate.readAll()), QSslKey(key.readAll(), QSsl::Ec)};
}

// Builds the saved connection that the recovery's constructor parses. A null token leaves the
// member out altogether, and the requests then carry no authorization header; the default "t"
// shows up at the server as "Bearer t".
Value lanConnection(const QString& url, const QSslCertificate& trusted, const char* token = "t") {
  Value lan = Value::object();
  lan.set("url", url.toStdString());
  lan.set("certificate_pem", trusted.toPem().toStdString());
  if (token != nullptr) lan.set("token", token);
  return lan;
}

QString baseOf(const FakeChatServer& server) { return server.url(QStringLiteral("/")); }

ChatReply bytesReply(const QByteArray& bytes, int status = 200) {
  ChatReply reply;
  reply.status = status;
  // The true length lets the client find the end of the body when the connection stays open
  // afterwards, as oneConnectionServesTheRecovery needs.
  reply.headers = {{"content-length", QByteArray::number(bytes.size())}};
  // An empty body gets no piece at all, so code that reaches for pieces[0] must start from a body
  // with content.
  if (!bytes.isEmpty()) reply.pieces.push_back(ChatPiece{bytes});
  return reply;
}

ChatReply jsonReply(const Value& value) { return bytesReply(text(value).toUtf8()); }

// Lower-case hex SHA-256, 64 characters. It serves as an object's id throughout: in the server
// path, in the stage command, in the list of missing objects and as the name of the staged file.
QString digestOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// One copy of a notebook on the real engine.
struct EngineCopy {
  // Declared first and so destroyed last: the notebook's folder outlives the engine bindings and
  // the backend that work in it.
  QTemporaryDir root;
  zelvan::ui::NativeBindings engine{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  std::shared_ptr<NotebookBackend> backend;

  // The notebook opens before the constructor returns. Two copies opened with the same key can
  // read each other's sealed objects, which is how one plays the server's source for the other.
  explicit EngineCopy(const std::string& key) {
    backend = wait(NotebookBackend::open(root.path(), key, engine));
  }
  // The close is awaited here, while the bindings and the folder still exist; the members are
  // destroyed after this body.
  ~EngineCopy() { wait(backend->close()); }
  Value run(const Value& command) { return wait(backend->call(command)); }
  Value runText(std::string_view command) { return run(json(command)); }
  // A finished recording of half a second of silence.
  std::string record(const char* title) {
    // Create, append and finish have to run in this order, since the id that the later two need
    // comes from the answer to create.
    Value create = json(R"({"op":"create","now_ms":1000})");
    create.set("title", title);
    const std::string id = run(create).find("capture")->find("recording_id")->as_string();
    Value append = json(R"({"op":"append","sequence":0,"start_ns":0})");
    append.set("id", id);
    // One append of 16000 zero bytes with sequence 0 gives the recording a single audio chunk, the
    // one that object(id, 0) reads back.
    append.set("pcm_base64", core::text::encode_base64(std::vector<std::uint8_t>(16000, 0)));
    run(append);
    Value finish = json(R"({"op":"finish"})");
    finish.set("id", id);
    run(finish);
    return id;
  }
  // Changes the body of a note and with it the sealed record and its hash. The title stays "Plan",
  // which the review screen later looks for.
  void rewrite(const std::string& id, const char* body) {
    Value get = json(R"({"op":"get"})");
    get.set("id", id);
    Value edit = json(R"({"op":"edit","title":"Plan","now_ms":2000})");
    edit.set("id", id);
    // The current version is read just before the edit and sent along, so the edit is based on the
    // state the engine holds now.
    edit.set("expected_version", *run(get).find("version"));
    edit.set("body", body);
    run(edit);
  }
  // The inventory head of a note, as a server keeps it (its five members).
  Value head(const std::string& id) {
    // Looks the note up in the full inventory and copies five named members, dropping whatever
    // else an entry carries. That lets a device's head be compared as text with the one the server
    // served.
    const Value inventory = runText(R"({"op":"sync_inventory"})");
    for (const Value& entry : inventory.as_array()) {
      if (entry.find("id")->as_string() != id) continue;
      Value kept = Value::object();
      for (const char* name : {"id", "version", "deleted", "audio", "note_hash"}) kept.set(name, *entry.find(name));
      return kept;
    }
    // qFatal does not return, so this path needs no value. An unknown id therefore ends the run.
    qFatal("the note has no inventory head");
  }
  // A sealed object of a note (its record, or an audio chunk), as the
  // server stores it.
  QByteArray object(const std::string& id, std::optional<std::uint64_t> sequence = std::nullopt) {
    // Without a sequence the command asks for the note's record; sequence 0 asks for its first
    // audio chunk.
    Value read = json(R"({"op":"sync_object"})");
    read.set("id", id);
    if (sequence) read.set("sequence", *sequence);
    const Value object = run(read);
    // The engine hands the object over in base64. The decoded bytes are what the server serves and
    // what the digest is taken of.
    return QByteArray::fromBase64(QByteArray::fromStdString(object.find("data")->as_string()));
  }
  // Looks for the staged object on disk, under the digest as its file name, without sending the
  // engine a command.
  bool staged(const QString& hash) const { return QFile::exists(root.filePath("sync-staging/" + hash)); }
};

// Returns a fresh 32-byte key in base64 on every call. A test draws it once and passes the same
// string to makeServerCopy and to its device; two calls would give two unrelated notebooks.
std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

// What the server's copy of the notebook holds: a deleted head, a note this
// device never had, and a note this device had in an earlier version.
struct ServerCopy {
  // Served at /v1/vault and handed to the device's engine in sync_verify, which tells whether both
  // notebooks share a key.
  std::string probe;
  Value deletedHead;
  Value newHead;
  QByteArray newRecord;
  QByteArray newAudio;
  Value changedHead;
  QByteArray changedRecord;
  // The changed note as this device first received it.
  Value earlierHead;
  // Kept so that a test can put the device into the state before the edit, by staging this record
  // with the audio and applying earlierHead.
  QByteArray earlierRecord;
  // Its audio, which no edit changes.
  QByteArray audio;
  std::string newId;
  std::string changedId;
};

// Runs a complete second notebook, copies out heads and sealed bytes, and closes it on return.
// What is left is plain data that a scripted server can serve.
ServerCopy makeServerCopy(const std::string& key) {
  EngineCopy source(key);
  ServerCopy copy;
  copy.probe = source.runText(R"({"op":"sync_probe"})").find("probe")->as_string();
  copy.changedId = source.record("Plan");
  // The earlier head and record must be taken before rewrite, because afterwards the engine
  // reports the edited note under the same id.
  copy.earlierHead = source.head(copy.changedId);
  copy.earlierRecord = source.object(copy.changedId);
  copy.audio = source.object(copy.changedId, 0);
  source.rewrite(copy.changedId, "Second draft");
  copy.changedHead = source.head(copy.changedId);
  copy.changedRecord = source.object(copy.changedId);
  copy.newId = source.record("Budget");
  copy.newHead = source.head(copy.newId);
  copy.newRecord = source.object(copy.newId);
  copy.newAudio = source.object(copy.newId, 0);
  // The server numbers the versions it holds.
  copy.earlierHead.set("version", 1);
  // The changed note gets version 2 against 1 for its earlier state, replacing the number the
  // source engine gave it.
  copy.changedHead.set("version", 2);
  copy.newHead.set("version", 1);
  // A deleted head has no audio and a null note hash, so it names nothing to download. Its id
  // belongs to no note in either copy.
  copy.deletedHead = json(
      R"({"id":"6f0d8a52-0b1e-4c55-9a43-0d6f3f1e2a10","version":3,"deleted":true,"audio":[],"note_hash":null})");
  return copy;
}

// The path under which the server offers an object: the fixed prefix followed by the 64 hex digits
// of its digest.
QByteArray objectPath(const QByteArray& bytes) { return "/v1/objects/" + digestOf(bytes).toLatin1(); }

// Serves two ends: it puts objects into a device before a test, and it is the expected text of the
// command that the recovery sends after a download.
Value stageOf(const QByteArray& bytes) {
  Value command = json(R"({"op":"sync_stage"})");
  command.set("hash", digestOf(bytes).toStdString());
  command.set("data", bytes.toBase64().toStdString());
  return command;
}

// Like stageOf, used both to prepare a device and as the expected command. The objects the head
// names are staged beforehand.
Value applyOf(const Value& head) {
  Value command = json(R"({"op":"sync_apply"})");
  command.set("head", head);
  return command;
}

// The order given here is the order of the server's list, and the progress texts number the
// recordings by it. It takes pointers, so the heads must outlive the call.
Value headsOf(std::initializer_list<const Value*> heads) {
  Value list = Value::array();
  for (const Value* head : heads) list.push(*head);
  return list;
}

Value vaultOf(const std::string& probe) {
  Value vault = Value::object();
  vault.set("probe", probe);
  return vault;
}

// A recovery against a scripted engine and a server holding `heads`: the
// vault without a probe, then the heads, then the given objects in order.
struct ScriptedRun {
  // The order of these members matters. The server is built from the certificates, and the
  // recovery from the server's address and the clock, so each has to be declared after what it
  // uses. Destruction runs backwards and removes the recovery first.
  zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
  FakeChatServer server{certificates.server, certificates.serverKey};
  // Time stands still unless a test advances it, so a slow run cannot trip the recovery's time
  // limit.
  channel::FakeClock clock;
  FakeNotebookApi engine;
  DesktopLegacyRecovery recovery{lanConnection(baseOf(server), certificates.authority), clock};
  QStringList progress;

  QCoro::Task<QString> recover() {
    // The callback captures this, so the ScriptedRun must live until the returned task has
    // finished.
    return recovery.recoverInto(engine, [this](const QString& step) { progress << step; });
  }
};

// The task with its result dropped, for `started`.
template <class T>
QCoro::Task<> recoveryStep(QCoro::Task<T> task) {
  // Drops a QString or a Value alike, so tasks of either type can be started the same way. A
  // failure still passes through as the exception and ends up in the started outcome.
  co_await task;
}

Value scriptedHead(const char* id, const char* noteHash, bool deleted = false) {
  // Version and audio are fixed. A local entry with the same id, note hash and audio "a1" counts
  // as the same copy, as the row "same copy here" shows.
  Value head = json(R"({"version":2,"audio":["a1"]})");
  head.set("id", id);
  head.set("note_hash", noteHash);
  head.set("deleted", deleted);
  return head;
}

}  // namespace legacy_recovery_fixture

using namespace legacy_recovery_fixture;

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name without that ending, which then runs once per row.
class LegacyRecoveryTest : public QObject {
  Q_OBJECT

 private slots:
  void addressesAreCheckedBeforeAnyTraffic_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refusal");
    // Two refusals are told apart: this one for an address of the wrong form, and kNotLocal for a
    // well-formed IPv4 address that is not in a private or loopback range.
    const QString lan = DesktopLegacyRecovery::kNotHttpsLan;
    QTest::newRow("private with a port") << "https://192.168.1.20:8443" << QString();
    QTest::newRow("private with a slash") << "https://10.0.0.5/" << QString();
    QTest::newRow("loopback") << "https://127.0.0.1:9" << QString();
    QTest::newRow("last private block") << "https://172.31.255.1" << QString();
    QTest::newRow("outside the private block") << "https://172.32.0.1" << DesktopLegacyRecovery::kNotLocal;
    QTest::newRow("public") << "https://8.8.8.8" << DesktopLegacyRecovery::kNotLocal;
    QTest::newRow("unencrypted") << "http://192.168.1.20" << lan;
    QTest::newRow("host name") << "https://nas.local" << lan;
    QTest::newRow("IPv6") << "https://[fd00::1]" << lan;
    QTest::newRow("path") << "https://192.168.1.20/v1" << lan;
    QTest::newRow("user") << "https://admin@192.168.1.20" << lan;
    QTest::newRow("query") << "https://192.168.1.20/?a=1" << lan;
    QTest::newRow("fragment") << "https://192.168.1.20#top" << lan;
    QTest::newRow("short address") << "https://10.1" << lan;
    QTest::newRow("byte out of range") << "https://10.0.0.256" << lan;
  }
  void addressesAreCheckedBeforeAnyTraffic() {
    QFETCH(QString, address);
    QFETCH(QString, refusal);
    try {
      // An address that should be refused but comes back fails at the next line. One that should
      // pass but throws fails in the catch block, because its expected message is empty.
      const QUrl parsed = DesktopLegacyRecovery::validateAddress(address);
      QVERIFY2(refusal.isEmpty(), qPrintable(address));
      QVERIFY(parsed.isValid());
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.code(), QStringLiteral("invalid_server"));
      QCOMPARE(failure.message(), refusal);
    }
  }

  // All three faults surface in the constructor, so a recovery object never exists with an
  // unusable connection. Unreadable or missing members raise FormatError; a well-formed but public
  // address raises StorageFailure.
  void aConnectionNeedsItsAddressAndCertificate() {
    const zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
    channel::FakeClock clock;
    Value noCertificate = lanConnection("https://10.0.0.5", certificates.authority);
    noCertificate.set("certificate_pem", "not a certificate");
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, DesktopLegacyRecovery(noCertificate, clock));
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, DesktopLegacyRecovery(json("{}"), clock));
    QVERIFY_THROWS_EXCEPTION(StorageFailure,
                             DesktopLegacyRecovery(lanConnection("https://8.8.8.8", certificates.authority), clock));
  }

  void recoversWhatTheDeviceLacksAndSetsTheRestAside() {
    const std::string key = randomKey();
    const ServerCopy copy = makeServerCopy(key);
    // The same key as the source copy, otherwise the probe would not verify and the sealed objects
    // could not be read.
    EngineCopy device(key);
    // This device had the changed note in its earlier version.
    device.run(stageOf(copy.earlierRecord));
    // Both objects are in place before the head that names them is applied.
    device.run(stageOf(copy.audio));
    device.run(applyOf(copy.earlierHead));

    const zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
    FakeChatServer server(certificates.server, certificates.serverKey);
    server.route("/v1/vault", jsonReply(vaultOf(copy.probe)));
    // The list fixes the numbering: deleted is 1, new is 2, changed is 3. The deleted head counts
    // towards the total of 3 but causes no progress step, no engine command and no download.
    server.route("/v1/sync/heads", jsonReply(headsOf({&copy.deletedHead, &copy.newHead, &copy.changedHead})));
    for (const QByteArray* object : {&copy.newRecord, &copy.newAudio, &copy.changedRecord, &copy.audio}) {
      // Routes answer by path, not by turn, so the parts of a recording may be fetched in either
      // order.
      server.route(objectPath(*object), bytesReply(*object));
    }
    channel::FakeClock clock;
    DesktopLegacyRecovery recovery(lanConnection(baseOf(server), certificates.authority), clock);
    // Passes the commands on to the real backend and notes them, so the test can check both the
    // exact sequence and its effect on the notebook.
    zelvan::testing::NotedEngine engine(*device.backend);
    QStringList progress;
    const QString summary = wait(recovery.recoverInto(engine, [&progress](const QString& step) { progress << step; }));

    QCOMPARE(summary, QStringLiteral(
                          "Recovered 1 recordings. Kept 0 existing local copies. 1 different server versions are "
                          "saved on this device. Open Review recovered versions to compare them; local edits were "
                          "kept. Server copies remain available. Nothing was uploaded."));
    // The changed recording's audio as this device keeps it is not the
    // server's object, so it comes again with the new record.
    QCOMPARE(progress, QStringList({"Recovering recording 2/3: part 1/2", "Recovering recording 2/3: part 2/2",
                                    "Recovering recording 3/3: part 1/2", "Recovering recording 3/3: part 2/2"}));
    // After the two opening commands each live head goes through inspect, stage, stage and a last
    // step. The new note ends in sync_apply; the changed one ends in retain, because the device
    // already has a copy of its own that must not be overwritten.
    QCOMPARE(engine.names(), QStringList({"sync_verify", "sync_inventory", "legacy_recovery/inspect_head",
                                          "sync_stage", "sync_stage", "sync_apply", "legacy_recovery/inspect_head",
                                          "sync_stage", "sync_stage", "legacy_recovery/retain"}));
    const std::vector<Value>& sent = engine.commands;
    QCOMPARE(text(sent[0]), text(json(R"({"op":"sync_verify","probe":")" + copy.probe + R"("})")));
    QCOMPARE(text(sent[1]), QStringLiteral("{\"op\":\"sync_inventory\"}"));
    QCOMPARE(text(*sent[2].find("command")->find("head")), text(copy.newHead));
    // Compared as a set, since the order in which the two missing objects are fetched is not part
    // of the contract. The same holds for the commands at 7 and 8; the one at 6 is the second
    // inspect_head.
    QCOMPARE(QSet<QString>({text(sent[3]), text(sent[4])}),
             QSet<QString>({text(stageOf(copy.newRecord)), text(stageOf(copy.newAudio))}));
    QCOMPARE(text(sent[5]), text(applyOf(copy.newHead)));
    QCOMPARE(QSet<QString>({text(sent[7]), text(sent[8])}),
             QSet<QString>({text(stageOf(copy.changedRecord)), text(stageOf(copy.audio))}));
    QCOMPARE(text(*sent[9].find("command")->find("head")), text(copy.changedHead));

    QList<QByteArray> paths;
    for (const auto& request : server.requests()) {
      paths << request.path;
      // Nothing but GET reaches the server, which backs the summary's promise that nothing was
      // uploaded.
      QCOMPARE(request.method, QByteArray("GET"));
      QCOMPARE(request.header("authorization"), QByteArray("Bearer t"));
    }
    QCOMPARE(paths.mid(0, 2), QList<QByteArray>({"/v1/vault", "/v1/sync/heads"}));
    QCOMPARE(QSet<QByteArray>(paths.begin() + 2, paths.end()),
             QSet<QByteArray>({objectPath(copy.newRecord), objectPath(copy.newAudio), objectPath(copy.changedRecord),
                               objectPath(copy.audio)}));
    // The set above would hide an object fetched twice. The count rules that out: vault, heads and
    // four objects make 6.
    QCOMPARE(paths.size(), 6);

    // The new note is on the device; the changed one waits for review.
    const Value listed = device.runText(R"({"op":"legacy_recovery","command":{"action":"list","after":null}})");
    // Exactly one version waits in the list, and it points back to the changed note by that note's
    // own id.
    QCOMPARE(listed.find("items")->as_array().size(), std::size_t{1});
    QCOMPARE(listed.find("items")->as_array()[0].find("original_id")->as_string(), copy.changedId);
    // The device reports the same head as the server, version number included, so the next run can
    // recognise the note as already here.
    QCOMPARE(text(device.head(copy.newId)), text(copy.newHead));

    // A second run finds everything in place and fetches nothing.
    DesktopLegacyRecovery again(lanConnection(baseOf(server), certificates.authority), clock);
    // The empty callback shows that progress reporting is optional. This run goes straight to the
    // backend, with no noting engine in between.
    const QString repeated = wait(again.recover(*device.backend, {}));
    // The note recovered a moment ago now counts as an existing copy. The version set aside is
    // still pending, so it is counted and mentioned again without being stored twice.
    QCOMPARE(repeated, QStringLiteral(
                           "Recovered 0 recordings. Kept 1 existing local copies. 1 different server versions are "
                           "saved on this device. Open Review recovered versions to compare them; local edits were "
                           "kept. Server copies remain available. Nothing was uploaded."));
    // The 6 requests of the first run plus vault and heads make 8, so no object was downloaded
    // again.
    QCOMPARE(server.requests().size(), std::size_t{8});

    // The version set aside is reviewed and kept as a separate note.
    zelvan::ui::RecoveredVersionsSetup review;
    // The screen works on the real notebook of the device, so it lists the version that the
    // recovery has just retained.
    review.review = std::make_shared<zelvan::ui::LegacyRecoveryReview>(*device.backend);
    review.busy = [] { return false; };
    int refreshed = 0;
    // Counts the calls, so the end of the test can tell that keeping one version refreshes the
    // notes exactly once.
    review.refresh = [&refreshed]() -> QCoro::Task<> {
      ++refreshed;
      co_return;
    };
    zelvan::ui::LegacyRecoveryScreen screen(std::move(review));
    screen.resize(900, 700);
    screen.show();
    // The list loads asynchronously. The QTRY macros keep the event loop turning until the
    // condition holds or their time runs out; a plain comparison here would see an empty list.
    QTRY_COMPARE(screen.items().size(), std::size_t{1});
    // Controls added to a shown page show on the next turn.
    QTRY_VERIFY(desktop_testing::named(&screen, QStringLiteral("Plan")) != nullptr);
    desktop_testing::named(&screen, QStringLiteral("Plan"))->click();
    // Two stages are awaited: the version's page exists first, and its detail arrives later. The
    // null check has to come first in the condition.
    QTRY_VERIFY(screen.openVersion() != nullptr && screen.openVersion()->detail().has_value());
    QTRY_VERIFY(desktop_testing::named(screen.openVersion(), QStringLiteral("Keep as separate note")) != nullptr);
    QVERIFY(desktop_testing::named(screen.openVersion(), QStringLiteral("Keep as separate note"))->isEnabled());
    desktop_testing::named(screen.openVersion(), QStringLiteral("Keep as separate note"))->click();
    QTRY_COMPARE(screen.notice().value_or(QString()),
                 QStringLiteral("Recovered version kept as a separate note. Your current version is unchanged."));
    // Keeping the version settles it, so it leaves the list and the screen falls back to its empty
    // text.
    QTRY_VERIFY(screen.items().empty());
    QTRY_VERIFY(desktop_testing::shownTexts(&screen).contains(QStringLiteral("No recovered versions need review.")));
    QCOMPARE(refreshed, 1);
  }

  void theVaultCheck_data() {
    QTest::addColumn<QByteArray>("vault");
    // The code the scripted engine refuses sync_verify with; empty means no refusal. The next
    // column is what the caller must see, which can differ.
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("engine");
    // A vault without a probe, or with a null one, offers nothing to compare. The check passes and
    // the engine is not asked.
    QTest::newRow("no probe") << QByteArray("{}") << QString() << QString() << QStringList();
    QTest::newRow("null probe") << QByteArray("{\"probe\":null}") << QString() << QString() << QStringList();
    // Only this engine code is translated, into wrong_notebook with a message of its own. The next
    // row shows another code coming through unchanged.
    QTest::newRow("another key") << QByteArray("{\"probe\":\"cHJvYmU=\"}") << "authentication_failed"
                                 << "wrong_notebook" << QStringList({"sync_verify/"});
    QTest::newRow("recording first") << QByteArray("{\"probe\":\"cHJvYmU=\"}") << "capture_priority"
                                     << "capture_priority" << QStringList({"sync_verify/"});
    // "format" is a marker within this test for a FormatError, which is a different exception type
    // and carries no code to compare.
    QTest::newRow("not an object") << QByteArray("[]") << QString() << "format" << QStringList();
  }
  void theVaultCheck() {
    QFETCH(QByteArray, vault);
    QFETCH(QString, refusal);
    QFETCH(QString, code);
    QFETCH(QStringList, engine);
    ScriptedRun run;
    run.server.enqueue(bytesReply(vault));
    if (!refusal.isEmpty()) run.engine.refuse("sync_verify", "", StorageFailure(refusal, "Refused."));
    if (code == QLatin1String("format")) {
      QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, wait(run.recovery.verifyVault(run.engine)));
    } else if (code.isEmpty()) {
      wait(run.recovery.verifyVault(run.engine));
    } else {
      const StorageFailure failure = failureOf(run.recovery.verifyVault(run.engine));
      QCOMPARE(failure.code(), code);
      if (code == QLatin1String("wrong_notebook")) QCOMPARE(failure.message(), DesktopLegacyRecovery::kWrongNotebook);
    }
    // FakeNotebookApi joins operation and action with a slash, so an operation without an action
    // reads "sync_verify/". NotedEngine writes the same operation without the slash.
    QCOMPARE(run.engine.names(), engine);
  }

  void serverAnswersThatEndTheRecovery_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // The general text covers statuses without a message of their own; among these rows that is
    // 302 and 500.
    const QString other = QStringLiteral("The trusted server could not complete this operation. Local content is retained.");
    const QString recoveryMode = QStringLiteral("Update the old server to recovery mode before importing its recordings.");
    QTest::newRow("redirect") << 302 << other;
    QTest::newRow("token refused") << 401
                                   << "This saved recovery connection is no longer authorized. Your local notes are "
                                      "still available.";
    QTest::newRow("not found") << 404 << recoveryMode;
    QTest::newRow("no such method") << 405 << recoveryMode;
    QTest::newRow("recovery only")
        << 410 << "The old server only supports recovery. Use Devices & privacy for device connections.";
    QTest::newRow("server error") << 500 << other;
  }
  void serverAnswersThatEndTheRecovery() {
    QFETCH(int, status);
    QFETCH(QString, message);
    ScriptedRun run;
    ChatReply reply = bytesReply("{}", status);
    // The redirect points at a permitted path on the same server, so if it were followed, a second
    // request would show up in the count below.
    if (status == 302) reply.headers.emplace_back("location", run.server.url(QStringLiteral("/v1/sync/heads")).toUtf8());
    run.server.enqueue(reply);
    const StorageFailure failure = failureOf(run.recover());
    // The status is part of the code: 404 becomes "lan_404".
    QCOMPARE(failure.code(), QStringLiteral("lan_%1").arg(status));
    QCOMPARE(failure.message(), message);
    QCOMPARE(run.server.requests().size(), std::size_t{1});
    // The vault is the first thing asked for, so a failure there ends the recovery before the
    // engine receives any command.
    QVERIFY(run.engine.requests().empty());
  }

  void answersAreLimitedTo32MiB() {
    ScriptedRun run;
    // An answer of exactly the limit, 32 MiB or 33554432 bytes, is still accepted. The second
    // answer is one byte longer and is refused, which pins the boundary from both sides.
    const QByteArray full(int(DesktopLegacyRecovery::kAnswerLimit), 'x');
    run.server.enqueue(bytesReply(full));
    QCOMPARE(wait(run.recovery.requestBytes(QStringLiteral("/v1/status"))).size(), full.size());
    run.server.enqueue(bytesReply(full + "x"));
    const StorageFailure tooLarge = failureOf(run.recovery.requestBytes(QStringLiteral("/v1/status")));
    QCOMPARE(tooLarge.code(), QStringLiteral("response_too_large"));
    QCOMPARE(tooLarge.message(), QStringLiteral("The server response exceeded the limit."));
    // The recovery is closed with it.
    const StorageFailure closed = failureOf(run.recovery.requestBytes(QStringLiteral("/v1/vault")));
    // This path is a permitted one, so the refusal comes from the closed state. The request count
    // of 2 below confirms that the third call never reached the server.
    QCOMPARE(closed.code(), QStringLiteral("cancelled"));
    QCOMPARE(closed.message(), DesktopLegacyRecovery::kCancelled);
    QCOMPARE(run.server.requests().size(), std::size_t{2});
  }

  void onlyRecoveryPathsAreAsked() {
    ScriptedRun run;
    // An unlisted path, an object id that is no digest, a path climbing out through "..", and an
    // object path without an id. Each is refused by its text alone.
    for (const char* path : {"/v1/sync/push", "/v1/objects/ABC", "/v1/vault/../admin", "/v1/objects/"}) {
      const StorageFailure refused = failureOf(run.recovery.requestBytes(QString::fromLatin1(path)));
      QCOMPARE(refused.code(), QStringLiteral("recovery_only"));
      QCOMPARE(refused.message(), DesktopLegacyRecovery::kRecoveryOnly);
    }
    run.recovery.close();
    // The path is checked before the closed state. After close a path outside the list still
    // reports recovery_only, while a permitted one reports cancelled.
    QCOMPARE(failureOf(run.recovery.requestBytes(QStringLiteral("/v1/upload"))).code(), QStringLiteral("recovery_only"));
    QCOMPARE(failureOf(run.recovery.requestBytes(QStringLiteral("/v1/vault"))).code(), QStringLiteral("cancelled"));
    // Covers every call of this test: neither the refused paths nor the closed recovery opened a
    // connection.
    QCOMPARE(run.server.connections(), 0);
  }

  // Only the saved certificate is trusted: presented itself it needs no
  // names; a certificate it issued must name the address; any other fails
  // before a request is sent.
  void trustFollowsTheSavedCertificate() {
    // Both identities carry the same name and differ in key and certificate, so a check that went
    // by the name would accept the stranger.
    const ServerIdentity pinned = selfSigned(QStringLiteral("old-server"));
    const ServerIdentity stranger = selfSigned(QStringLiteral("old-server"));
    channel::FakeClock clock;
    {
      FakeChatServer server(pinned.certificate, pinned.key);
      server.enqueue(bytesReply("{}"));
      // The certificate names "old-server" and no address, yet the loopback connection succeeds
      // because the server presents the saved certificate itself. The null token also shows that a
      // connection works without one.
      DesktopLegacyRecovery recovery(lanConnection(baseOf(server), pinned.certificate, nullptr), clock);
      QCOMPARE(text(wait(recovery.request(QStringLiteral("/v1/status")))), QStringLiteral("{}"));
      QCOMPARE(server.requests().size(), std::size_t{1});
      QVERIFY(server.requests()[0].header("authorization").isEmpty());
    }
    {
      FakeChatServer server(stranger.certificate, stranger.key);
      server.enqueue(bytesReply("{}"));
      DesktopLegacyRecovery recovery(lanConnection(baseOf(server), pinned.certificate), clock);
      const StorageFailure refused = failureOf(recovery.request(QStringLiteral("/v1/status")));
      QCOMPARE(refused.code(), QStringLiteral("lan_unavailable"));
      QCOMPARE(refused.message(), DesktopLegacyRecovery::kUnreachable);
      // The connection fails during the handshake, so no request arrived, nor the token it would
      // have carried.
      QVERIFY(server.requests().empty());
    }
    {
      // The machine's own trusted authorities do not count either.
      const zelvan::testing::TestCertificates issued = zelvan::testing::makeTestCertificates();
      // This certificate is properly issued, but by an authority other than the saved one, and it
      // is refused just like the stranger's.
      FakeChatServer server(issued.server, issued.serverKey);
      DesktopLegacyRecovery recovery(lanConnection(baseOf(server), pinned.certificate), clock);
      QCOMPARE(failureOf(recovery.request(QStringLiteral("/v1/status"))).code(), QStringLiteral("lan_unavailable"));
      QVERIFY(server.requests().empty());
    }
  }

  void unreachableAndSilentServers() {
    const zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
    channel::FakeClock clock;
    quint16 closedPort = 0;
    {
      // Listening without a port number lets the system pick a free one. The socket closes at the
      // end of the block, leaving a port that nothing listens on.
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost);
      closedPort = probe.serverPort();
    }
    DesktopLegacyRecovery refused(lanConnection(QStringLiteral("https://127.0.0.1:%1").arg(closedPort),
                                                certificates.authority),
                                  clock);
    QCOMPARE(failureOf(refused.request(QStringLiteral("/v1/vault"))).code(), QStringLiteral("lan_unavailable"));

    FakeChatServer server(certificates.server, certificates.serverKey);
    ChatReply silent = bytesReply("{}");
    // The server takes the request but keeps back even the head of its answer, so the client is
    // connected and left waiting.
    silent.headHeld = true;
    server.enqueue(silent);
    DesktopLegacyRecovery recovery(lanConnection(baseOf(server), certificates.authority), clock);
    // Starts the task without waiting for it, because the test itself has to move the clock while
    // the request is open.
    const auto outcome = zelvan::testing::started(recoveryStep(recovery.request(QStringLiteral("/v1/vault"))));
    // The clock may move only after the request has arrived; otherwise the 599 seconds could pass
    // before the wait for an answer began.
    QVERIFY(runUntil([&server] { return server.requests().size() == 1; }));
    clock.advance(std::chrono::seconds(599));
    // Gives a timer that is already due the chance to fire. Without this turn the check below
    // would pass even if the limit were shorter than 599 seconds.
    QCoreApplication::processEvents();
    QVERIFY(!outcome->done);
    // Now 601 seconds have passed in all, so the limit lies between 599 and 601 seconds.
    clock.advance(std::chrono::seconds(2));
    QVERIFY(runUntil([&outcome] { return outcome->done; }));
    QCOMPARE(outcome->failure->code(), QStringLiteral("lan_timeout"));
    QCOMPARE(outcome->failure->message(), DesktopLegacyRecovery::kTimeout);
  }

  void theComparisonBranches_data() {
    // The device's answer to sync_inventory. The next column is its answer to inspect_head, and
    // the two together decide which branch the head takes.
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("inspected");
    QTest::addColumn<QStringList>("engine");
    QTest::addColumn<int>("downloads");
    QTest::addColumn<QString>("summary");
    const QString tail = QStringLiteral(" Server copies remain available. Nothing was uploaded.");
    const QString aside = QStringLiteral(
        " 1 different server versions are saved on this device. Open Review recovered versions to compare them; "
        "local edits were kept.");
    // Names one missing object, the digest of the body "object", which is the third reply the
    // server has queued.
    const QByteArray one = "{\"status\":\"needed\",\"missing\":[\"" + digestOf("object").toLatin1() + "\"]}";
    // A note deleted on the device is not brought back by itself. Its server version is downloaded
    // and set aside for review instead of applied.
    QTest::newRow("deleted on this device")
        << QByteArray("[{\"id\":\"n1\",\"deleted\":true,\"note_hash\":null,\"audio\":[]}]") << one
        << QStringList({"sync_inventory/", "legacy_recovery/inspect_head", "sync_stage/", "legacy_recovery/retain"})
        << 1 << "Recovered 0 recordings. Kept 0 existing local copies." + aside + tail;
    // The device has no such note and lacks none of its objects, so the head is applied without a
    // download and still counts as recovered.
    QTest::newRow("nothing missing") << QByteArray("[]") << QByteArray("{\"status\":\"needed\",\"missing\":[]}")
                                     << QStringList({"sync_inventory/", "legacy_recovery/inspect_head", "sync_apply/"})
                                     << 0 << "Recovered 1 recordings. Kept 0 existing local copies." + tail;
    // The inspection asks for an object here, but the matching local note hash and audio settle it
    // first: nothing is fetched and the copy counts as existing.
    QTest::newRow("same copy here")
        << QByteArray("[{\"id\":\"n1\",\"deleted\":false,\"note_hash\":\"h1\",\"audio\":[\"a1\"]}]") << one
        << QStringList({"sync_inventory/", "legacy_recovery/inspect_head"}) << 0
        << "Recovered 0 recordings. Kept 1 existing local copies." + tail;
    // A pending version counts among the different versions, so the user is reminded of it. A
    // version already reviewed, in the next row, counts as an existing copy.
    QTest::newRow("set aside before") << QByteArray("[]") << QByteArray("{\"status\":\"pending\",\"missing\":[]}")
                                      << QStringList({"sync_inventory/", "legacy_recovery/inspect_head"}) << 0
                                      << "Recovered 0 recordings. Kept 0 existing local copies." + aside + tail;
    QTest::newRow("reviewed before") << QByteArray("[]") << QByteArray("{\"status\":\"kept\",\"missing\":[]}")
                                     << QStringList({"sync_inventory/", "legacy_recovery/inspect_head"}) << 0
                                     << "Recovered 0 recordings. Kept 1 existing local copies." + tail;
  }
  void theComparisonBranches() {
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, inspected);
    QFETCH(QStringList, engine);
    QFETCH(int, downloads);
    QFETCH(QString, summary);
    ScriptedRun run;
    const Value head = scriptedHead("n1", "h1");
    run.server.enqueue(bytesReply("{}"));
    run.server.enqueue(jsonReply(headsOf({&head})));
    // Stays in the queue unused in the rows that expect no download.
    run.server.enqueue(bytesReply("object"));
    run.engine.answer("sync_inventory", "", json(local.toStdString()));
    run.engine.answer("legacy_recovery", "inspect_head", json(inspected.toStdString()));
    run.engine.answer("sync_stage", "", Value());
    run.engine.answer("sync_apply", "", Value());
    run.engine.answer("legacy_recovery", "retain", json(R"({"id":"r1","status":"pending","already_retained":false})"));
    QCOMPARE(wait(run.recover()), summary);
    QCOMPARE(run.engine.names(), engine);
    // The vault and the heads account for the 2; what remains are objects. There is one progress
    // step for each of them.
    QCOMPARE(int(run.server.requests().size()) - 2, downloads);
    QCOMPARE(int(run.progress.size()), downloads);
  }

  void aConflictingApplyIsSetAside() {
    ScriptedRun run;
    const Value head = scriptedHead("n1", "h1");
    run.server.enqueue(bytesReply("{}"));
    run.server.enqueue(jsonReply(headsOf({&head})));
    run.engine.answer("sync_inventory", "", json("[]"));
    run.engine.answer("legacy_recovery", "inspect_head", json(R"({"status":"needed","missing":[]})"));
    // The inventory was empty, so the head looked new, yet the notebook refuses it as if the note
    // had appeared meanwhile. A conflict is not a failure of the recovery: the version goes to
    // retain and the summary counts it as different.
    run.engine.refuse("sync_apply", "", StorageFailure("conflict", "Changed here."));
    run.engine.answer("legacy_recovery", "retain", json(R"({"id":"r1","status":"pending","already_retained":false})"));
    QVERIFY(wait(run.recover()).contains(QStringLiteral(" 1 different server versions are saved on this device.")));
    QCOMPARE(run.engine.names().last(), QStringLiteral("legacy_recovery/retain"));
  }

  // One request at a time, over one connection kept for the next.
  void oneConnectionServesTheRecovery() {
    ScriptedRun run;
    const Value first = scriptedHead("n1", "h1");
    const Value second = scriptedHead("n2", "h2");
    // Makes the server leave the connection open after an answer. Without this the client would
    // have to connect again for the next request, and the count of 1 below could not hold.
    const auto kept = [](ChatReply reply) {
      reply.end = ChatReply::End::keepOpen;
      return reply;
    };
    run.server.route("/v1/vault", kept(bytesReply("{}")));
    run.server.route("/v1/sync/heads", kept(jsonReply(headsOf({&first, &second}))));
    Value missing = Value::array();
    for (const char* object : {"one", "two", "three"}) {
      run.server.route(objectPath(object), kept(bytesReply(object)));
      missing.push(digestOf(object).toStdString());
    }
    Value inspected = json(R"({"status":"needed"})");
    // Both heads get this same answer, so each recording asks for all three objects, although the
    // first has already fetched them.
    inspected.set("missing", missing);
    run.engine.answer("sync_inventory", "", json("[]"));
    run.engine.answer("legacy_recovery", "inspect_head", inspected);
    run.engine.answer("sync_stage", "", Value());
    run.engine.answer("sync_apply", "", Value());
    QVERIFY(wait(run.recover()).startsWith(QStringLiteral("Recovered 2 recordings.")));
    // The vault, the heads and three objects for each of two recordings: 2 + 2 * 3 = 8.
    QCOMPARE(run.server.requests().size(), std::size_t{8});
    QCOMPARE(run.server.connections(), 1);
    QCOMPARE(run.progress.last(), QStringLiteral("Recovering recording 2/2: part 3/3"));
  }

  void anEmptyServerAsksNothingMore() {
    ScriptedRun run;
    // The vault has a probe here, so the engine does get its sync_verify. The empty list of heads
    // then ends the recovery before sync_inventory.
    run.server.enqueue(bytesReply("{\"probe\":\"cHJvYmU=\"}"));
    run.server.enqueue(bytesReply("[]"));
    run.engine.answer("sync_verify", "", Value());
    QCOMPARE(wait(run.recover()), DesktopLegacyRecovery::kNoRecordings);
    QCOMPARE(run.engine.names(), QStringList({"sync_verify/"}));
  }

  // A copy whose digest differs from its id stops everything before it is
  // staged; the recording applied before it stays.
  void aCorruptCopyStopsTheRecovery() {
    ScriptedRun run;
    const Value first = scriptedHead("n1", "h1");
    const Value second = scriptedHead("n2", "h2");
    run.server.enqueue(bytesReply("{}"));
    run.server.enqueue(jsonReply(headsOf({&first, &second})));
    // Queued replies go out in order: the first recording's object receives "good", the second's
    // receives "tampered".
    run.server.enqueue(bytesReply("good"));
    run.server.enqueue(bytesReply("tampered"));
    // inspect_head gets no scripted answer, so the engine holds the call until the test releases
    // it. That way each head can be given a different missing object.
    run.engine.answer("sync_inventory", "", json("[]"));
    run.engine.answer("sync_stage", "", Value());
    run.engine.answer("sync_apply", "", Value());
    const auto outcome = zelvan::testing::started(recoveryStep(run.recover()));
    QVERIFY(runUntil([&run] { return run.engine.held().size() == 1; }));
    run.engine.release("legacy_recovery", "inspect_head",
                       json(R"({"status":"needed","missing":[")" + digestOf("good").toStdString() + R"("]})"));
    // Five names are inventory, inspect, stage, apply and the second inspect. Waiting for both
    // conditions makes sure that the held call is the second head's.
    QVERIFY(runUntil([&run] { return run.engine.held().size() == 1 && run.engine.names().size() == 5; }));
    // The second head names a digest that the served bytes do not have.
    run.engine.release("legacy_recovery", "inspect_head",
                       json(R"({"status":"needed","missing":[")" + digestOf("expected").toStdString() + R"("]})"));
    QVERIFY(runUntil([&outcome] { return outcome->done; }));
    QCOMPARE(outcome->failure->code(), QStringLiteral("corrupt_transfer"));
    QCOMPARE(outcome->failure->message(), DesktopLegacyRecovery::kCorrupt);
    // The list ends with the second inspect_head. No sync_stage follows it, so the wrong bytes
    // never reached the notebook, while the first recording's stage and apply stand before it.
    QCOMPARE(run.engine.names(), QStringList({"sync_inventory/", "legacy_recovery/inspect_head", "sync_stage/",
                                              "sync_apply/", "legacy_recovery/inspect_head"}));
  }

  // Closing mid-download ends with "cancelled"; what was staged and
  // applied before stays in the notebook.
  void closingDuringADownloadKeepsWhatCameBefore() {
    const std::string key = randomKey();
    const ServerCopy copy = makeServerCopy(key);
    EngineCopy device(key);
    const zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
    FakeChatServer server(certificates.server, certificates.serverKey);
    server.route("/v1/vault", jsonReply(vaultOf(copy.probe)));
    // The new note comes first, so it is complete before the recovery reaches the objects that are
    // held back.
    server.route("/v1/sync/heads", jsonReply(headsOf({&copy.newHead, &copy.earlierHead})));
    for (const QByteArray* object : {&copy.newRecord, &copy.newAudio}) server.route(objectPath(*object), bytesReply(*object));
    for (const QByteArray* object : {&copy.earlierRecord, &copy.audio}) {
      ChatReply held = bytesReply(*object);
      // The head of the answer goes out and the body stays back, which leaves the download open in
      // the middle. Sealed objects are not empty, so the first piece exists.
      held.pieces[0].held = true;
      server.route(objectPath(*object), held);
    }
    channel::FakeClock clock;
    DesktopLegacyRecovery recovery(lanConnection(baseOf(server), certificates.authority), clock);
    const auto outcome = zelvan::testing::started(recoveryStep(recovery.recover(*device.backend, {})));
    // Vault, heads, the two objects of the new note and the first held one make 5. Requests go out
    // one at a time, so a sixth cannot start while the fifth is open.
    QVERIFY(runUntil([&server] { return server.requests().size() == 5; }));
    recovery.close();
    QVERIFY(runUntil([&outcome] { return outcome->done; }));
    QCOMPARE(outcome->failure->code(), QStringLiteral("cancelled"));
    QCOMPARE(outcome->failure->message(), QStringLiteral("Transfer stopped. Saved content is retained."));
    QCOMPARE(text(*device.head(copy.newId).find("note_hash")), text(*copy.newHead.find("note_hash")));
    // Both are checked because either of the two may have been the one in flight; neither may have
    // left a staged file.
    for (const QByteArray* object : {&copy.earlierRecord, &copy.audio}) QVERIFY(!device.staged(digestOf(*object)));
  }
};

// The test class with its Q_OBJECT macro is declared in this .cpp and not in a header, so the moc
// output has to be included below or its meta-object would be missing at link time.
ZELVAN_QT_TEST_MAIN(LegacyRecoveryTest)
#include "legacy_recovery_test.moc"
