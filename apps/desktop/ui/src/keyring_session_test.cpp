// Vault access over the desktop keyring of a private session: the entries
// land in the Secret Service, a second start finds the same key, and a
// locked keyring is a failure that writes nothing.
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "automation_destinations.h"
#include "provider_config.h"
#include "qt_test.h"
#include "task_wait.h"
#include "vault_access.h"

using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::SecureWebhookKeys;
using zelvan::ui::WebhookDestination;
using zelvan::ui::ProviderConfig;
using zelvan::ui::SecureProviderKeys;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::SecureStorageError;
using zelvan::ui::VaultAccess;

namespace {

// What `secret-tool lookup` prints for an entry of the service "zelvan".
QString lookup(const QString& entry) {
  // Reads through a separate program, so the checks see what the Secret Service holds and not what
  // the library under test reports. An entry that does not exist prints nothing and so comes back
  // as an empty string.
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"), {"lookup", "server", "zelvan", "user", entry});
  // A timeout gets a text of its own: an empty result would be mistaken for a missing entry in the
  // comparison that expects a deletion.
  if (!tool.waitForFinished(10000)) return QStringLiteral("<secret-tool did not finish>");
  return QString::fromUtf8(tool.readAllStandardOutput());
}

// Each call builds an equal configuration, so the locked-keyring test asks for the same entry that
// the provider key test stored.
ProviderConfig providerConfiguration() {
  core::json::Value map = core::json::Value::object();
  map.set("base_url", "https://provider.example/v1");
  map.set("model", "m");
  return ProviderConfig::fromJson(map);
}

}  // namespace

// Qt Test runs the slots in the order of their declaration, and all of them share one session
// keyring. The webhook test relies on the vault key the first slot stored, and the last slot on
// the account key the second one left behind.
class KeyringSessionTest : public QObject {
  Q_OBJECT

 private:
  // The second library path names a file that does not exist, so nothing in these tests may depend
  // on loading it.
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  // One directory for both starts in the first test, so that the second one meets the notebook the
  // first created.
  QTemporaryDir support_;

 private slots:
  void aSecondStartOpensTheSameNotebook() {
    VaultAccess first(SecureKeyStorage::keyring(), engine_, support_.path());
    wait(first.initialize());
    auto backend = wait(first.unlock());
    QVERIFY(QFileInfo::exists(first.root() + "/notebook.sqlite3"));
    wait(backend->close());

    const QString key = lookup(VaultAccess::kKeyEntry);
    // An exact length also catches a cut value or a stray line end in the stored entry.
    QCOMPARE(key.size(), 44);
    QCOMPARE(lookup(VaultAccess::kIndexEntry), QStringLiteral("{\"active\":\"legacy\",\"accounts\":{}}"));

    VaultAccess second(SecureKeyStorage::keyring(), engine_, support_.path());
    wait(second.initialize());
    // The second access has to take its key from the keyring: a newly made one would differ from
    // the entry read above.
    QCOMPARE(QString::fromStdString(wait(second.key())), key);
    auto reopened = wait(second.unlockExisting());
    QVERIFY(reopened);
    wait(reopened->close());
  }

  void providerKeysAreEntriesPerWorkspace() {
    const ProviderConfig config = providerConfiguration();
    SecureProviderKeys legacy(QString(), SecureKeyStorage::keyring());
    SecureProviderKeys account(QStringLiteral("workspace.acc-1."), SecureKeyStorage::keyring());
    // With the keyring open, a missing entry reads as no value and does not throw; the last test
    // checks the opposite for a locked one.
    QCOMPARE(wait(legacy.read(config)), std::optional<QString>());
    wait(legacy.write(config, QStringLiteral("sk-legacy")));
    wait(account.write(config, QStringLiteral("sk-account")));
    QCOMPARE(lookup(config.credentialKey()), QStringLiteral("sk-legacy"));
    QCOMPARE(lookup("workspace.acc-1." + config.credentialKey()), QStringLiteral("sk-account"));
    QCOMPARE(wait(account.read(config)), std::optional<QString>("sk-account"));
    // Writing no value deletes the entry, which both the reader and the outside lookup confirm
    // below. The account's entry for the same configuration has to survive it.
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
    // The id "ab" begins with "a". A deletion that matched on the bare prefix "quadrel.webhook.a"
    // would take this entry too; the check after deleteRule shows that it stays.
    wait(keys.write(QStringLiteral("ab"), 1, hook));
    QCOMPARE(lookup(QStringLiteral("quadrel.webhook.a.7")),
             QStringLiteral("{\"kind\":\"webhook\",\"url\":\"https:/") + QStringLiteral("/hooks.example/in\",\"bearer\":\"s3cret\"}"));
    wait(keys.deleteRule(QStringLiteral("a")));
    QCOMPARE(wait(keys.read(QStringLiteral("a"), 1)), nullptr);
    QCOMPARE(wait(keys.read(QStringLiteral("a"), 7)), nullptr);
    QVERIFY(wait(keys.read(QStringLiteral("ab"), 1)));
    // The vault key lives in the same keyring and must outlast the deletion of a rule.
    QVERIFY(!lookup(VaultAccess::kKeyEntry).isEmpty());
  }

  // Last: the keyring stays locked, as no one is there to type its password.
  void aLockedKeyringIsAFailure() {
    QDBusInterface service(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
    QDBusReply<QDBusObjectPath> collection = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    QVERIFY(collection.isValid());
    // Locks the collection behind the "default" alias, resolved above. A reply instead of an error
    // shows that the service took the call.
    const QDBusMessage locked = service.call(QStringLiteral("Lock"),
                                             QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
    QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

    // A new directory without a notebook, so that whatever initialize() might write before it
    // fails would show up in the check below.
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
