/*
 * Connects and disconnects assistants by editing one server entry, "quadrel", in each client's own
 * settings file, and reports how that stands. A receipt in the profile folder records client, id,
 * path and entry; later calls compare the settings with it to tell an untouched connection from
 * one changed by hand. connect and disconnect take turns within the process, then hold a lock file
 * beside the settings while they read, edit and replace them. connect writes the receipt before
 * the settings and rolls the settings back on failure. status takes neither turn nor lock and
 * turns failures into a message.
 */
#include "assistants/assistant_connections.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "assistants/yaml_edit.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/utf8.h"

namespace zelvan::ui {

using core::json::Value;

// Pairs a code for the program with a message for the user. Several builders share a code, such as
// invalid_configuration for bad UTF-8, a malformed structure and a Hermes file that cannot be
// edited, so the code alone does not tell which check failed.
struct AssistantConnections::Failures {
  static StorageFailure platformUnavailable() {
    return {"platform_unavailable", "This assistant connection is not supported on this platform."};
  }
  static StorageFailure homeUnavailable() {
    return {"profile_unavailable", "Your local user settings folder is unavailable."};
  }
  static StorageFailure codexOutside() {
    return {"profile_unavailable",
            "This ChatGPT / Codex profile is outside the supported local settings folder. Open the standard "
            "desktop profile, then check connections again."};
  }
  static StorageFailure hermesProfile() {
    return {"profile_unavailable", "Open your desired Hermes profile, then check connections again."};
  }
  static StorageFailure unsafeTarget() {
    return {"unsafe_path", QStringLiteral("Choose this assistant\u2019s local configuration file inside your user folder.")};
  }
  static StorageFailure profileChanged() {
    return {"connection_profile_changed",
            "This connection belongs to a different ChatGPT / Codex profile. Disconnect it, then connect the "
            "current profile."};
  }
  static StorageFailure tooLarge() {
    return {"configuration_too_large", "This assistant settings file is too large to update safely."};
  }
  static StorageFailure notUtf8() {
    return {"invalid_configuration", "The assistant settings could not be read as UTF-8. Nothing was replaced."};
  }
  static StorageFailure malformed() {
    return {"invalid_configuration",
            "The assistant settings are malformed or use an unsupported structure. Open its settings to repair "
            "them, then retry. Nothing was replaced."};
  }
  static StorageFailure hermesUnsafe() {
    return {"invalid_configuration", "This Hermes configuration cannot be updated safely. Nothing was replaced."};
  }
  static StorageFailure wouldAffectOthers() {
    return {"configuration_changed", "The change could affect other assistant settings. Nothing was replaced."};
  }
  static StorageFailure codexMissing() {
    return {"client_missing", "Install ChatGPT desktop or Codex CLI, open it once, then check connections again."};
  }
  static StorageFailure folderMissing() { return {"client_missing", "Open the assistant once before connecting it."}; }
  static StorageFailure conflict() {
    return {"connection_conflict",
            QStringLiteral("A different or edited quadrel connection already exists in this assistant. Remove that "
                           "connection in the assistant\u2019s settings, then retry.")};
  }
  static StorageFailure badEntry() { return {"invalid_request", "Invalid packaged assistant connection."}; }
  static StorageFailure badId() { return {"invalid_request", "Invalid assistant connection."}; }
  static StorageFailure receiptChanged() {
    return {"connection_changed",
            "The saved connection could not be verified. Your assistant settings were left unchanged."};
  }
  static StorageFailure tooManyRecords() {
    return {"connection_limit", "Too many saved connection records. Reopen quadrel before reconnecting."};
  }
  static StorageFailure busy() {
    return {"configuration_busy", "The assistant settings are busy. Close its settings window and retry."};
  }
  static StorageFailure pausedBefore() {
    return {"paused", "Assistant setup paused. Retry when the notebook is available."};
  }
  static StorageFailure pausedAfter() { return {"paused", "Assistant setup paused. Access remains disabled."}; }
};

namespace {

using Failures = AssistantConnections::Failures;

QString fileNameOf(AssistantClient client) {
  switch (client) {
    case AssistantClient::hermes: return QStringLiteral("config.yaml");
    case AssistantClient::claude: return QStringLiteral("claude_desktop_config.json");
    case AssistantClient::codex: return QStringLiteral("config.toml");
  }
  return {};
}

QString savedMessage(AssistantClient client) {
  switch (client) {
    case AssistantClient::hermes:
      return QStringLiteral("Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open.");
    case AssistantClient::claude:
      return QStringLiteral("Connection saved. Restart Claude Desktop, and keep quadrel open.");
    case AssistantClient::codex:
      return QStringLiteral(
          "Connection saved. Restart ChatGPT desktop or Codex, use a local Work or Codex chat, and keep quadrel "
          "open. ChatGPT web is separate.");
  }
  return {};
}

const QString kRemoved = QStringLiteral("Assistant access removed.");

// Plain values within the limits: every map, list and scalar counts one.
bool withinLimits(const Value& value, std::size_t depth, std::size_t& count) {
  // The count is shared by the whole recursion and bounds the document, while the depth bounds one
  // branch. {"a":[1,2]} counts four: the map, the list and two numbers. The root has depth 0, so
  // depth 64 still passes.
  if (depth > 64 || ++count > 20000) return false;
  if (value.is_array()) {
    for (const Value& item : value.as_array()) {
      if (!withinLimits(item, depth + 1, count)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (!withinLimits(member.value, depth + 1, count)) return false;
    }
  }
  return true;
}

// JSON with two spaces per level, members in their order.
void writeIndented(const Value& value, std::size_t depth, std::string& out) {
  // At depth 1 the members are indented by four spaces and the closing bracket by two.
  const std::string pad((depth + 1) * 2, ' ');
  const std::string closing(depth * 2, ' ');
  if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : value.as_object()) {
      if (!first) out += ",\n";
      first = false;
      // The name goes through the JSON writer as a string value, which quotes and escapes it.
      out += pad + *core::json::write(Value(member.name)) + ": ";
      writeIndented(member.value, depth + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const Value& item : value.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      writeIndented(item, depth + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    // Scalars and empty maps or lists take the writer's compact form on one line; a value it
    // cannot write becomes null.
    out += core::json::write(value).value_or("null");
  }
}

void removeMember(Value& map, std::string_view key) {
  std::erase_if(map.as_object(), [key](const auto& member) { return member.name == key; });
}

// The process-wide order of every connect and disconnect: each waits for
// the one before it, whatever that one's outcome.
Latch takeTurn(Latch mine) {
  // Starts out open, so the first operation of the process does not wait.
  static Latch last = [] {
    Latch done;
    done.open();
    return done;
  }();
  // Leaves the caller's latch for the next one and returns the one before. With calls A, B and C,
  // A gets the open latch, B waits for A and C for B. This needs copies of a latch to share one
  // state, since the caller opens its own copy at the end.
  return std::exchange(last, std::move(mine));
}

// The id becomes part of a file name, so the strict form also keeps slashes and dots out of the
// path. The \z refuses a trailing newline, which $ would let through.
bool isUuid(const QString& id) {
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\z"));
  return pattern.match(id).hasMatch();
}

// Tests the folder that holds the settings file; the file itself may still be missing.
bool folderExists(const QString& file) { return QFileInfo(QFileInfo(file).path()).isDir(); }

// A parsed view: a map whose servers key, when present, holds a map.
Value checkedView(Value loaded, std::string_view serversKey) {
  if (!loaded.is_object()) throw Failures::malformed();
  const Value* servers = loaded.find(serversKey);
  if (servers && !servers->is_object()) throw Failures::malformed();
  return loaded;
}

// `others` of both views equal, compared in place.
bool sameOthers(const Value& a, const Value& b, std::string_view serversKey) {
  // A missing key and a key without a map both come out as null, meaning no servers.
  const auto servers = [serversKey](const Value& view) {
    const Value* found = view.find(serversKey);
    return found && found->is_object() ? found : nullptr;
  };
  const auto countOthers = [](const Value* map) {
    if (!map) return std::size_t(0);
    // The quadrel entry is left out, since it is the one thing an edit may change.
    return map->as_object().size() - (map->find("quadrel") ? 1 : 0);
  };
  const Value* left = servers(a);
  const Value* right = servers(b);
  const std::size_t leftServers = countOthers(left);
  const std::size_t rightServers = countOthers(right);
  if (leftServers != rightServers) return false;
  // The top maps without the servers key when no other server is left.
  const std::size_t leftTop = a.as_object().size() - (a.find(serversKey) && leftServers == 0 ? 1 : 0);
  const std::size_t rightTop = b.as_object().size() - (b.find(serversKey) && rightServers == 0 ? 1 : 0);
  // Adding the first entry to {"a":1} also adds the servers key: the sizes are 1 and 2, but the
  // key is discounted on the right because it holds no other server, so 1 equals 1 and the edit
  // passes.
  if (leftTop != rightTop) return false;
  // One direction is enough: the counts already match, so when each member on the left has an
  // equal on the right, nothing extra is left over there.
  for (const auto& member : a.as_object()) {
    if (member.name == serversKey) continue;
    const Value* other = b.find(member.name);
    if (!other || !core::json::equal_by_name(member.value, *other)) return false;
  }
  // Has to come before the loop, because left may be null here. Past this point both counts are
  // above zero, so both pointers are valid.
  if (leftServers == 0) return true;
  for (const auto& member : left->as_object()) {
    if (member.name == "quadrel") continue;
    const Value* other = right->find(member.name);
    if (!other || !core::json::equal_by_name(member.value, *other)) return false;
  }
  return true;
}

// Returns a copy of the entry; none when the servers map or the entry is missing.
std::optional<Value> serversEntry(const Value& parsed, std::string_view serversKey) {
  const Value* servers = parsed.is_object() ? parsed.find(serversKey) : nullptr;
  const Value* entry = servers && servers->is_object() ? servers->find("quadrel") : nullptr;
  if (!entry) return std::nullopt;
  return *entry;
}

}  // namespace

// The lock file ".quadrel-assistant.lock" beside a configuration file,
// taken without waiting and held while the object lives.
class AssistantSettingsLock {
 public:
  AssistantSettingsLock(const AssistantFileAccess& files, const QString& configuration) {
    const QString lockPath = QFileInfo(configuration).dir().filePath(QStringLiteral(".quadrel-assistant.lock"));
    // Covers the whole path, while O_NOFOLLOW below refuses a link in the last part at the moment
    // of opening.
    files.checkNoLinks(lockPath);
    // O_CLOEXEC keeps the descriptor out of programs started while the lock is held, such as the
    // bridge; a child that kept it open would keep the lock as well.
    fd_ = ::open(QFile::encodeName(lockPath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the thread. The
    // descriptor is closed by hand because a constructor that throws gets no destructor call.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw AssistantConnections::Failures::busy();
    }
  }
  // Closing the descriptor releases the lock. The lock file stays on disk for the next holder.
  ~AssistantSettingsLock() { ::close(fd_); }
  AssistantSettingsLock(const AssistantSettingsLock&) = delete;
  AssistantSettingsLock& operator=(const AssistantSettingsLock&) = delete;

 private:
  int fd_ = -1;
};

// Opens its latch when the operation holding it ends, however it ends.
struct AssistantTurnEnd {
  Latch latch;
  ~AssistantTurnEnd() { latch.open(); }
};

std::string_view assistantServersKey(AssistantClient client) {
  return client == AssistantClient::claude ? "mcpServers" : "mcp_servers";
}

// These names go into receipt file names and into the receipts themselves, so a changed name would
// leave saved receipts unfound.
QString assistantClientName(AssistantClient client) {
  switch (client) {
    case AssistantClient::hermes: return QStringLiteral("hermes");
    case AssistantClient::claude: return QStringLiteral("claude");
    case AssistantClient::codex: return QStringLiteral("codex");
  }
  return {};
}

QString assistantClientDisplayName(AssistantClient client) {
  switch (client) {
    case AssistantClient::hermes: return QStringLiteral("Hermes");
    case AssistantClient::claude: return QStringLiteral("Claude Desktop");
    case AssistantClient::codex: return QStringLiteral("ChatGPT desktop / Codex");
  }
  return {};
}

AssistantConnections::AssistantConnections(const AssistantFileAccess& files, QString profileFolder,
                                           channel::Clock& clock, Environment environment,
                                           AssistantCodexConfiguration::BridgeLookup bridge)
    : files_(files), profileFolder_(std::move(profileFolder)), environment_(environment),
      codex_(std::move(environment), clock, std::move(bridge)) {}

// For an unsupported client target throws before it looks at any path, and status answers without
// touching a file.
bool AssistantConnections::supported(AssistantClient client) const { return client != AssistantClient::claude; }

QString AssistantConnections::home() const {
  const auto found = environment_.find(QStringLiteral("HOME"));
  return found == environment_.end() ? QString() : found->second;
}

// Finds the settings file. A path stored in a receipt wins over the environment, so a connection
// is undone where it was made; otherwise the client's variable decides, then its default folder.
// The closing checks apply to all of these sources, since a receipt and a variable can hold any
// text.
QString AssistantConnections::target(AssistantClient client, const std::optional<QString>& stored) const {
  const QString homeFolder = home();
  if (!supported(client)) throw Failures::platformUnavailable();
  if (homeFolder.isEmpty() || !QDir::isAbsolutePath(homeFolder)) throw Failures::homeUnavailable();
  const auto variable = [this](const char* name) {
    const auto found = environment_.find(QString::fromLatin1(name));
    return found == environment_.end() ? QString() : found->second;
  };
  QString path;
  if (stored) {
    path = *stored;
  } else if (client == AssistantClient::codex) {
    QString folder = variable("CODEX_HOME");
    // With neither a stored path nor CODEX_HOME, a home of /home/a gives
    // /home/a/.codex/config.toml.
    if (folder.isEmpty()) folder = homeFolder + QStringLiteral("/.codex");
    if (!QDir::isAbsolutePath(folder)) throw Failures::codexOutside();
    path = folder + QStringLiteral("/config.toml");
  } else {
    QString hermesHome = variable("HERMES_HOME");
    if (!hermesHome.trimmed().isEmpty()) {
      // With home /home/a, "~/work" becomes /home/a/work. The trimmed copy above serves only the
      // test for blank text.
      if (hermesHome.startsWith(QStringLiteral("~/"))) hermesHome = homeFolder + "/" + hermesHome.mid(2);
    } else {
      hermesHome = homeFolder + QStringLiteral("/.hermes");
      // A file holding "work" leads to profiles/work/config.yaml under .hermes; a missing or blank
      // file, or "default", stays with .hermes/config.yaml.
      const std::optional<std::string> active = read(hermesHome + QStringLiteral("/active_profile"), kActiveProfileLimit);
      const QString name = active ? QString::fromStdString(*active).trimmed() : QString();
      if (!name.isEmpty() && name != QStringLiteral("default")) {
        static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_-]{1,64}\\z"));
        // The name becomes a folder name, so slashes and dots must not get into it.
        if (!pattern.match(name).hasMatch()) throw Failures::hermesProfile();
        hermesHome += QStringLiteral("/profiles/") + name;
      }
    }
    path = hermesHome + QStringLiteral("/config.yaml");
  }
  const QString cleanHome = QDir::cleanPath(homeFolder);
  // The path must already be in its simplest form, which refuses "..", doubled slashes and a
  // trailing slash; otherwise "/home/a/../b/config.toml" would pass the prefix test for /home/a.
  // The slash added to the home folder keeps /home/ab from counting as inside /home/a. For a home
  // of "/" the slash is already there.
  if (!QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path || QFileInfo(path).fileName() != fileNameOf(client) ||
      !path.startsWith(cleanHome == "/" ? cleanHome : cleanHome + "/")) {
    throw Failures::unsafeTarget();
  }
  // The tests above look at text alone; a link on the way could still lead out of the home folder.
  files_.checkNoLinks(path);
  return path;
}

// Refuses a stored Codex path once the environment points to another profile. connect and status
// call this, but disconnect does not, so an old connection can still be removed after a switch.
void AssistantConnections::currentProfile(AssistantClient client, const QString& path) const {
  if (client != AssistantClient::codex) return;
  if (target(client, std::nullopt) != path) throw Failures::profileChanged();
}

// None means that there is no file, which callers keep apart from an empty one: the result is also
// handed to replace as the former content.
std::optional<std::string> AssistantConnections::read(const QString& file, qint64 limit) const {
  files_.checkNoLinks(file);
  QFile handle(file);
  if (!handle.exists()) return std::nullopt;
  if (handle.size() > limit) throw Failures::tooLarge();
  // Not a StorageFailure: connect and disconnect turn this into the busy failure, and status into
  // a message of its own.
  if (!handle.open(QIODevice::ReadOnly)) throw std::system_error(std::make_error_code(std::errc::io_error));
  // Asks for one byte more than allowed, so a file that grew after the size test is still noticed.
  // With a limit of 10, getting 11 bytes means too large.
  const QByteArray bytes = handle.read(limit + 1);
  if (bytes.size() > limit) throw Failures::tooLarge();
  std::string text = bytes.toStdString();
  if (!core::text::is_valid_utf8(text)) throw Failures::notUtf8();
  return text;
}

// Brings the three formats to one shape: a map in which the client's servers key, when present,
// holds a map. No text at all counts as an empty configuration.
QCoro::Task<Value> AssistantConnections::parse(AssistantClient client, std::optional<std::string> text) const {
  if (client == AssistantClient::codex) {
    std::string document = text.value_or(std::string());
    co_return co_await codex_.parse(std::move(document));
  }
  const std::string_view serversKey = assistantServersKey(client);
  std::optional<Value> loaded;
  if (client == AssistantClient::hermes) {
    loaded = yaml::load(text.value_or(std::string()));
    // An empty YAML document loads as null and is treated as an empty map.
    if (loaded && loaded->is_null()) loaded = Value::object();
  } else if (text) {
    auto parsed = core::json::parse(*text, 70);
    std::size_t count = 0;
    // Text that parses but exceeds the limits leaves the result unset and so ends as malformed
    // too.
    if (parsed && withinLimits(*parsed, 0, count)) loaded = std::move(*parsed);
  } else {
    loaded = Value::object();
  }
  if (!loaded) throw Failures::malformed();
  co_return checkedView(std::move(*loaded), serversKey);
}

bool AssistantConnections::equal(const Value& a, const Value& b) { return core::json::equal_by_name(a, b); }

// Builds the new text without writing a file. For YAML and JSON the result is then parsed again
// and must hold just the wanted entry, with everything else equal to before; Codex text is
// returned as the bridge exchange delivers it.
QCoro::Task<std::string> AssistantConnections::edit(AssistantClient client, std::optional<std::string> text,
                                                    std::optional<Value> entry) const {
  if (client == AssistantClient::codex) co_return co_await codex_.edit(std::move(text), std::move(entry));
  const std::string_view serversKey = assistantServersKey(client);
  Value old;
  std::string edited;
  if (client == AssistantClient::hermes) {
    // One load gives both the view and the marks of the splice.
    const std::string source = text.value_or(std::string());
    std::optional<yaml::Loaded> loaded = yaml::loadDocument(source);
    if (!loaded) throw Failures::malformed();
    Value values = loaded->takeValue();
    if (values.is_null()) values = Value::object();
    old = checkedView(std::move(values), serversKey);
    // Works on the source text with the marks of the load, rather than writing all values out
    // again. No entry asks for removal.
    std::optional<std::string> spliced = yaml::setEntry(source, *loaded, serversKey, "quadrel", entry);
    if (!spliced) throw Failures::hermesUnsafe();
    edited = std::move(*spliced);
  } else {
    old = co_await parse(client, text);
    const Value* found = old.find(serversKey);
    Value servers = found ? *found : Value::object();
    if (entry) {
      servers.set("quadrel", *entry);
    } else {
      removeMember(servers, "quadrel");
    }
    // Changes a copy, because the old view is still needed for the comparison at the end. If the
    // last server was removed, the key stays with an empty map, which sameOthers treats like a
    // missing key.
    Value whole = old;
    whole.set(serversKey, std::move(servers));
    writeIndented(whole, 0, edited);
    edited += "\n";
  }
  // Runs before the check, so whatever it returns has to pass the same comparison.
  if (editedText) edited = editedText(std::move(edited));
  Value fresh;
  try {
    fresh = co_await parse(client, edited);
  } catch (const StorageFailure&) {
    // The user's own text was readable, so a failure here comes from the edit and is not reported
    // as a malformed file.
    throw Failures::wouldAffectOthers();
  }
  const std::optional<Value> written = serversEntry(fresh, serversKey);
  // With an entry given it must be present and equal; with none it must be gone.
  const bool entryRight = entry ? written && equal(*written, *entry) : !written;
  if (!entryRight || !sameOthers(old, fresh, serversKey)) throw Failures::wouldAffectOthers();
  co_return std::string(edited);
}

// Checks the id before it enters the path. For Hermes the name is "connection-hermes-", the id and
// ".json".
QString AssistantConnections::receipt(AssistantClient client, const QString& id) const {
  if (!isUuid(id)) throw Failures::badId();
  return QDir(profileFolder_).filePath(QStringLiteral("connection-") + assistantClientName(client) + "-" + id +
                                       QStringLiteral(".json"));
}

// None when no receipt exists. One that does exist must name this client and this id, so a receipt
// copied under another name is refused.
std::optional<Value> AssistantConnections::loadReceipt(AssistantClient client, const QString& id) const {
  const std::optional<std::string> text = read(receipt(client, id), kReceiptLimit);
  if (!text) return std::nullopt;
  auto parsed = core::json::parse(*text);
  const Value* name = parsed && parsed->is_object() ? parsed->find("client") : nullptr;
  const Value* owner = parsed && parsed->is_object() ? parsed->find("id") : nullptr;
  const Value* path = parsed && parsed->is_object() ? parsed->find("path") : nullptr;
  const Value* entry = parsed && parsed->is_object() ? parsed->find("entry") : nullptr;
  // Callers read the path and entry of a loaded receipt without testing them again and rely on
  // these checks.
  if (!name || !owner || !path || !entry || *name != Value(assistantClientName(client).toStdString()) ||
      *owner != Value(id.toStdString()) || !path->is_string() || !entry->is_object()) {
    throw Failures::receiptChanged();
  }
  return std::move(*parsed);
}

// Looks for the receipt of a connection that is no longer granted but whose entry still stands in
// the settings. connectNow may replace such an entry as its own leftover instead of reporting a
// conflict.
std::optional<QString> AssistantConnections::revokedOwner(AssistantClient client, const QString& path,
                                                          const std::optional<Value>& current,
                                                          const std::vector<QString>& grantIds) const {
  if (!current || !QFileInfo(profileFolder_).isDir()) return std::nullopt;
  const QStringList names =
      QDir(profileFolder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  // Counts all names in the folder, hidden ones and profiles included, not just receipts.
  if (names.size() > kFolderEntryLimit) throw Failures::tooManyRecords();
  const QRegularExpression pattern(QStringLiteral("^connection-") + assistantClientName(client) +
                                   QStringLiteral("-([0-9a-f-]{36})\\.json\\z"));
  for (const QString& name : names) {
    // Looser than isUuid: 36 hyphens would match here. loadReceipt then refuses the id, and the
    // handler below skips the file.
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) continue;
    const QString owner = match.captured(1);
    // An owner that still has its grant is a live connection, and its entry must not be taken
    // over.
    if (std::find(grantIds.begin(), grantIds.end(), owner) != grantIds.end()) continue;
    std::optional<Value> found;
    try {
      found = loadReceipt(client, owner);
    } catch (const StorageFailure&) {
      // One bad receipt must not block the search through the others, so it is logged and passed
      // over.
      logCaught();
      continue;
    }
    if (!found) continue;
    // Both must match: the same entry in another settings file says nothing about this one.
    if (*found->find("path") == Value(path.toStdString()) && equal(*found->find("entry"), *current)) {
      return receipt(client, owner);
    }
  }
  return std::nullopt;
}

QCoro::Task<std::optional<Value>> AssistantConnections::currentEntry(AssistantClient client,
                                                                    const std::optional<std::string>& text) const {
  const Value parsed = co_await parse(client, text);
  co_return serversEntry(parsed, assistantServersKey(client));
}

// Undoes what connectNow wrote. It reads the file again and edits that text, so changes made to
// other settings in the meantime survive. No previous entry means that the new one is removed.
QCoro::Task<> AssistantConnections::rollBack(AssistantClient client, QString path, Value entry,
                                             std::optional<Value> previous) const {
  const std::optional<std::string> text = read(path);
  const std::optional<Value> now = co_await currentEntry(client, text);
  // Anything but the entry just written means that the replacement never happened or someone has
  // changed it since; either way the file is left alone.
  if (!now || !equal(*now, entry)) co_return;
  std::string restored = co_await edit(client, text, std::move(previous));
  co_await files_.replace(path, std::move(restored), text);
}

QCoro::Task<AssistantConnectionResult> AssistantConnections::connect(AssistantClient client, QString id, Value entry,
                                                                     std::vector<QString> grantIds,
                                                                     std::function<bool()> stillAllowed,
                                                                     bool refreshExisting) {
  // Its destructor opens the latch on return and on exception alike; without that, one failed call
  // would block all later ones.
  AssistantTurnEnd mine;
  const Latch previous = takeTurn(mine.latch);
  co_await previous;
  try {
    // Awaited inside the try, so that exceptions from the inner coroutine arrive at this handler.
    co_return co_await connectNow(client, std::move(id), std::move(entry), std::move(grantIds),
                                  std::move(stillAllowed), refreshExisting);
  } catch (const std::system_error&) {
    throw Failures::busy();
  }
}

// Makes all checks and builds the new text before the first write. The receipt is written ahead of
// the settings, so if the work stops between the two, an entry in the settings still has a receipt
// by which a later call can recognise it.
QCoro::Task<AssistantConnectionResult> AssistantConnections::connectNow(AssistantClient client, QString id,
                                                                        Value entry, std::vector<QString> grantIds,
                                                                        std::function<bool()> stillAllowed,
                                                                        bool refreshExisting) {
  if (client == AssistantClient::codex && !codex_.installed()) throw Failures::codexMissing();
  const std::optional<Value> saved = loadReceipt(client, id);
  // A refresh is for connections that already exist: it needs both a receipt and a live grant, and
  // otherwise ends without touching the settings.
  if (refreshExisting &&
      (!saved || std::find(grantIds.begin(), grantIds.end(), id) == grantIds.end())) {
    co_return AssistantConnectionResult{false, false, QStringLiteral("No existing connection."), std::nullopt};
  }
  std::optional<QString> stored;
  if (saved) stored = QString::fromStdString(saved->find("path")->as_string());
  const QString path = target(client, stored);
  currentProfile(client, path);
  if (!folderExists(path)) throw Failures::folderMissing();
  const Value* command = entry.is_object() ? entry.find("command") : nullptr;
  // The arguments are fixed by the id: "--profile" and the absolute path of the file named after
  // the id in the profile folder. An entry for another profile is refused.
  Value expectedArgs = Value::array();
  expectedArgs.push("--profile");
  expectedArgs.push(QDir(profileFolder_).absoluteFilePath(id + QStringLiteral(".json")).toStdString());
  const Value* args = entry.is_object() ? entry.find("args") : nullptr;
  // Exactly two members, command and args, so nothing else can slip into the assistant's settings.
  if (!entry.is_object() || entry.as_object().size() != 2 || !command || !command->is_string() ||
      !QDir::isAbsolutePath(QString::fromStdString(command->as_string())) || !args || *args != expectedArgs) {
    throw Failures::badEntry();
  }

  // Held until the coroutine ends, across all its awaits. The text is read after this point, so
  // other holders of the lock cannot change it between reading and replacing.
  const AssistantSettingsLock lock(files_, path);
  const std::optional<std::string> text = read(path);
  const std::optional<Value> current = co_await currentEntry(client, text);
  const Value* savedEntry = saved ? saved->find("entry") : nullptr;
  if (refreshExisting) {
    const Value* savedArgs = savedEntry && savedEntry->is_object() ? savedEntry->find("args") : nullptr;
    // A refresh goes ahead only if the settings still hold the receipt's entry with the expected
    // arguments. The new entry has passed the same test, so just the command can differ, as when
    // the program moved from /opt/a to /opt/b.
    if (!current || !savedEntry || !savedEntry->is_object() || savedEntry->as_object().size() != 2 ||
        !equal(*current, *savedEntry) || !savedArgs || !equal(*savedArgs, expectedArgs)) {
      co_return AssistantConnectionResult{false, false, QStringLiteral("Assistant settings were left unchanged."),
                                          path};
    }
    // Already up to date: neither the receipt nor the settings are written.
    if (equal(*current, entry)) co_return AssistantConnectionResult{false, true, savedMessage(client), path};
  }
  const std::optional<QString> owner = revokedOwner(client, path, current, grantIds);
  // A different entry may be replaced in two cases: it equals this connection's own receipt for
  // the same path, or it belongs to a revoked owner. Anything else was put there or edited by
  // someone else and is a conflict.
  if (current && !equal(*current, entry)) {
    const bool samePath = saved && saved->find("path")->as_string() == path.toStdString();
    const bool ours = samePath && savedEntry && equal(*current, *savedEntry);
    if (!ours && !owner) throw Failures::conflict();
  }
  // Access can change during any await, so the question is put three times: before the edit,
  // before the settings are replaced, and after.
  if (!stillAllowed()) throw Failures::pausedBefore();
  const std::optional<Value> newEntry = entry;
  // Comes before the receipt, so an edit that fails leaves both files as they were.
  std::string newText = co_await edit(client, text, newEntry);
  if (!QDir().mkpath(profileFolder_)) throw Failures::busy();
  co_await files_.protect(profileFolder_);
  const QString receiptFile = receipt(client, id);
  const std::optional<std::string> oldReceipt = read(receiptFile, kReceiptLimit);
  Value record = Value::object();
  record.set("client", assistantClientName(client).toStdString());
  record.set("id", id.toStdString());
  record.set("path", path.toStdString());
  record.set("entry", entry);
  std::string recordText = *core::json::write(record);
  co_await files_.replace(receiptFile, std::move(recordText), oldReceipt, true);

  bool changed = false;
  std::exception_ptr failure;
  try {
    if (!stillAllowed()) throw Failures::pausedBefore();
    // When the right entry is already there, the settings file stays untouched and only the
    // receipt is renewed.
    if (!current || !equal(*current, entry)) {
      co_await files_.replace(path, std::move(newText), text);
      changed = true;
    }
    // Access withdrawn while the file was being replaced counts as a failure, so the new entry is
    // taken out again below.
    if (!stillAllowed()) throw Failures::pausedAfter();
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the exception is kept and the rollback runs
    // after it.
    failure = std::current_exception();
  }
  if (failure) {
    // If the entry was there before, this call did not write it and there is nothing to undo.
    if (!current || !equal(*current, entry)) {
      try {
        co_await rollBack(client, path, entry, current);
      } catch (...) {
        // A failed rollback is only logged; the caller gets the first failure, which tells why the
        // connection did not come about.
        logCaught();
      }
    }
    std::rethrow_exception(failure);
  }
  // The revoked receipt goes last, once the new connection stands. It can be the very file written
  // above, when this id is not among the grants, and must then stay.
  if (owner && *owner != receiptFile) QFile::remove(*owner);
  co_return AssistantConnectionResult{changed, true, savedMessage(client), path};
}

// Shares its turn with connect, so the two never edit settings at the same time within this
// process. The last parameter has no effect.
QCoro::Task<AssistantConnectionResult> AssistantConnections::disconnect(AssistantClient client, QString id, bool) {
  AssistantTurnEnd mine;
  const Latch previous = takeTurn(mine.latch);
  co_await previous;
  try {
    co_return co_await disconnectNow(client, std::move(id));
  } catch (const std::system_error&) {
    throw Failures::busy();
  }
}

// Removes the entry only if it still equals the receipt. Without a receipt nothing is known to be
// ours, so an entry added by hand is left alone.
QCoro::Task<AssistantConnectionResult> AssistantConnections::disconnectNow(AssistantClient client, QString id) {
  const std::optional<Value> saved = loadReceipt(client, id);
  if (!saved) co_return AssistantConnectionResult{false, false, kRemoved, std::nullopt};
  const std::optional<QString> stored = QString::fromStdString(saved->find("path")->as_string());
  // The stored path goes through all the checks of target again before any file is touched.
  const QString path = target(client, stored);
  const QString receiptFile = receipt(client, id);
  // With the settings folder gone there is no entry left to remove, so dropping the receipt
  // completes the work.
  if (!folderExists(path)) {
    QFile::remove(receiptFile);
    co_return AssistantConnectionResult{false, false, kRemoved, std::nullopt};
  }
  const AssistantSettingsLock lock(files_, path);
  const std::optional<std::string> text = read(path);
  const std::optional<Value> current = co_await currentEntry(client, text);
  // An entry edited by the user is kept, and its receipt with it.
  if (current && !equal(*current, *saved->find("entry"))) {
    co_return AssistantConnectionResult{
        false, false,
        QStringLiteral("Access revoked. Your edited client connection was preserved; remove it in the assistant\u2019s "
                       "settings if it is no longer needed."),
        path};
  }
  // If the entry has already been removed by hand, just the receipt is deleted and the result
  // reports no change.
  if (current) {
    const std::optional<Value> none;
    std::string newText = co_await edit(client, text, none);
    co_await files_.replace(path, std::move(newText), text);
  }
  // Comes after the replacement: if that throws, the receipt is still there and the call can be
  // repeated.
  QFile::remove(receiptFile);
  co_return AssistantConnectionResult{current.has_value(), false,
                                      QStringLiteral("Access revoked. Restart the assistant or reload its connections."),
                                      path};
}

// Gives a status with a message where the other operations throw, for a StorageFailure and a
// system error alike.
QCoro::Task<AssistantConnectionStatus> AssistantConnections::status(AssistantClient client, std::optional<QString> id) {
  if (!supported(client)) {
    co_return AssistantConnectionStatus{
        false, false, false,
        client == AssistantClient::claude ? QStringLiteral("Claude Desktop connection is available on macOS and Windows.")
                                          : QStringLiteral("Connect assistants from a desktop app.")};
  }
  if (client == AssistantClient::codex && !codex_.installed()) {
    co_return AssistantConnectionStatus{true, false, false,
                                        QStringLiteral("Install ChatGPT desktop or Codex CLI, open it once, then check "
                                                       "connections again. ChatGPT web is separate.")};
  }
  std::optional<QString> message;
  try {
    co_return co_await statusNow(client, std::move(id));
  } catch (const StorageFailure& failure) {
    message = failure.message();
  } catch (const std::system_error&) {
    message = QStringLiteral("Could not access the assistant settings. Close its settings window and retry.");
  }
  // A failed check reads as supported, but neither available nor connected.
  co_return AssistantConnectionStatus{true, false, false, *message};
}

// Reads without the lock and writes nothing. An id picks the receipt and with it the stored path;
// without an id the current profile is looked at.
QCoro::Task<AssistantConnectionStatus> AssistantConnections::statusNow(AssistantClient client,
                                                                      std::optional<QString> id) {
  std::optional<Value> saved;
  if (id) saved = loadReceipt(client, *id);
  std::optional<QString> stored;
  if (saved) stored = QString::fromStdString(saved->find("path")->as_string());
  const QString path = target(client, stored);
  currentProfile(client, path);
  const bool available = folderExists(path);
  std::optional<std::string> text;
  // Without the folder the text stays none, which parse takes as an empty configuration, so the
  // entry comes out missing and no failure is raised.
  if (available) text = read(path);
  const std::optional<Value> current = co_await currentEntry(client, text);
  // Needs a receipt and an equal entry; an entry that was edited, or one without a receipt, shows
  // as ready to connect.
  const bool connected = saved && current && equal(*saved->find("entry"), *current);
  QString message = connected ? savedMessage(client)
                    : available ? QStringLiteral("Ready to connect.")
                                : QStringLiteral("Open ") + assistantClientDisplayName(client) +
                                      QStringLiteral(" once, then check connections again.");
  co_return AssistantConnectionStatus{true, available, connected, message};
}

}  // namespace zelvan::ui
