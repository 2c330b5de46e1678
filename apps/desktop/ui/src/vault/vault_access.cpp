/*
 * Keeps one encrypted notebook for each local workspace, with its key and an index of workspaces
 * held as entries in the desktop keyring. A keyring operation first asks the Secret Service for an
 * unlocked default collection, then runs a keychain job or bus call under a time limit. The vault
 * logic sits on top: initialize() reads the index and settles workspace and root folder, after
 * which the other calls read keys, open the notebook or change the index. The index ties an
 * account to at most one workspace and a workspace to at most one account, and both the parser and
 * the binding step enforce this.
 */
#include "vault/vault_access.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <qt6keychain/keychain.h>

#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "engine/storage_scheduler.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/random.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/keychain_job.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Keychain jobs store this name as the entry's "server" attribute, which names() filters on.
// Changing it would leave existing entries unfound.
const QString kService = QStringLiteral("zelvan");
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

QDBusMessage secretsCall(const QString& path, const QString& interface, const QString& method) {
  return QDBusMessage::createMethodCall(kSecrets, path, interface, method);
}

// Only builds the call; ask() sends it. The D-Bus Properties interface wraps its answer in a
// variant, which is why callers unwrap with value().variant().
QDBusMessage propertyOf(const QString& path, const QString& interface, const QString& property) {
  QDBusMessage get = secretsCall(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << interface << property;
  return get;
}

// What a keychain job reported, taken before the job deletes itself.
struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  QString errorText;
  QString text;
};

// Leaves the text empty, as write and delete jobs have none to return.
JobOutcome outcomeOf(const QKeychain::Job& job) { return {job.error(), job.errorString(), {}}; }

JobOutcome readOutcomeOf(const QKeychain::ReadPasswordJob& job) {
  JobOutcome outcome = outcomeOf(job);
  outcome.text = job.textData();
  return outcome;
}

// The desktop keyring over the Secret Service. Nothing here waits on the
// bus: every call is answered on the event loop, and one that the keyring
// has not answered within the limit fails with SecureStorageError.
class Keyring final : public SecureKeyStorage {
 public:
  explicit Keyring(channel::Clock& clock) : clock_(clock) {}

