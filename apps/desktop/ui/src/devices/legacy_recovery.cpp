/*
 * Copies recordings from an old server on the local network into this device's notebook. A run
 * first checks that the server's vault fits the notebook, then walks the server's heads, fetches
 * and stages the objects each one lacks, and finally applies the head or keeps it aside for
 * review. All HTTP goes through `requestBytes` and all engine commands through `call`; both look
 * at the shared cancelled flag, so `close` ends either kind of wait as "cancelled". That flag is
 * never lowered again, so a closed recovery cannot be reused.
 */
#include "devices/legacy_recovery.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/http_exchange.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/utf8.h"

namespace zelvan::ui {

using core::json::Value;

// Named, not file-local: a request's coroutine frame holds it.
namespace legacy_recovery_parts {

// Keeps the request under way where `close` finds it.
class CurrentExchange {
 public:
  // Must be declared after the exchange it registers: it is then destroyed first, and the slot
  // never points at a dead exchange. The slot holds one request and is reset to null, not to an
  // earlier value, so requests must not overlap.
  CurrentExchange(HttpExchange*& slot, HttpExchange& exchange) : slot_(slot) { slot_ = &exchange; }
  ~CurrentExchange() { slot_ = nullptr; }
  CurrentExchange(const CurrentExchange&) = delete;
  CurrentExchange& operator=(const CurrentExchange&) = delete;

