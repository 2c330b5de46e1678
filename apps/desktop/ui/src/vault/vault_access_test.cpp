// Vault access over an in-memory keyring, with the scripted engine where a
// notebook is opened and the real engine where its files matter.
#include "vault/vault_access.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>

#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "vault/keychain_job.h"

using core::json::Value;
using zelvan::testing::FakeNotebook;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookApi;
using zelvan::ui::NotebookBackend;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::SecureStorageError;
using zelvan::ui::StorageFailure;
using zelvan::ui::VaultAccess;

namespace {

// JSON written with single quotes, which stand for double ones.
QString J(const char* quoted) { return QString(quoted).replace('\'', '"'); }
using desktop_testing::text;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// The trailing slash is part of a valid service address: the "no path" row of accountKeyRules
// drops it and is refused.
const std::string kUrl = "https://accounts.example.org/";
// Lower case with hyphens is the accepted form. The id has to contain letters, because the
// "uppercase id" row relies on toUpper() changing it.
const std::string kAccount = "0f3b6c2a-1d4e-4f5a-8b9c-0123456789ab";

using MemoryKeyring = zelvan::testing::MemoryKeyStorage;

// An engine path that records the commands sent and answers `reply`.
class RecordingApi final : public NotebookApi {
 public:
  // Commands as JSON text in the order they came, including those that were answered with a
  // failure.
  std::vector<QString> sent;
  std::optional<StorageFailure> failure;
  Value reply;

  // The command is recorded before the failure is thrown, so a test can see what was sent even
  // when the call fails. The exception stays in the task and reaches whoever awaits it.
  QCoro::Task<Value> call(Value command) override {
    sent.push_back(text(command));
    if (failure) throw *failure;
    co_return reply;
  }
};

// Both arguments are copied into locals because each names an expression that is to run once:
// `failureOf(...)` performs the operation under test, and comparing code and message directly
// would perform it twice. It is a macro so that the return hidden in a failing QCOMPARE leaves the
// test function itself.
#define QCOMPARE_SAME_FAILURE(failure, expected)               \
  do {                                                         \
    const StorageFailure seen = (failure);                     \
    const StorageFailure wanted = (expected);                  \
    QCOMPARE(seen.code(), wanted.code());                      \
    QCOMPARE(seen.message(), wanted.message());                \
  } while (false)

// Creates an empty file along with any missing parent directories; an existing file is truncated.
// A failing QVERIFY returns from this helper only, so the calling test is marked as failed but
// runs on.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
}

// A name in the form of an account key or workspace: 64 lower-case hexadecimal digits, provided
// `c` is one of 0-9 or a-f. Different letters give different accounts.
QString hex64(char c) { return QString(64, QChar(c)); }

// The argument that activateAccount and forAccount take. `existing_identity` matters to the tests
// of forAccount, where it decides whether an unbound current workspace is kept.
Value selection(std::string service, std::string account, bool existing = false) {
  Value value = Value::object();
  value.set("service", std::move(service));
  value.set("account_id", std::move(account));
  value.set("existing_identity", existing);
  return value;
}

// A job that reports as the keychain library's do: it emits `finished`
// from its own callback and reads itself afterwards, to decide whether it
// deletes itself.
class ScriptedJob final : public QObject {
  Q_OBJECT

 public:
  void setAutoDelete(bool on) { autoDelete_ = on; }
  void start() { ++starts; }
  // The library's callback with the job's outcome.
  void answer(int outcome) {
    // Stored before the signal, since a listener reads outcome() from inside it.
    outcome_ = outcome;
    emit finished(this);
    // This reads a member after the listeners have run, so a listener that deleted the job on the
    // spot would leave it reading freed memory. deleteLater() puts the deletion off until
    // settleDeletions() delivers it.
    if (autoDelete_) deleteLater();
  }
  int outcome() const { return outcome_; }
  int starts = 0;

 signals:
  void finished(ScriptedJob* job);

 private:
  bool autoDelete_ = false;
  int outcome_ = 0;
};

// Awaits the answer and notes in the caller's variables how it ended. Both references must outlive
// the coroutine, which may still be suspended when this returns, so the test keeps them as locals
// beside the task. If neither an answer nor a failure comes, both stay untouched.
QCoro::Task<> hear(zelvan::ui::OneShot<int> answer, std::optional<int>& heard, bool& failed) {
  try {
    heard = co_await answer;
  } catch (const SecureStorageError&) {
    failed = true;
  }
}

