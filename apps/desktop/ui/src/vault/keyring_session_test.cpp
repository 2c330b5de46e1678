// Vault access over the desktop keyring of a private session: the entries
// land in the Secret Service, a second start finds the same key, a keyring
// that does not answer holds nothing up and fails at the limit, a saved
// provider key reaches the provider's request, and a locked keyring is a
// failure that writes nothing.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include "automations/automation_destinations.h"
#include "channel/src/clock.h"
#include "engine/waits.h"
#include "fake_chat_server.h"
#include "fake_notebook_api.h"
#include "generation/provider_config.h"
#include "generation/provider_models.h"
#include "qt_test.h"
#include "task_wait.h"
#include "vault/vault_access.h"

using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::SecureWebhookKeys;
using zelvan::ui::WebhookDestination;
using zelvan::ui::ProviderConfig;
using zelvan::ui::ProviderModels;
using zelvan::ui::SecureProviderKeys;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::SecureStorageError;
using zelvan::ui::VaultAccess;

namespace {

// What `secret-tool lookup` prints for an entry of the service "zelvan".
QString lookup(const QString& entry) {
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"), {"lookup", "server", "zelvan", "user", entry});
  if (!tool.waitForFinished(10000)) return QStringLiteral("<secret-tool did not finish>");
  return QString::fromUtf8(tool.readAllStandardOutput());
}

ProviderConfig providerConfiguration(const std::string& url = "https://provider.example/v1",
                                     const std::string& authentication = "bearer") {
  core::json::Value map = core::json::Value::object();
  map.set("base_url", url);
  map.set("model", "m");
  map.set("authentication", authentication);
  return ProviderConfig::fromJson(map);
}

// The session's keyring daemon stopped for the guard's life, as a keyring
// that does not answer.
class PausedKeyring {
 public:
  PausedKeyring() {
    const auto pid = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    if (pid.isValid() && pid.value() > 0 && ::kill(static_cast<pid_t>(pid.value()), SIGSTOP) == 0) {
      pid_ = static_cast<pid_t>(pid.value());
    }
  }
  ~PausedKeyring() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  PausedKeyring(const PausedKeyring&) = delete;
  PausedKeyring& operator=(const PausedKeyring&) = delete;
  bool paused() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

template <class T>
QCoro::Task<> ignoringAnswer(QCoro::Task<T> task) {
  co_await std::move(task);
}

QCoro::Task<> keyringOperation(SecureKeyStorage& keyring, const QString& which) {
  const QString entry = QStringLiteral("zelvan.test.unanswered");
  if (which == "read") return ignoringAnswer(keyring.read(entry));
  if (which == "write") return keyring.write(entry, "value");
  if (which == "remove") return keyring.remove(entry);
  return ignoringAnswer(keyring.names());
}

}  // namespace

class KeyringSessionTest : public QObject {
  Q_OBJECT

 private:
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  QTemporaryDir support_;

 private slots:
  void aSecondStartOpensTheSameNotebook() {
    VaultAccess first(SecureKeyStorage::keyring(), engine_, support_.path());
    wait(first.initialize());
    auto backend = wait(first.unlock());
    QVERIFY(QFileInfo::exists(first.root() + "/notebook.sqlite3"));
    wait(backend->close());

    const QString key = lookup(VaultAccess::kKeyEntry);
    QCOMPARE(key.size(), 44);
    QCOMPARE(lookup(VaultAccess::kIndexEntry), QStringLiteral("{\"active\":\"legacy\",\"accounts\":{}}"));

    VaultAccess second(SecureKeyStorage::keyring(), engine_, support_.path());
    wait(second.initialize());
    QCOMPARE(QString::fromStdString(wait(second.key())), key);
    auto reopened = wait(second.unlockExisting());
    QVERIFY(reopened);
    wait(reopened->close());
  }

  void providerKeysAreEntriesPerWorkspace() {
    const ProviderConfig config = providerConfiguration();
    SecureProviderKeys legacy(QString(), SecureKeyStorage::keyring());
    SecureProviderKeys account(QStringLiteral("workspace.acc-1."), SecureKeyStorage::keyring());
    QCOMPARE(wait(legacy.read(config)), std::optional<QString>());
    wait(legacy.write(config, QStringLiteral("sk-legacy")));
    wait(account.write(config, QStringLiteral("sk-account")));
    QCOMPARE(lookup(config.credentialKey()), QStringLiteral("sk-legacy"));
    QCOMPARE(lookup("workspace.acc-1." + config.credentialKey()), QStringLiteral("sk-account"));
    QCOMPARE(wait(account.read(config)), std::optional<QString>("sk-account"));
    wait(legacy.write(config, std::nullopt));
    QCOMPARE(wait(legacy.read(config)), std::optional<QString>());
    QCOMPARE(lookup(config.credentialKey()), QString());
    QCOMPARE(wait(account.read(config)), std::optional<QString>("sk-account"));
  }

