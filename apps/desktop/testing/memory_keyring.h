// Secure key storage in memory, for tests of the notebook key.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>

#include "src/vault_access.h"

namespace desktop_testing {

// Entries in memory; `broken` makes every read and write fail as a locked
// keyring does.
class MemoryKeyring final : public zelvan::ui::SecureKeyStorage {
 public:
  std::map<QString, std::string> entries;
  bool broken = false;
  int writes = 0;

  QCoro::Task<std::optional<std::string>> read(QString name) override {
    if (broken) throw zelvan::ui::SecureStorageError("The keyring is locked.");
    auto found = entries.find(name);
    if (found == entries.end()) co_return std::nullopt;
    co_return std::optional<std::string>(found->second);  // a copy: the task moves what it is given
  }
  QCoro::Task<> write(QString name, std::string value) override {
    if (broken) throw zelvan::ui::SecureStorageError("The keyring is locked.");
    ++writes;
    entries[name] = std::move(value);
    co_return;
  }
};

}  // namespace desktop_testing