// The order counts: the first call runs queued callbacks, which may themselves ask for a deletion,
// and the second delivers the deferred deletions, which processEvents() does not do reliably
// outside a running event loop.
void settleDeletions() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// Each test gets an empty keyring and a fresh support directory from init(), seeds them if needed,
// and then builds its VaultAccess through vault() or started(). Results are read back from the
// keyring entries, the directory and the fake's record of calls.
class VaultAccessTest : public QObject {
  Q_OBJECT

 private:
  FakeNotebook fake_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  // Both library paths name the fake, so whichever one is loaded, no real engine runs.
  NativeBindings scripted_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)}};
  // Only the notebook library is real here; tests with these bindings must not depend on the
  // second one loading.
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  // Held by pointer so that init() can swap in a new directory; the old one removes its contents
  // as it is destroyed.
  std::unique_ptr<QTemporaryDir> support_;
  MemoryKeyring keyring_;

  QString base() const { return support_->path() + "/zelvan"; }
  // Not initialized yet, for tests that look at initialize() itself or expect it to fail.
  std::unique_ptr<VaultAccess> vault(NativeBindings& bindings) {
    return std::make_unique<VaultAccess>(keyring_, bindings, support_->path());
  }
  // The index and any files a test wants found at the start must be in place before this call, as
  // initialize() runs here.
  std::unique_ptr<VaultAccess> started(NativeBindings& bindings) {
    auto made = vault(bindings);
    wait(made->initialize());
    return made;
  }
  // at() throws when there is no index entry, so a missing index ends the test instead of passing
  // for an empty text.
  QString index() { return QString::fromStdString(keyring_.entries.at(VaultAccess::kIndexEntry)); }
  // Puts the text straight into the map behind the keyring, which also allows indexes that
  // VaultAccess would not write.
  void setIndex(const QString& text) { keyring_.entries[VaultAccess::kIndexEntry] = text.toStdString(); }
  QStringList engineCalls() {
    QStringList calls;
    // Kept in a named variable because the loop walks an array inside it; a temporary would be
    // gone before the first step.
    const Value recorded = fake_.recorded("calls");
    for (const Value& call : recorded.as_array()) {
      calls << QString::fromStdString(call.find("fn")->as_string());
    }
    return calls;
  }

 private slots:
  // Qt Test runs this before each test function and again before each data row. Replacing the
  // whole keyring also clears `broken`, which would otherwise make later tests fail, and the empty
  // configuration takes the place of answers scripted by an earlier test.
  void init() {
    support_ = std::make_unique<QTemporaryDir>();
    keyring_ = MemoryKeyring();
    fake_.configure(Value::object());
  }

  // A keychain job lives until it has finished and then goes by itself;
  // its caller hears on a later turn, not inside the library's callback,
  // and a caller that has stopped waiting (its limit passed) hears nothing.
  void aKeychainJobOutlivesItsCaller_data() {
    QTest::addColumn<bool>("callerGaveUp");
    QTest::newRow("caller waiting") << false;
    QTest::newRow("caller gave up") << true;
  }
  void aKeychainJobOutlivesItsCaller() {
    QFETCH(bool, callerGaveUp);
    QPointer<ScriptedJob> job = new ScriptedJob;
    // The function given here picks the result out of the finished job, so the answer carries the
    // plain number and the caller never needs the job.
    zelvan::ui::OneShot<int> answer = zelvan::ui::startKeychainJob(job.data(), [](const ScriptedJob& finished) {
      return finished.outcome();
    });
    QCOMPARE(job->starts, 1);
    std::optional<int> heard;
    bool failed = false;
    // The wait has to begin before the job answers. The task starts running at once and is
    // suspended in `hear` by the time this line is done.
    auto hearing = hear(answer, heard, failed);
    if (callerGaveUp) answer.fail(SecureStorageError("The keyring did not answer."));
    // Checked with no event loop turn in between: a failure set by the caller reaches the waiter
    // immediately, unlike the job's own answer.
    QCOMPARE(failed, callerGaveUp);
    job->answer(7);
    // The signal has been emitted, but nothing may be heard before the event loop turns.
    QVERIFY(!heard);
    settleDeletions();
    QVERIFY(!job);
    // With the caller waiting, the 7 arrives. After giving up, the answer was already settled by
    // the failure, so the late 7 is dropped and `heard` stays empty.
    QCOMPARE(heard, callerGaveUp ? std::nullopt : std::optional<int>(7));
  }

  // The index and the vault directory come with initialize(), while the key is made when key()
  // first asks for it. The second key() must return the stored one, since a notebook written with
  // the first key could not be read with another.
  void firstStartWritesTheIndexAndMakesAKey() {
    auto access = started(scripted_);
    QCOMPARE(index(), (J("{'active':'legacy','accounts':{}}")));
    QVERIFY(QFileInfo(base() + "/vault").isDir());
    QCOMPARE(access->root(), base() + "/vault");
    QCOMPARE(access->modelRoot(), base() + "/vault");
    QCOMPARE(access->credentialScope(), QString());

    const std::string key = wait(access->key());
    // 32 bytes make 11 groups of four base64 characters, the last padded with one "=": 44 in all.
    QCOMPARE(key.size(), std::size_t{44});
    zelvan::ui::validateKey(key);
    QCOMPARE(keyring_.entries.at(VaultAccess::kKeyEntry), key);
    QCOMPARE(wait(access->key()), key);
  }

  // One trust file names the account the legacy workspace belonged to, and the first index binds
  // them. Two files leave the owner ambiguous, so none is bound. An upper-case name is not an
  // account key and counts for nothing.
  void trustFilesOfAFormerAccount_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("expected");
    const QString a = hex64('a');
    const QString b = hex64('b');
    QTest::newRow("one") << QStringList{"account-trust-" + a + ".enc"}
                         << (J("{'active':'legacy','accounts':{'") + a + J("':'legacy'}}"));
    QTest::newRow("two") << QStringList{"account-trust-" + a + ".enc", "account-trust-" + b + ".enc"}
                         << (J("{'active':'legacy','accounts':{}}"));
    QTest::newRow("uppercase") << QStringList{"account-trust-" + a.toUpper() + ".enc"}
                               << (J("{'active':'legacy','accounts':{}}"));
  }
  void trustFilesOfAFormerAccount() {
    QFETCH(QStringList, files);
    QFETCH(QString, expected);
    for (const QString& name : files) touch(base() + "/vault/" + name);
    started(scripted_);
    QCOMPARE(index(), expected);
  }

  // With `true`, initialize() leaves both the keyring and the disk alone, yet root() still tells
  // where the vault would be.
  void existingOnlyWritesNothing() {
    auto access = vault(scripted_);
    wait(access->initialize(true));
    QVERIFY(keyring_.entries.empty());
    QVERIFY(!QFileInfo::exists(base()));
    QCOMPARE(access->root(), base() + "/vault");
  }

  // Here `w` is the workspace and the d's are the account bound to it. An active workspace other
  // than legacy moves the root under accounts/, prefixes its credentials and keeps its key in an
  // entry of its own, so that two workspaces never share one.
  void anActiveAccountWorkspaceOpens() {
    const QString w = hex64('c');
    setIndex(J("{'active':'") + w + J("','accounts':{'") + hex64('d') + J("':'") + w + J("'}}"));
    auto access = started(scripted_);
    QCOMPARE(access->root(), base() + "/accounts/" + w + "/vault");
    QVERIFY(QFileInfo(access->root()).isDir());
    QCOMPARE(access->credentialScope(), "workspace." + w + ".");
    wait(access->key());
    QVERIFY(keyring_.entries.count(VaultAccess::kKeyEntry + "." + w) == 1);
  }

  // The rows break the index at different depths: text that does not parse, a wrong shape, and
  // values that are well formed but not allowed. The first row is valid JSON in the right shape;
  // it fails because two accounts claim one workspace.
  void unreadableIndexes_data() {
    QTest::addColumn<QString>("stored");
    const QString a = hex64('a');
    const QString b = hex64('b');
    QTest::newRow("two accounts, one workspace")
        << J("{'active':'legacy','accounts':{'") + a + J("':'legacy','") + b + J("':'legacy'}}");
    QTest::newRow("not json") << "{active";
    QTest::newRow("not an object") << "[]";
    QTest::newRow("no active") << J("{'accounts':{}}");
    QTest::newRow("active not a workspace") << J("{'active':'other','accounts':{}}");
    QTest::newRow("accounts not an object") << J("{'active':'legacy','accounts':[]}");
    QTest::newRow("account key not hexadecimal") << J("{'active':'legacy','accounts':{'x':'legacy'}}");
    QTest::newRow("workspace not a text") << J("{'active':'legacy','accounts':{'") + a + J("':1}}");
  }
  // The failure must leave the stored text as it was, since overwriting it with a fresh index
  // would lose the bindings it may still hold, and must come before the vault directory is made.
  void unreadableIndexes() {
    QFETCH(QString, stored);
    setIndex(stored);
    QCOMPARE_SAME_FAILURE(failureOf(vault(scripted_)->initialize()), StorageFailure::workspacesUnreadable());
    QCOMPARE(index(), stored);
    QVERIFY(!QFileInfo::exists(base() + "/vault"));
  }

  // An empty file is enough to count as an existing notebook. A newly made key could not open it
  // and would hide that the right one is missing, so both ways to the key refuse.
  void anExistingNotebookNeverGetsANewKey() {
    auto access = started(scripted_);
    touch(access->root() + "/notebook.sqlite3");
    // Counted after the start, which itself writes the index.
    const int writes = keyring_.writes;
    QCOMPARE_SAME_FAILURE(failureOf(access->key()), StorageFailure::recoveryKeyMissing());
    QCOMPARE_SAME_FAILURE(failureOf(access->unlock()), StorageFailure::recoveryKeyMissing());
    QCOMPARE(keyring_.writes, writes);
    QVERIFY(keyring_.entries.count(VaultAccess::kKeyEntry) == 0);
    QVERIFY(engineCalls().isEmpty());
  }

  void aDamagedStoredKeyIsRefused() {
    auto access = started(scripted_);
    // Eight base64 characters hold at most six bytes, far from the 32 a key needs.
    keyring_.entries[VaultAccess::kKeyEntry] = "c2hvcnQ=";
    QCOMPARE_SAME_FAILURE(failureOf(access->unlock()), StorageFailure::invalidKey());
    QVERIFY(engineCalls().isEmpty());
  }

  void recoverStoresTheTrimmedKey() {
    auto access = started(scripted_);
    auto backend = wait(access->recover(QString::fromStdString("  " + kKey + "\n")));
    QVERIFY(backend);
    QCOMPARE(keyring_.entries.at(VaultAccess::kKeyEntry), kKey);
    wait(backend->close());
  }

  // The 31 and 33 byte rows are 44 characters long, just like a good key, so only the decoded
  // length tells them apart. Trimming covers the ends alone: a blank in the middle is refused, and
  // three blanks trim to nothing.
  void recoverRefusesBadKeysBeforeOpening_data() {
    QTest::addColumn<QString>("entered");
    QTest::newRow("31 bytes") << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    QTest::newRow("33 bytes") << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
    QTest::newRow("white space inside") << "AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=";
    QTest::newRow("not base64") << "not a key";
    QTest::newRow("empty") << "   ";
  }
  void recoverRefusesBadKeysBeforeOpening() {
    QFETCH(QString, entered);
    auto access = started(scripted_);
    QCOMPARE_SAME_FAILURE(failureOf(access->recover(entered)), StorageFailure::invalidKey());
    QVERIFY(engineCalls().isEmpty());
    QVERIFY(keyring_.entries.count(VaultAccess::kKeyEntry) == 0);
  }

  // recover() opens the notebook with the entered key first and stores it only after that
  // succeeds. The old entry need not be a valid key here, as the test looks only at whether it is
  // replaced.
  void aKeyThatDoesNotOpenIsNotStored() {
    auto access = started(scripted_);
    keyring_.entries[VaultAccess::kKeyEntry] = "stored";
    fake_.configure(FakeNotebook::answers(
        "open", {"{\"ok\":false,\"error\":{\"code\":\"authentication\",\"message\":\"Wrong key.\"}}"}));
    QCOMPARE(failureOf(access->recover(QString::fromStdString(kKey))).code(), QStringLiteral("authentication"));
    QCOMPARE(keyring_.entries.at(VaultAccess::kKeyEntry), std::string("stored"));
  }

  // Each row breaks one rule and keeps the other column valid, so a refusal can be put down to
  // that rule: the first seven alter the address, the last two the id.
  void accountKeyRules_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("account");
    QTest::newRow("path") << "https://accounts.example.org/x" << QString::fromStdString(kAccount);
    QTest::newRow("no path") << "https://accounts.example.org" << QString::fromStdString(kAccount);
    QTest::newRow("http") << "http://accounts.example.org/" << QString::fromStdString(kAccount);
    QTest::newRow("query") << "https://accounts.example.org/?a=1" << QString::fromStdString(kAccount);
    QTest::newRow("fragment") << "https://accounts.example.org/#a" << QString::fromStdString(kAccount);
    QTest::newRow("user information") << "https://me@accounts.example.org/" << QString::fromStdString(kAccount);
    QTest::newRow("no host") << "https:///" << QString::fromStdString(kAccount);
    QTest::newRow("uppercase id") << QString::fromStdString(kUrl) << QString::fromStdString(kAccount).toUpper();
    QTest::newRow("id without hyphens") << QString::fromStdString(kUrl)
                                        << QString::fromStdString(kAccount).remove('-');
  }
  void accountKeyRules() {
    QFETCH(QString, url);
    QFETCH(QString, account);
    auto access = started(scripted_);
    const QString before = index();
    QCOMPARE_SAME_FAILURE(failureOf(access->activateAccount(selection(url.toStdString(), account.toStdString()))),
                     StorageFailure::workspaceUnverified());
    QCOMPARE(index(), before);
  }

  // Pinned to a fixed value because the result is stored in the index and names the workspace
  // directories. If the derivation changed, existing bindings would no longer be found.
  void theAccountKeyIsTheDigestOfUrlAndId() {
    QCOMPARE(VaultAccess::accountKey(kUrl, kAccount), std::string("34a39c42de2c3080a7764a300b5a874bd0cff37ddb4bca7f9d1ffd3d7d050a8d"));
  }

  // Binding the same account again succeeds, while a second account is refused and the index stays
  // as it was. anAccountHoldsOneWorkspace covers the other direction.
  void aWorkspaceHoldsOneAccount() {
    auto access = started(scripted_);
    wait(access->activateAccount(selection(kUrl, kAccount)));
    const QString account = QString::fromStdString(VaultAccess::accountKey(kUrl, kAccount));
    QCOMPARE(index(), (J("{'active':'legacy','accounts':{'") + account + J("':'legacy'}}")));
    wait(access->activateAccount(selection(kUrl, kAccount)));  // the same account again
    const QString before = index();
    QCOMPARE_SAME_FAILURE(failureOf(access->activateAccount(selection(kUrl, "11111111-2222-4333-8444-555555555555"))),
                     StorageFailure::otherAccount());
    QCOMPARE(index(), before);
  }

  // The account is already bound to the workspace of e's while legacy is active, so activating it
  // in legacy would give it two.
  void anAccountHoldsOneWorkspace() {
    const QString account = QString::fromStdString(VaultAccess::accountKey(kUrl, kAccount));
    setIndex(J("{'active':'legacy','accounts':{'") + account + J("':'") + hex64('e') + J("'}}"));
    auto access = started(scripted_);
    QCOMPARE_SAME_FAILURE(failureOf(access->activateAccount(selection(kUrl, kAccount))), StorageFailure::otherAccount());
  }

  // The current workspace is kept only when it is unbound and the identity already exists.
  // Otherwise the account gets a workspace named by its own account key.
  void forAccountChoosesTheWorkspace_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("bound");
    QTest::addColumn<bool>("keepsCurrent");
    QTest::newRow("unbound, existing identity") << true << false << true;
    QTest::newRow("unbound, new identity") << false << false << false;
    QTest::newRow("bound elsewhere, existing identity") << true << true << false;
  }
  void forAccountChoosesTheWorkspace() {
    QFETCH(bool, existing);
    QFETCH(bool, bound);
    QFETCH(bool, keepsCurrent);
    if (bound) setIndex(J("{'active':'legacy','accounts':{'") + hex64('f') + J("':'legacy'}}"));
    auto access = started(scripted_);
    const QString before = index();
    auto target = wait(access->forAccount(selection(kUrl, kAccount, existing)));
    const QString account = QString::fromStdString(VaultAccess::accountKey(kUrl, kAccount));
    QCOMPARE(target->workspace(), keepsCurrent ? VaultAccess::kLegacy : account);
    QCOMPARE(target->root(), keepsCurrent ? base() + "/vault" : base() + "/accounts/" + account + "/vault");
    QVERIFY(QFileInfo(target->root()).isDir());
    QCOMPARE(target->modelRoot(), base() + "/vault");
    // forAccount only chooses and prepares the target; the binding is written by activateAccount
    // on that target.
    QCOMPARE(index(), before);

    wait(target->activateAccount(selection(kUrl, kAccount, existing)));
    // The flag is turned round on purpose: once the account is bound, its binding decides and
    // `existing_identity` no longer matters.
    auto again = wait(access->forAccount(selection(kUrl, kAccount, !existing)));
    QCOMPARE(again->workspace(), target->workspace());
  }

  // Three things each block a claim: a session file, a trust file and a binding in the index. The
  // files are removed between the steps so that each is tested alone. The trust file's name is no
  // valid account key, yet it blocks as well.
  void aClaimedWorkspaceCannotBeClaimed() {
    auto access = started(scripted_);
    QVERIFY(wait(access->canClaimWorkspace()));
    touch(access->root() + "/account-session.enc");
    QVERIFY(!wait(access->canClaimWorkspace()));
    QFile::remove(access->root() + "/account-session.enc");
    touch(access->root() + "/account-trust-x.enc");
    QVERIFY(!wait(access->canClaimWorkspace()));
    QFile::remove(access->root() + "/account-trust-x.enc");
    wait(access->activateAccount(selection(kUrl, kAccount)));
    QVERIFY(!wait(access->canClaimWorkspace()));
  }

  void activateExistingKeepsTheAccounts() {
    const QString w = hex64('c');
    const QString accounts = J("{'") + hex64('d') + J("':'") + w + J("'}");
    setIndex(J("{'active':'") + w + J("','accounts':") + accounts + "}");
    auto access = started(scripted_);
    // The stored index now names legacy while `access` still stands on `w`. activateExisting()
    // must write its own workspace back as active and leave the account map alone.
    setIndex(J("{'active':'legacy','accounts':") + accounts + "}");
    wait(access->activateExisting());
    QCOMPARE(index(), (J("{'active':'") + w + J("','accounts':") + accounts + "}"));
  }

  // rememberSession asks the engine for the stored session and binds the account it names. When
  // the engine fails, as in the second half, the failure is swallowed and the index stays
  // untouched.
  void rememberSessionBindsTheStoredAccount() {
    auto access = started(scripted_);
    RecordingApi api;
    api.reply = Value::object();
    api.reply.set("url", kUrl);
    api.reply.set("account_id", kAccount);
    wait(access->rememberSession(api));
    QCOMPARE(api.sent, std::vector<QString>{J("{'op':'account_session','command':{'action':'load'}}")});
    const QString account = QString::fromStdString(VaultAccess::accountKey(kUrl, kAccount));
    QCOMPARE(index(), (J("{'active':'legacy','accounts':{'") + account + J("':'legacy'}}")));

    RecordingApi failing;
    failing.failure = StorageFailure::closed();
    setIndex(J("{'active':'legacy','accounts':{}}"));
    wait(access->rememberSession(failing));
    QCOMPARE(index(), (J("{'active':'legacy','accounts':{}}")));
  }

  // The keyring is broken before the start, so the very first access fails. The storage error
  // reaches the caller as it is, and no directory is left behind.
  void keyringFailuresPassOnAndWriteNothing() {
    keyring_.broken = true;
    auto access = vault(scripted_);
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(access->initialize()));
    QVERIFY(keyring_.entries.empty());
    QVERIFY(!QFileInfo::exists(base() + "/vault"));
  }

  // The real engine: the notebook's file appears under the root, the stored
  // session of a new notebook is none, and nothing is opened that is not there.
  void theRealEngineOpensTheNotebook() {
    auto access = started(engine_);
    // With no notebook there, unlockExisting() gives an empty result and makes neither file nor
    // key; unlock() below makes both.
    QVERIFY(!wait(access->unlockExisting()));
    QVERIFY(!QFileInfo::exists(access->root() + "/notebook.sqlite3"));
    QVERIFY(keyring_.entries.count(VaultAccess::kKeyEntry) == 0);

    auto backend = wait(access->unlock());
    QVERIFY(QFileInfo::exists(base() + "/vault/notebook.sqlite3"));
    const QString before = index();
    wait(access->rememberSession(*backend));
    QCOMPARE(index(), before);
    wait(backend->close());

    // The notebook was closed first, and now it opens with the key that unlock() stored.
    auto reopened = wait(access->unlockExisting());
    QVERIFY(reopened);
    wait(reopened->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(VaultAccessTest)
#include "vault_access_test.moc"