  // The keychain library cannot list its entries: a rule's revisions are
  // found in the Secret Service and only they are deleted.
  void webhookDestinationsAreEntriesPerRuleRevision() {
    const SecureWebhookKeys keys(SecureKeyStorage::keyring());
    core::json::Value map = core::json::Value::object();
    map.set("url", "https://hooks.example/in");
    map.set("bearer", "s3cret");
    const auto hook = WebhookDestination::fromJson(map);
    wait(keys.write(QStringLiteral("a"), 1, hook));
    wait(keys.write(QStringLiteral("a"), 7, hook));
    wait(keys.write(QStringLiteral("ab"), 1, hook));
    QCOMPARE(lookup(QStringLiteral("quadrel.webhook.a.7")),
             QStringLiteral("{\"kind\":\"webhook\",\"url\":\"https:/") + QStringLiteral("/hooks.example/in\",\"bearer\":\"s3cret\"}"));
    wait(keys.deleteRule(QStringLiteral("a")));
    QCOMPARE(wait(keys.read(QStringLiteral("a"), 1)), nullptr);
    QCOMPARE(wait(keys.read(QStringLiteral("a"), 7)), nullptr);
    QVERIFY(wait(keys.read(QStringLiteral("ab"), 1)));
    QVERIFY(!lookup(VaultAccess::kKeyEntry).isEmpty());
  }

  // While the keyring does not answer, the operation waits on the event
  // loop, which goes on turning; at the limit it fails as the storage's
  // failure. The keyring's late answers then reach nobody, and the next
  // operation is answered as usual.
  void aKeyringThatDoesNotAnswerFailsAtTheLimit_data() {
    QTest::addColumn<QString>("operation");
    for (const char* operation : {"read", "write", "remove", "names"}) QTest::newRow(operation) << operation;
  }
  void aKeyringThatDoesNotAnswerFailsAtTheLimit() {
    QFETCH(QString, operation);
    channel::FakeClock clock;
    const std::unique_ptr<SecureKeyStorage> keyring = SecureKeyStorage::desktopKeyring(clock);
    {
      const PausedKeyring paused;
      QVERIFY(paused.paused());
      QCoro::Task<> waiting = keyringOperation(*keyring, operation);
      QVERIFY(!waiting.isReady());
      bool turned = false;
      zelvan::ui::nextTurn([&turned] { turned = true; });
      QCoreApplication::processEvents();
      QVERIFY(turned);
      QVERIFY(!waiting.isReady());
      clock.advance(SecureKeyStorage::kKeyringAnswerLimit);
      QVERIFY(waiting.isReady());
      QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(std::move(waiting)));
    }
    const QString entry = QStringLiteral("zelvan.test.answered");
    wait(keyring->write(entry, "after"));
    QCOMPARE(wait(keyring->read(entry)), std::optional<std::string>("after"));
    wait(keyring->remove(entry));
    QCOMPARE(lookup(entry), QString());
  }

  // A key saved for a provider is the keyring's entry of its endpoint, and
  // the provider's next request carries it in the configured header.
  void aSavedProviderKeyIsSentWithTheRequest_data() {
    QTest::addColumn<QString>("authentication");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("bearer") << "bearer" << QByteArray("authorization") << QByteArray("Bearer sk-saved");
    QTest::newRow("api-key") << "api-key" << QByteArray("api-key") << QByteArray("sk-saved");
  }
  void aSavedProviderKeyIsSentWithTheRequest() {
    QFETCH(QString, authentication);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    zelvan::testing::FakeChatServer server;
    server.enqueue(zelvan::testing::ChatReply::events({zelvan::testing::chatChunk("OK", "stop")}));
    const ProviderConfig config = providerConfiguration(server.url().toStdString(), authentication.toStdString());
    SecureProviderKeys keys(QStringLiteral("workspace.acc-2."), SecureKeyStorage::keyring());
    wait(keys.write(config, QStringLiteral("sk-saved")));
    QCOMPARE(lookup("workspace.acc-2." + config.credentialKey()), QStringLiteral("sk-saved"));

    channel::FakeClock clock;
    zelvan::testing::FakeNotebookApi engine;
    ProviderModels models(engine, core::json::Value::object(), [] { return true; }, keys, [](const QString&) {}, clock);
    wait(models.testConnection(config, std::nullopt, true));
    QCOMPARE(server.requests().size(), std::size_t(1));
    QCOMPARE(server.requests().front().header(header), value);
    wait(keys.write(config, std::nullopt));
  }

  // Last: the keyring stays locked, as no one is there to type its password.
  void aLockedKeyringIsAFailure() {
    QDBusInterface service(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
    QDBusReply<QDBusObjectPath> collection = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    QVERIFY(collection.isValid());
    const QDBusMessage locked = service.call(QStringLiteral("Lock"),
                                             QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
    QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

    QTemporaryDir fresh;
    VaultAccess access(SecureKeyStorage::keyring(), engine_, fresh.path());
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(access.initialize()));
    QVERIFY(!QFileInfo::exists(fresh.path() + "/zelvan"));
    // A stored provider key is not read as none.
    SecureProviderKeys keys(QStringLiteral("workspace.acc-1."), SecureKeyStorage::keyring());
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(keys.read(providerConfiguration())));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(KeyringSessionTest)
#include "keyring_session_test.moc"