  QCoro::Task<std::optional<std::string>> read(QString name) override {
    // Asked first: a locked keyring reads as "Entry not found", or waits
    // on an unlock prompt.
    co_await requireUnlocked();
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(name);
    JobOutcome done = co_await run(job, readOutcomeOf);
    // After requireUnlocked() a missing entry means just that, so it is an answer and not a
    // failure. Callers depend on the difference: initialize() writes a new index and key() makes a
    // new key when they get nothing.
    if (done.error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (done.error != QKeychain::NoError) throw SecureStorageError(done.errorText.toStdString());
    std::string value = done.text.toStdString();
    done.text.fill(QChar(u'\0'));
    co_return std::optional<std::string>(std::move(value));
  }

  QCoro::Task<> write(QString name, std::string value) override {
    QString text = QString::fromStdString(value);
    core::text::wipe(value);
    co_await requireUnlocked();
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(name);
    // As text, so that the entry reads the same through other clients.
    job->setTextData(text);
    text.fill(QChar(u'\0'));
    const JobOutcome done = co_await run(job, outcomeOf);
    if (done.error != QKeychain::NoError) throw SecureStorageError(done.errorText.toStdString());
  }

  QCoro::Task<> remove(QString name) override {
    co_await requireUnlocked();
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(name);
    const JobOutcome done = co_await run(job, outcomeOf);
    // Removing an entry that does not exist succeeds, so a removal can be repeated.
    if (done.error != QKeychain::NoError && done.error != QKeychain::EntryNotFound) {
      throw SecureStorageError(done.errorText.toStdString());
    }
  }

  // The keychain library cannot list its entries: they are found in the
  // Secret Service by the attributes it stores them with.
  QCoro::Task<std::vector<QString>> names() override {
    co_await requireUnlocked();
    using Attributes = QMap<QString, QString>;
    // QtDBus can only marshal a map inside a QVariant once its type is registered. Repeating the
    // registration is harmless.
    qDBusRegisterMetaType<Attributes>();
    QDBusMessage search = secretsCall(QStringLiteral("/org/freedesktop/secrets"),
                                      QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    const Attributes wanted{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                            {QStringLiteral("server"), kService}};
    search << QVariant::fromValue(wanted);
    const QDBusMessage found = co_await ask(search);
    // SearchItems answers with two lists of paths, the unlocked and the locked items. The loop
    // below goes through both.
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) {
      throw SecureStorageError("The keyring could not be searched.");
    }
    std::vector<QString> all;
    for (const QVariant& list : found.arguments()) {
      for (const QDBusObjectPath& item : qdbus_cast<QList<QDBusObjectPath>>(list)) {
        // One call for each item, one after another, so the time limit applies to each call and
        // not to the whole listing. One failed call fails the listing, so a caller never takes
        // part of the entries for all of them.
        const QDBusReply<QDBusVariant> attributes = co_await ask(
            propertyOf(item.path(), QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Attributes")));
        if (!attributes.isValid()) throw SecureStorageError("The keyring's entries could not be read.");
        const auto values = qdbus_cast<Attributes>(attributes.value().variant());
        // The "user" attribute holds the entry name that was given to setKey(). Items without it
        // are skipped.
        if (values.contains(QStringLiteral("user"))) all.push_back(values.value(QStringLiteral("user")));
      }
    }
    co_return all;
  }

 private:
  // Fails unless the Secret Service has an unlocked default collection, so
  // that a missing entry is never a locked or absent keyring.
  QCoro::Task<> requireUnlocked() {
    // The checks go from the outside in: bus, service, default collection, lock state. Each has
    // its own message, so the error tells which step failed.
    if (!QDBusConnection::sessionBus().isConnected()) {
      throw SecureStorageError("The desktop session bus is not available.");
    }
    QDBusMessage readAlias = secretsCall(QStringLiteral("/org/freedesktop/secrets"),
                                         QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    readAlias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> alias = co_await ask(readAlias);
    if (!alias.isValid()) throw SecureStorageError("The keyring service is not available.");
    const QString path = alias.value().path();
    // The Secret Service answers with the path "/" when an alias points to no collection, so a
    // valid reply alone does not prove that one exists.
    if (path.isEmpty() || path == QStringLiteral("/")) throw SecureStorageError("The keyring has no default collection.");
    const QDBusReply<QDBusVariant> locked =
        co_await ask(propertyOf(path, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")));
    if (!locked.isValid()) throw SecureStorageError("The keyring's state could not be read.");
    if (locked.value().variant().toBool()) throw SecureStorageError("The keyring is locked.");
  }

  // One method call, answered on the event loop. The watcher goes once the
  // call has its answer (the bus ends it at the same limit) or with the
  // keyring.
  QCoro::Task<QDBusMessage> ask(const QDBusMessage& message) {
    OneShot<QDBusMessage> answer;
    // The lambda and the waiting side hold copies of one OneShot, so completing the copy here
    // wakes the coroutine. A bus error also arrives as a reply and is not thrown, so callers have
    // to check its type or isValid().
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, static_cast<int>(kKeyringAnswerLimit.count())), &calls_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answer, watcher]() mutable {
      watcher->deleteLater();
      answer.complete(watcher->reply());
    });
    co_return co_await answered(std::move(answer));
  }

  template <class Job, class Read>
  QCoro::Task<JobOutcome> run(Job* job, Read read) {
    // Without this the library may keep the secret in a plain settings file when no keyring
    // backend is available. With it the job fails instead.
    job->setInsecureFallback(false);
    co_return co_await answered(startKeychainJob(job, read));
  }

  // The answer, or SecureStorageError once the limit has passed without it.
  template <class T>
  QCoro::Task<T> answered(OneShot<T> answer) {
    struct Limit {
      channel::Clock& clock;
      channel::Clock::TimerId id;
      // Runs whether the answer arrives or the wait throws, so no timer is left behind for an
      // operation that is over.
      ~Limit() { clock.stop(id); }
    };
    const Limit limit{clock_, clock_.oneShot(kKeyringAnswerLimit, [answer]() mutable {
                        answer.fail(SecureStorageError("The keyring did not answer."));
                      })};
    co_return co_await answer;
  }

  // Held by reference, so the clock has to outlive the keyring.
  channel::Clock& clock_;
  // Parent of the method calls in flight.
  QObject calls_;
};

// Accepts lowercase digits only, the form accountKey() produces. The same hash in capitals is
// refused and cannot count as a second account.
bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The name becomes part of a folder path in rootOf(). Both accepted forms are free of slashes and
// dots, so an index entry cannot lead outside the base folder.
bool isWorkspace(std::string_view text) { return text == "legacy" || isHex64(text); }

bool isAccountId(std::string_view text) {
  // The \z matches only at the very end, whereas $ would also accept an id followed by a newline.
  static const QRegularExpression uuid(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\z"));
  return uuid.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).hasMatch();
}

bool isServiceUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment() && url.path() == QStringLiteral("/");
}

std::string textOf(const Value& selection, std::string_view key) {
  // A missing member, one of another type and a selection that is no object all give an empty
  // string, which accountKey() then refuses.
  const Value* member = selection.is_object() ? selection.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The one account-trust file directly in `folder`, when there is exactly one.
std::optional<std::string> onlyTrustedAccount(const QString& folder) {
  static const QRegularExpression trust(QStringLiteral("^account-trust-[a-f0-9]{64}\\.enc\\z"));
  std::optional<std::string> found;
  int count = 0;
  for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (!trust.match(name).hasMatch()) continue;
    ++count;
    // "account-trust-" is 14 characters long, so the 64 digits of the account hash start at index
    // 14.
    found = name.mid(14, 64).toStdString();
  }
  // With two matching files nothing tells which account owns the folder, so neither is taken.
  if (count != 1) return std::nullopt;
  return found;
}

void makeFolder(const QString& path) {
  if (!QDir().mkpath(path)) throw StorageFailure::nativeFailure();
}

}  // namespace

SecureKeyStorage& SecureKeyStorage::keyring() {
  // Kept for the whole run: a keyring call may still be answered while
  // the program ends.
  static auto* const keyring = new Keyring(*new channel::SystemClock);
  return *keyring;
}

// A separate keyring whose time limit runs on the caller's clock, so a test can reach the limit by
// advancing it.
std::unique_ptr<SecureKeyStorage> SecureKeyStorage::desktopKeyring(channel::Clock& clock) {
  return std::make_unique<Keyring>(clock);
}

void validateKey(const std::string& key) {
  const auto bytes = core::text::decode_base64_secure(key);
  // Valid base64 of another length is refused too. 32 bytes encode to 44 characters.
  if (!bytes || bytes->size() != 32) throw StorageFailure::invalidKey();
}

// Base and root stay empty until initialize() runs or forAccount() sets them, so paths are
// meaningless before that. Storage and bindings are kept by reference and have to outlive this
// object.
VaultAccess::VaultAccess(SecureKeyStorage& storage, NativeBindings& bindings, QString supportFolder)
    : storage_(storage), bindings_(bindings), supportFolder_(std::move(supportFolder)) {}

// The same folder for all workspaces, and also the root of the legacy one.
QString VaultAccess::modelRoot() const { return base_ + QStringLiteral("/vault"); }

// A prefix for credential entry names, such as "workspace.<name>.". The legacy workspace has none,
// so its entries keep their bare names.
QString VaultAccess::credentialScope() const {
  return workspace_ == kLegacy ? QString() : QStringLiteral("workspace.") + workspace_ + QStringLiteral(".");
}

// The legacy key is stored under "zelvan.vault.key.v1"; another workspace appends a dot and its
// name.
QString VaultAccess::keyEntry() const { return workspace_ == kLegacy ? kKeyEntry : kKeyEntry + "." + workspace_; }

QString VaultAccess::notebookFile() const { return root_ + QStringLiteral("/notebook.sqlite3"); }

QString VaultAccess::rootOf(const QString& workspace) const {
  return workspace == kLegacy ? base_ + QStringLiteral("/vault")
                              : base_ + QStringLiteral("/accounts/") + workspace + QStringLiteral("/vault");
}

QCoro::Task<> VaultAccess::initialize(bool existingOnly) {
  const QString support = supportFolder_.isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                              : supportFolder_;
  base_ = support + QStringLiteral("/zelvan");
  // One read: the index just read, or the one just written, is the index.
  const std::optional<std::string> stored = co_await storage_.read(kIndexEntry);
  Index current;
  if (stored) {
    current = parseIndex(*stored);
  } else if (!existingOnly) {
    // On first use, a legacy folder holding exactly one trust file is bound to that account, so
    // that account later finds its notebook there. With `existingOnly` and no index, the legacy
    // workspace is used and nothing is written.
    if (auto account = onlyTrustedAccount(base_ + QStringLiteral("/vault"))) current.accounts[*account] = "legacy";
    co_await writeIndex(current);
  }
  workspace_ = QString::fromStdString(current.active);
  root_ = rootOf(workspace_);
  if (!existingOnly) makeFolder(root_);
}

// Reads the entry afresh each time, because another VaultAccess on the same storage may have
// changed it. No entry counts as the default index: legacy active, no accounts.
QCoro::Task<VaultAccess::Index> VaultAccess::index() {
  const std::optional<std::string> text = co_await storage_.read(kIndexEntry);
  co_return text ? parseIndex(*text) : Index();
}

VaultAccess::Index VaultAccess::parseIndex(const std::string& text) {
  Index result;
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) throw StorageFailure::workspacesUnreadable();
  const Value* active = parsed->find("active");
  const Value* accounts = parsed->find("accounts");
  if (active == nullptr || !active->is_string() || !isWorkspace(active->as_string()) || accounts == nullptr ||
      !accounts->is_object()) {
    throw StorageFailure::workspacesUnreadable();
  }
  result.active = active->as_string();
  std::set<std::string> workspaces;
  for (const auto& member : accounts->as_object()) {
    // Refuses a repeated account as well as a workspace named twice. {"A":"legacy","B":"legacy"},
    // with A and B standing for hashes, fails at B because the set already holds "legacy". One bad
    // member rejects the whole index.
    if (!isHex64(member.name) || !member.value.is_string() || !isWorkspace(member.value.as_string()) ||
        !workspaces.insert(member.value.as_string()).second || result.accounts.count(member.name) != 0) {
      throw StorageFailure::workspacesUnreadable();
    }
    result.accounts[member.name] = member.value.as_string();
  }
  return result;
}

