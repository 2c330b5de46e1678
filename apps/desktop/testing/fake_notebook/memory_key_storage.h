// Secure key storage in memory for the tests; `broken` makes every call
// fail as a locked keyring does.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault/vault_access.h"

namespace zelvan::testing {

class MemoryKeyStorage final : public ui::SecureKeyStorage {
 public:
  std::map<QString, std::string> entries;
  bool broken = false;
  int writes = 0;

  QCoro::Task<std::optional<std::string>> read(QString name) override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    const auto found = entries.find(name);
    if (found == entries.end()) co_return std::nullopt;
    co_return std::optional<std::string>(found->second);  // a copy: the task moves what it is given
  }
  QCoro::Task<> write(QString name, std::string value) override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    ++writes;
    entries[name] = std::move(value);
    co_return;
  }
  QCoro::Task<> remove(QString name) override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    entries.erase(name);
    co_return;
  }
  QCoro::Task<std::vector<QString>> names() override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    std::vector<QString> all;
    for (const auto& entry : entries) all.push_back(entry.first);
    co_return all;
  }
};

}  // namespace zelvan::testing