 private:
  HttpExchange*& slot_;
};

}  // namespace legacy_recovery_parts

using legacy_recovery_parts::CurrentExchange;

namespace {

StorageFailure lanInvalid(const QString& message) { return {QStringLiteral("invalid_server"), message}; }
StorageFailure lanCancelled() { return {QStringLiteral("cancelled"), DesktopLegacyRecovery::kCancelled}; }

// The four bytes of a dotted IPv4 literal, none for anything else.
std::optional<std::array<int, 4>> ipv4Bytes(const QString& host) {
  // Ends in \z because $ would also accept a trailing newline. Three digits at most keep toInt()
  // from overflowing. Leading zeros pass here; the caller's comparison with the parsed host deals
  // with them.
  static const QRegularExpression dotted(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\z"));
  const QRegularExpressionMatch match = dotted.match(host);
  if (!match.hasMatch()) return std::nullopt;
  std::array<int, 4> bytes{};
  for (int part = 0; part < 4; ++part) {
    bytes[std::size_t(part)] = match.captured(part + 1).toInt();
    // The pattern lets 256 to 999 through, so the range is checked here.
    if (bytes[std::size_t(part)] > 255) return std::nullopt;
  }
  return bytes;
}

bool localNetwork(const std::array<int, 4>& bytes) {
  return bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 192 && bytes[1] == 168) ||
         (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31);
}

// The full list of what may be asked of the server. Object ids come from the engine's answer and
// are joined to the path unchecked, so this pattern is what keeps an id of another shape, such as
// one with a slash or capitals, from becoming a request.
bool recoveryPath(const QString& path) {
  static const QRegularExpression object(QStringLiteral("^/v1/objects/[0-9a-f]{64}\\z"));
  return path == QLatin1String("/v1/status") || path == QLatin1String("/v1/vault") ||
         path == QLatin1String("/v1/sync/heads") || object.match(path).hasMatch();
}

QString statusMessage(int status) {
  if (status == 401) {
    return QStringLiteral("This saved recovery connection is no longer authorized. Your local notes are still available.");
  }
  if (status == 404 || status == 405) {
    return QStringLiteral("Update the old server to recovery mode before importing its recordings.");
  }
  if (status == 410) {
    return QStringLiteral("The old server only supports recovery. Use Devices & privacy for device connections.");
  }
  return QStringLiteral("The trusted server could not complete this operation. Local content is retained.");
}

// The reference points into `connection` and lives only as long as that value does.
const std::string& textField(const Value& connection, const char* name) {
  const Value* field = connection.is_object() ? connection.find(name) : nullptr;
  if (field == nullptr || !field->is_string()) {
    throw FormatError(std::string("The recovery connection has no text \"") + name + "\".");
  }
  return field->as_string();
}

Value parseAnswer(const QByteArray& bytes) {
  const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
  if (!core::text::is_valid_utf8(text)) throw FormatError("The old server's answer is not UTF-8 text.");
  auto parsed = core::json::parse(text);
  if (!parsed) throw FormatError("The old server's answer is not JSON.");
  return std::move(*parsed);
}

// An absent field becomes empty text, so two absent fields compare equal, while an absent one and
// a JSON null differ.
std::string jsonText(const Value* value) {
  if (value == nullptr) return {};
  return core::json::write(*value).value_or(std::string());
}

// Whether the notebook's entry holds the very recording that the head does.
bool sameRecording(const Value& local, const Value& head) {
  // A recording deleted here is not the same copy, yet it still has an inventory entry.
  // `recoverInto` therefore sets the server's version aside instead of bringing the recording
  // back.
  const Value* deleted = local.find("deleted");
  if (deleted != nullptr && deleted->is_bool() && deleted->as_bool()) return false;
  const Value* localHash = local.find("note_hash");
  const Value* headHash = head.find("note_hash");
  const Value none;
  // A default value stands in for a missing hash, so two entries without one go on to the audio
  // comparison.
  if (!((localHash ? *localHash : none) == (headHash ? *headHash : none))) return false;
  return jsonText(local.find("audio")) == jsonText(head.find("audio"));
}

// A missing field or one that is not a boolean counts as false.
bool flag(const Value& object, const char* name) {
  const Value* value = object.find(name);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Guarantees that each stored entry is an object, which `sameRecording` relies on when it looks up
// fields. If an id occurs twice, the later entry wins.
std::map<std::string, Value> indexInventory(const Value& inventory) {
  if (!inventory.is_array()) throw FormatError("The notebook's inventory is not a list.");
  std::map<std::string, Value> byId;
  for (const Value& entry : inventory.as_array()) {
    const Value* id = entry.is_object() ? entry.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) throw FormatError("The notebook's inventory holds an entry without an id.");
    byId.insert_or_assign(id->as_string(), entry);
  }
  return byId;
}

std::vector<QString> missingIds(const Value& inspected) {
  const Value* missing = inspected.is_object() ? inspected.find("missing") : nullptr;
  if (missing == nullptr || !missing->is_array()) throw FormatError("The inspected head lists no missing objects.");
  std::vector<QString> ids;
  for (const Value& id : missing->as_array()) {
    if (!id.is_string()) throw FormatError("A missing object id is not text.");
    ids.push_back(QString::fromStdString(id.as_string()));
  }
  return ids;
}

QString statusOf(const Value& inspected) {
  const Value* status = inspected.is_object() ? inspected.find("status") : nullptr;
  return status != nullptr && status->is_string() ? QString::fromStdString(status->as_string()) : QString();
}

Value recoveryCommand(const char* action, const Value& head) {
  Value inner = Value::object();
  inner.set("action", action);
  inner.set("head", head);
  Value command = Value::object();
  command.set("op", "legacy_recovery");
  command.set("command", std::move(inner));
  return command;
}

Value headCommand(const char* op, const Value& head) {
  Value command = Value::object();
  command.set("op", op);
  command.set("head", head);
  return command;
}

// The bytes travel as base64 inside a JSON command, a third larger than they were: an answer at
// the 33,554,432 byte limit becomes 44,739,244 characters.
Value stageCommand(const QString& id, const QByteArray& bytes) {
  Value command = Value::object();
  command.set("op", "sync_stage");
  command.set("hash", id.toStdString());
  command.set("data", bytes.toBase64().toStdString());
  return command;
}

Value opCommand(const char* op) {
  Value command = Value::object();
  command.set("op", op);
  return command;
}

QString summary(int recovered, int kept, int setAside) {
  QString text = QStringLiteral("Recovered %1 recordings. Kept %2 existing local copies.").arg(recovered).arg(kept);
  if (setAside != 0) {
    text += QStringLiteral(
                " %1 different server versions are saved on this device. Open Review recovered versions to compare "
                "them; local edits were kept.")
                .arg(setAside);
  }
  return text + QStringLiteral(" Server copies remain available. Nothing was uploaded.");
}

// True until the recovery is closed; asked when a queued command's turn
// comes.
std::function<bool()> whileOpen(std::shared_ptr<bool> cancelled) {
  // Holds its own share of the flag, so a command still queued after the recovery object is gone
  // can ask without touching that object.
  return [cancelled = std::move(cancelled)] { return !*cancelled; };
}

// Gives one wait its own time limit. `expired` must be read while `limit` is still in scope, and
// it is passed out by reference because the failure thrown afterwards is the same for a timeout
// and a broken connection.
QCoro::Task<HttpHead> limitedHead(channel::Clock& clock, HttpExchange& exchange, bool& expired) {
  const HttpStepLimit limit(clock, exchange, DesktopLegacyRecovery::kWaitLimit);
  try {
    HttpHead head = co_await exchange.head();
    co_return head;
  } catch (const HttpFailure&) {
    expired = limit.expired();
  }
  throw HttpFailure(QStringLiteral("No answer."));
}

// The limit starts afresh for each piece, so a long body may take longer than 600 seconds in total
// as long as no single gap does. No value means the body has ended.
QCoro::Task<std::optional<QByteArray>> limitedPiece(channel::Clock& clock, HttpExchange& exchange, bool& expired) {
  const HttpStepLimit limit(clock, exchange, DesktopLegacyRecovery::kWaitLimit);
  try {
    std::optional<QByteArray> piece = co_await exchange.nextPiece();
    co_return piece;
  } catch (const HttpFailure&) {
    expired = limit.expired();
  }
  throw HttpFailure(QStringLiteral("The answer stopped."));
}

}  // namespace

DesktopLegacyRecovery::DesktopLegacyRecovery(Value connection, channel::Clock& clock)
    : connection_(std::move(connection)), clock_(clock), session_(std::make_shared<HttpSession>()) {
  // Reads the member, not the parameter, which has been moved from. The address is checked before
  // the certificate, so its error comes first when both are bad.
  base_ = validateAddress(QString::fromStdString(textField(connection_, "url")));
  const QByteArray pem = QByteArray::fromStdString(textField(connection_, "certificate_pem"));
  const QList<QSslCertificate> read = QSslCertificate::fromData(pem, QSsl::Pem);
  // Only the first certificate of the PEM text is used; any that follow are ignored.
  if (read.isEmpty() || read.first().isNull()) throw FormatError("The saved server certificate cannot be read.");
  certificate_ = read.first();
  tls_ = QSslConfiguration::defaultConfiguration();
  // The saved certificate alone: no built-in roots, none loaded on demand.
  tls_.setCaCertificates({certificate_});
  tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

// Raises the cancelled flag, so engine commands still queued see that their turn has lapsed.
DesktopLegacyRecovery::~DesktopLegacyRecovery() { close(); }

QUrl DesktopLegacyRecovery::validateAddress(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https")) throw lanInvalid(kNotHttpsLan);
  // The user info is empty for a bare "@" as well, so the authority is searched for the character
  // too.
  if (!parsed.userInfo().isEmpty() || parsed.authority().contains(QLatin1Char('@'))) throw lanInvalid(kNotHttpsLan);
  if (parsed.hasQuery() || parsed.hasFragment()) throw lanInvalid(kNotHttpsLan);
  if (!parsed.path().isEmpty() && parsed.path() != QLatin1String("/")) throw lanInvalid(kNotHttpsLan);
  // The host as written: the parser reads short forms ("10.1") as
  // addresses too.
  static const QRegularExpression authority(QStringLiteral("^[^:]*://([^/?#]*)"));
  const QString written = authority.match(url).captured(1).section(QLatin1Char(':'), 0, 0);
  const std::optional<std::array<int, 4>> bytes = ipv4Bytes(written);
  if (!bytes || written != parsed.host()) throw lanInvalid(kNotHttpsLan);
  if (!localNetwork(*bytes)) throw lanInvalid(kNotLocal);
  return parsed;
}

void DesktopLegacyRecovery::checkOpen() const {
  if (*cancelled_) throw lanCancelled();
}

// Fetches one path and sorts the outcome into the failure codes callers see. The path is checked
// before the cancelled flag, so a forbidden one fails "recovery_only" even after a close.
QCoro::Task<QByteArray> DesktopLegacyRecovery::requestBytes(QString path) {
  if (!recoveryPath(path)) throw StorageFailure(QStringLiteral("recovery_only"), kRecoveryOnly);
  checkOpen();
  HttpRequest outgoing;
  // The path is absolute, so it replaces that of the base and keeps its host and port.
  outgoing.url = base_.resolved(QUrl(path));
  outgoing.tls = tls_;
  outgoing.pinnedPeer = certificate_;
  outgoing.session = session_;
  // Read as it is taken, so that an answer over the limit is stopped early.
  outgoing.readBufferBytes = kReadBufferBytes;
  const Value* token = connection_.find("token");
  // Without a text token the request goes out with no authorization header.
  if (token != nullptr && token->is_string()) {
    outgoing.headers.emplace_back("authorization", "Bearer " + QByteArray::fromStdString(token->as_string()));
  }
  HttpExchange exchange(clock_, std::move(outgoing), kConnectLimit);
  const CurrentExchange current(current_, exchange);
  checkOpen();
  bool expired = false;
  bool failed = false;
  HttpHead head;
  QByteArray body;
  try {
    head = co_await limitedHead(clock_, exchange, expired);
    for (;;) {
      std::optional<QByteArray> piece = co_await limitedPiece(clock_, exchange, expired);
      checkOpen();
      if (!piece) break;
      // Checked before appending, so the body never grows past the limit; an answer of exactly
      // that size passes.
      if (body.size() + piece->size() > kAnswerLimit) {
        // Ends the whole recovery, not just this request: later operations fail "cancelled". This
        // one still reports "response_too_large", because a StorageFailure is not caught below and
        // skips the next checkOpen().
        close();
        throw StorageFailure(QStringLiteral("response_too_large"), kTooLarge);
      }
      body.append(*piece);
    }
  } catch (const HttpFailure&) {
    failed = true;
  }
  // Must come before the failure is sorted: `close` aborts the exchange, and that would otherwise
  // be reported as an unreachable server.
  checkOpen();
  if (failed && (expired || exchange.connectTimedOut())) throw StorageFailure(QStringLiteral("lan_timeout"), kTimeout);
  if (failed) throw StorageFailure(QStringLiteral("lan_unavailable"), kUnreachable);
  // Judged only after the body has been read. A redirect lands here too, a 302 as "lan_302".
  if (head.status < 200 || head.status > 299) {
    throw StorageFailure(QStringLiteral("lan_%1").arg(head.status), statusMessage(head.status));
  }
  co_return body;
}

QCoro::Task<Value> DesktopLegacyRecovery::request(QString path) {
  const QByteArray bytes = co_await requestBytes(std::move(path));
  co_return parseAnswer(bytes);
}

QCoro::Task<Value> DesktopLegacyRecovery::call(NotebookApi& backend, Value command) {
  checkOpen();
  // A copy of the shared pointer, so the flag can still be read after the wait even if this object
  // was destroyed meanwhile.
  const std::shared_ptr<bool> cancelled = cancelled_;
  std::function<bool()> stillOpen = whileOpen(cancelled);
  std::exception_ptr failure;
  Value answer;
  try {
    answer = co_await backend.callWhile(std::move(command), std::move(stillOpen));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation outranks both an error and a successful answer, which is why the exception was
  // held back instead of passing straight through.
  if (*cancelled) throw lanCancelled();
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

QCoro::Task<> DesktopLegacyRecovery::verifyVault(NotebookApi& backend) {
  const QString vaultPath = QStringLiteral("/v1/vault");
  const Value vault = co_await request(vaultPath);
  if (!vault.is_object()) throw FormatError("The old server's vault answer is not an object.");
  const Value* probe = vault.find("probe");
  // A vault without a probe gives nothing to compare, so it passes.
  if (probe == nullptr || probe->is_null()) co_return;
  Value command = opCommand("sync_verify");
  command.set("probe", *probe);
  try {
    co_await call(backend, command);
  } catch (const StorageFailure& failure) {
    // These two codes say nothing about the key and keep their meaning; any other StorageFailure
    // from the check is reported as the wrong notebook.
    if (failure.code() == QLatin1String("cancelled") || failure.code() == QLatin1String("capture_priority")) throw;
    throw StorageFailure(QStringLiteral("wrong_notebook"), kWrongNotebook);
  }
}

QCoro::Task<QString> DesktopLegacyRecovery::recover(NotebookBackend& backend, Progress progress) {
  return recoverInto(backend, std::move(progress));
}

QCoro::Task<QString> DesktopLegacyRecovery::recoverInto(NotebookApi& backend, Progress progress) {
  co_await verifyVault(backend);
  const QString headsPath = QStringLiteral("/v1/sync/heads");
  const Value heads = co_await request(headsPath);
  if (!heads.is_array()) throw FormatError("The old server's heads are not a list.");
  if (heads.as_array().empty()) co_return QString(kNoRecordings);
  const Value inventoryCommand = opCommand("sync_inventory");
  const Value inventory = co_await call(backend, inventoryCommand);
  // A snapshot taken once before the loop. A recording that enters the notebook during the run is
  // missing from it, and shows up as a "conflict" when its head is applied.
  const std::map<std::string, Value> local = indexInventory(inventory);
  const std::size_t count = heads.as_array().size();
  std::size_t position = 0;
  int recovered = 0;
  int kept = 0;
  int setAside = 0;
  for (const Value& served : heads.as_array()) {
    // Counts deleted and skipped heads as well, so the progress numbers may jump.
    ++position;
    checkOpen();
    if (!served.is_object()) throw FormatError("An old server head is not an object.");
    const Value head = served;
    if (flag(head, "deleted")) continue;
    const Value inspectCommand = recoveryCommand("inspect_head", head);
    const Value inspected = co_await call(backend, inspectCommand);
    const QString status = statusOf(inspected);
    // Already waiting for review, so it is counted again but not downloaded again.
    if (status == QLatin1String("pending")) {
      ++setAside;
      continue;
    }
    // Any status other than "needed", a missing one included, counts as kept.
    if (status != QLatin1String("needed")) {
      ++kept;
      continue;
    }
    const Value* id = head.find("id");
    // A head without a text id is treated as having no local copy.
    const auto entry = id != nullptr && id->is_string() ? local.find(id->as_string()) : local.end();
    const bool hasLocal = entry != local.end();
    if (hasLocal && sameRecording(entry->second, head)) {
      ++kept;
      continue;
    }
    // May be empty, for example when the objects were staged earlier; the head is then still
    // applied or set aside.
    const std::vector<QString> missing = missingIds(inspected);
    for (std::size_t part = 0; part < missing.size(); ++part) {
      if (progress) {
        progress(QStringLiteral("Recovering recording %1/%2: part %3/%4")
                     .arg(position)
                     .arg(count)
                     .arg(part + 1)
                     .arg(missing.size()));
      }
      const QString objectPath = QStringLiteral("/v1/objects/") + missing[part];
      const QByteArray bytes = co_await requestBytes(objectPath);
      const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
      // Compared before staging, so bytes that do not match their id never reach the engine.
      // toHex() gives lower case, as the path pattern demands of the id. A mismatch ends the whole
      // run.
      if (digest != missing[part]) throw StorageFailure(QStringLiteral("corrupt_transfer"), kCorrupt);
      const Value stage = stageCommand(missing[part], bytes);
      co_await call(backend, stage);
    }
    checkOpen();
    // Only a recording with no local entry is applied. One with a differing entry goes straight to
    // "retain", which leaves the local copy as it is.
    if (!hasLocal) {
      bool conflict = false;
      try {
        const Value apply = headCommand("sync_apply", head);
        co_await call(backend, apply);
      } catch (const StorageFailure& failure) {
        // The notebook has gained its own version since the inventory, so the head falls through
        // to "retain". Any other failure ends the run.
        if (failure.code() != QLatin1String("conflict")) throw;
        conflict = true;
      }
      if (!conflict) {
        ++recovered;
        continue;
      }
    }
    const Value retain = recoveryCommand("retain", head);
    co_await call(backend, retain);
    ++setAside;
  }
  co_return summary(recovered, kept, setAside);
}

void DesktopLegacyRecovery::close() {
  *cancelled_ = true;
  // The flag is raised before the abort, so that the wait this breaks off already finds it set.
  // The destructor calls `close` again after an explicit one, so each step has to bear repetition.
  if (current_ != nullptr) current_->abort();
  session_->close();
}

}  // namespace zelvan::ui
