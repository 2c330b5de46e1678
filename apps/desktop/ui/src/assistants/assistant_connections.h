// The bridge program's server entry "quadrel" in the outside assistant
// clients' own configuration files: where each file lies, how it is read,
// parsed and edited so that nothing but that entry changes, and the
// connect, disconnect and status flows with their receipts and lock files.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/assistant_codex_configuration.h"
#include "assistants/assistant_file_access.h"
#include "assistants/assistant_settings_access.h"
#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

enum class AssistantClient { hermes, claude, codex };

// Every client, in the order in which they are always gone through.
inline constexpr AssistantClient kAssistantClients[] = {AssistantClient::hermes, AssistantClient::claude,
                                                        AssistantClient::codex};

// The client's name in receipts ("hermes", "claude", "codex").
QString assistantClientName(AssistantClient client);
QString assistantClientDisplayName(AssistantClient client);
// The key of the servers' table in the client's file.
std::string_view assistantServersKey(AssistantClient client);

struct AssistantConnectionResult {
  bool changed = false;
  bool connected = false;
  QString message;
  std::optional<QString> path;
};

struct AssistantConnectionStatus {
  bool supported = false;
  bool available = false;
  bool connected = false;
  QString message;
};

class AssistantConnections {
 public:
  using Environment = AssistantCodexConfiguration::Environment;

  static constexpr qint64 kFileLimit = 1048576;
  static constexpr qint64 kActiveProfileLimit = 256;
  static constexpr qint64 kReceiptLimit = 32768;
  static constexpr int kFolderEntryLimit = 512;

  // The environment is read once: "HOME", "HERMES_HOME", "CODEX_HOME" and
  // "PATH".
  AssistantConnections(const AssistantFileAccess& files, QString profileFolder, channel::Clock& clock,
                       Environment environment = AssistantCodexConfiguration::processEnvironment(),
                       AssistantCodexConfiguration::BridgeLookup bridge = {});

  // Writes this grant's entry into the client's file. `grantIds` are the
  // grants that exist now; `stillAllowed` is asked before the receipt is
  // written, before the file is replaced and after. With `refreshExisting`
  // only an entry that this grant wrote earlier is brought up to date.
  QCoro::Task<AssistantConnectionResult> connect(AssistantClient client, QString id, core::json::Value entry,
                                                 std::vector<QString> grantIds, std::function<bool()> stillAllowed,
                                                 bool refreshExisting = false);
  QCoro::Task<AssistantConnectionResult> disconnect(AssistantClient client, QString id, bool prompt = true);
  QCoro::Task<AssistantConnectionStatus> status(AssistantClient client, std::optional<QString> id);

  // The steps on one client's file.
  bool supported(AssistantClient client) const;
  QString home() const;
  // The client's configuration file (the stored one when given), checked.
  QString target(AssistantClient client, const std::optional<QString>& stored) const;
  void currentProfile(AssistantClient client, const QString& path) const;
  std::optional<std::string> read(const QString& file, qint64 limit = kFileLimit) const;
  QCoro::Task<core::json::Value> parse(AssistantClient client, std::optional<std::string> text) const;
  QCoro::Task<std::string> edit(AssistantClient client, std::optional<std::string> text,
                                std::optional<core::json::Value> entry) const;
  static bool equal(const core::json::Value& a, const core::json::Value& b);
  QString receipt(AssistantClient client, const QString& id) const;

  const AssistantCodexConfiguration& codex() const { return codex_; }
  // A test seam: changes the edited text before it is checked.
  std::function<std::string(std::string)> editedText;

  struct Failures;

 private:
  QCoro::Task<AssistantConnectionResult> connectNow(AssistantClient client, QString id, core::json::Value entry,
                                                    std::vector<QString> grantIds, std::function<bool()> stillAllowed,
                                                    bool refreshExisting);
  QCoro::Task<AssistantConnectionResult> disconnectNow(AssistantClient client, QString id);
  QCoro::Task<AssistantConnectionStatus> statusNow(AssistantClient client, std::optional<QString> id);
  QCoro::Task<std::optional<core::json::Value>> currentEntry(AssistantClient client,
                                                             const std::optional<std::string>& text) const;
  std::optional<core::json::Value> loadReceipt(AssistantClient client, const QString& id) const;
  std::optional<QString> revokedOwner(AssistantClient client, const QString& path,
                                      const std::optional<core::json::Value>& current,
                                      const std::vector<QString>& grantIds) const;
  QCoro::Task<> rollBack(AssistantClient client, QString path, core::json::Value entry,
                         std::optional<core::json::Value> previous) const;

  AssistantFileAccess files_;
  QString profileFolder_;
  Environment environment_;
  [[maybe_unused]] AssistantSettingsAccess access_;
  AssistantCodexConfiguration codex_;
};

}  // namespace zelvan::ui