QCoro::Task<> VaultAccess::writeIndex(const Index& index) {
  Value accounts = Value::object();
  for (const auto& [account, workspace] : index.accounts) accounts.set(account, workspace);
  Value object = Value::object();
  object.set("active", index.active);
  object.set("accounts", std::move(accounts));
  co_await storage_.write(kIndexEntry, *core::json::write(object));
}

QCoro::Task<std::string> VaultAccess::key() {
  if (std::optional<std::string> stored = co_await storage_.read(keyEntry())) {
    // A damaged stored key throws and is not replaced, since a new key could not open the existing
    // notebook.
    validateKey(*stored);
    co_return std::move(*stored);
  }
  // The notebook exists but its key is gone, so a fresh key would be useless. The user has to
  // enter the old one through recover().
  if (QFileInfo::exists(notebookFile())) throw StorageFailure::recoveryKeyMissing();
  std::array<std::uint8_t, 32> bytes{};
  if (!core::platform::random_bytes(bytes)) throw StorageFailure::nativeFailure();
  std::string made = core::text::encode_base64(bytes);
  core::text::wipe(bytes.data(), bytes.size());
  // Stored before it is returned: if the write throws, no notebook is created under a key that was
  // never saved.
  co_await storage_.write(keyEntry(), made);
  co_return made;
}

