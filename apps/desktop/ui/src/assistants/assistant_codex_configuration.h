// The coding agent's TOML configuration, read and edited by the bridge
// program in its configuration mode: the whole document goes to the bridge
// and the edited document comes back; this program never parses TOML.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

class AssistantCodexConfiguration {
 public:
  using Environment = std::map<QString, QString>;
  using BridgeLookup = std::function<std::optional<QString>()>;

  static constexpr std::size_t kDocumentLimit = 1048576;
  static constexpr std::size_t kOutputLimit = 7340032;
  static constexpr std::size_t kSearchPathEntries = 128;
  static constexpr std::chrono::seconds kExchangeLimit{5};

  static StorageFailure tooLarge() {
    return {"configuration_too_large", "These assistant settings are too large to update safely."};
  }
  static StorageFailure bridgeUnavailable() {
    return {"bridge_unavailable",
            "This build is missing its assistant settings helper. Install a complete desktop build to connect."};
  }
  static StorageFailure invalidConfiguration() {
    return {"invalid_configuration",
            "The ChatGPT / Codex settings could not be updated safely. Nothing was replaced. Update the desktop "
            "app if needed, then retry."};
  }

  // The process environment, read once; the bridge lookup (the program's
  // own by default) and the clock of the exchange's time limit.
  AssistantCodexConfiguration(Environment environment, channel::Clock& clock, BridgeLookup bridge = {});

  // The process's own environment.
  static Environment processEnvironment();

  // The first Codex program on the search path; none when there is none.
  std::optional<QString> installed() const;
  // {"mcp_servers": {}} or {"mcp_servers": {"quadrel": entry}}.
  QCoro::Task<core::json::Value> parse(std::string document) const;
  // The document (none: no file yet) with the entry set, or removed when
  // none.
  QCoro::Task<std::string> edit(std::optional<std::string> document, std::optional<core::json::Value> entry) const;
  // One exchange with the bridge: its checked answer.
  QCoro::Task<core::json::Value> transform(std::string document, bool edit,
                                           std::optional<core::json::Value> entry) const;

 private:
  Environment environment_;
  channel::Clock& clock_;
  BridgeLookup bridge_;
};

}  // namespace zelvan::ui