QCoro::Task<std::shared_ptr<NotebookBackend>> VaultAccess::unlock() {
  co_return co_await NotebookBackend::open(root_, co_await key(), bindings_);
}

QCoro::Task<std::shared_ptr<NotebookBackend>> VaultAccess::unlockExisting() {
  // A missing notebook or key gives a null pointer, and no key is made. A stored key that is
  // malformed still throws.
  if (!QFileInfo::exists(notebookFile())) co_return std::shared_ptr<NotebookBackend>();
  std::optional<std::string> stored = co_await storage_.read(keyEntry());
  if (!stored) co_return std::shared_ptr<NotebookBackend>();
  validateKey(*stored);
  co_return co_await NotebookBackend::open(root_, std::move(*stored), bindings_);
}

QCoro::Task<std::shared_ptr<NotebookBackend>> VaultAccess::recover(QString entered) {
  std::string key = entered.trimmed().toStdString();
  entered.fill(QChar(u'\0'));
  validateKey(key);
  // Opening comes first because it proves the key. A wrong one throws here and the stored entry
  // stays as it was.
  std::shared_ptr<NotebookBackend> backend = co_await NotebookBackend::open(root_, key, bindings_);
  std::exception_ptr failure;
  try {
    co_await storage_.write(keyEntry(), std::move(key));
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept until the
    // notebook can be closed below. The caller then gets the error and no open notebook whose key
    // was not saved.
    failure = std::current_exception();
  }
  if (failure) {
    co_await backend->close();
    std::rethrow_exception(failure);
  }
  co_return backend;
}

std::string VaultAccess::accountKey(const std::string& service, const std::string& accountId) {
  if (!isServiceUrl(service) || !isAccountId(accountId)) throw StorageFailure::workspaceUnverified();
  // An accepted id contains no newline, so the last newline always separates the two parts and
  // different pairs cannot join into the same text.
  return core::text::sha256_hex(service + "\n" + accountId);
}

QCoro::Task<> VaultAccess::bind(const std::string& service, const std::string& accountId, bool activate) {
  Index current = co_await index();
  const std::string account = accountKey(service, accountId);
  const std::string self = workspace_.toStdString();
  for (const auto& [mapped, workspace] : current.accounts) {
    // Refuses an account that belongs to another workspace, and a workspace that belongs to
    // another account. With A bound to W1, binding A in W1 again passes, while B in W1 or A in W2
    // throws before anything is written.
    if ((mapped == account && workspace != self) || (mapped != account && workspace == self)) {
      throw StorageFailure::otherAccount();
    }
  }
  current.accounts[account] = self;
  if (activate) current.active = self;
  co_await writeIndex(current);
}

QCoro::Task<> VaultAccess::rememberSession(NotebookApi& backend) {
  Value command = Value::object();
  command.set("action", "load");
  Value request = Value::object();
  request.set("op", "account_session");
  request.set("command", std::move(command));
  Value session;
  try {
    session = co_await backend.call(std::move(request));
  } catch (const StorageFailure&) {
    logCaught();
    co_return;
  }
  if (!session.is_object()) co_return;
  // The session names its service "url", where a selection uses "service". Passing false leaves
  // the workspace that opens at start unchanged.
  co_await bind(textOf(session, "url"), textOf(session, "account_id"), false);
}

QCoro::Task<> VaultAccess::activateAccount(Value selection) {
  co_await bind(textOf(selection, "service"), textOf(selection, "account_id"), true);
}

// Changes only which workspace opens at start; the account bindings are written back as they were
// read.
QCoro::Task<> VaultAccess::activateExisting() {
  Index current = co_await index();
  current.active = workspace_.toStdString();
  co_await writeIndex(current);
}

QCoro::Task<std::unique_ptr<VaultAccess>> VaultAccess::forAccount(Value selection) {
  const std::string account = accountKey(textOf(selection, "service"), textOf(selection, "account_id"));
  const Index current = co_await index();
  const std::string self = workspace_.toStdString();
  // By default a new account gets a workspace named after its own hash. An existing binding takes
  // precedence; otherwise this workspace is reused if it has no account and `existing_identity` is
  // the boolean true.
  std::string target = account;
  bool selfBound = false;
  for (const auto& [mapped, workspace] : current.accounts) selfBound = selfBound || workspace == self;
  if (auto mapped = current.accounts.find(account); mapped != current.accounts.end()) {
    target = mapped->second;
  } else if (!selfBound) {
    const Value* existing = selection.is_object() ? selection.find("existing_identity") : nullptr;
    if (existing != nullptr && existing->is_bool() && existing->as_bool()) target = self;
  }
  // Set up by hand because initialize() would pick the active workspace, not the target. The index
  // is not changed here; activateAccount() on the returned object does that.
  auto made = std::make_unique<VaultAccess>(storage_, bindings_, supportFolder_);
  made->base_ = base_;
  made->workspace_ = QString::fromStdString(target);
  made->root_ = made->rootOf(made->workspace_);
  makeFolder(made->root_);
  co_return made;
}

QCoro::Task<bool> VaultAccess::canClaimWorkspace() {
  const Index current = co_await index();
  const std::string self = workspace_.toStdString();
  for (const auto& [mapped, workspace] : current.accounts) {
    if (workspace == self) co_return false;
  }
  if (QFileInfo::exists(root_ + QStringLiteral("/account-session.enc"))) co_return false;
  // Any name with this prefix counts, even one that onlyTrustedAccount() would not accept, so a
  // doubtful trace of an account also blocks the claim.
  const QStringList trust = QDir(root_).entryList({QStringLiteral("account-trust-*")},
                                                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  co_return trust.isEmpty();
}

}  // namespace zelvan::ui
