// Secure key storage in memory for the tests; `broken` makes every call
// fail as a locked keyring does, and `holdWrites` keeps every write waiting
// until the test opens it. And one that answers its first read when the
// test says so.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage_scheduler.h"
#include "vault/vault_access.h"

namespace zelvan::testing {

class MemoryKeyStorage final : public ui::SecureKeyStorage {
 public:
  std::map<QString, std::string> entries;
  bool broken = false;
  int writes = 0;
  // While set and not yet opened, a write waits for it before it stores;
  // `heldWrites` names the entries of the writes waiting.
  std::optional<ui::Latch> holdWrites;
  QStringList heldWrites;

  QCoro::Task<std::optional<std::string>> read(QString name) override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    const auto found = entries.find(name);
    if (found == entries.end()) co_return std::nullopt;
    co_return std::optional<std::string>(found->second);  // a copy: the task moves what it is given
  }
  QCoro::Task<> write(QString name, std::string value) override {
    if (broken) throw ui::SecureStorageError("The keyring is locked.");
    if (holdWrites) {
      const ui::Latch held = *holdWrites;
      heldWrites.push_back(name);
      co_await held;
      heldWrites.removeOne(name);
    }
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

// A keyring that answers its first read only when the test says so.
class SilentKeyStorage final : public ui::SecureKeyStorage {
 public:
  ui::OneShot<std::optional<std::string>> answer;
  bool asked = false;

  QCoro::Task<std::optional<std::string>> read(QString) override {
    asked = true;
    co_return co_await answer;
  }
  QCoro::Task<> write(QString, std::string) override { throw ui::SecureStorageError("unexpected write"); }
  QCoro::Task<> remove(QString) override { throw ui::SecureStorageError("unexpected removal"); }
  QCoro::Task<std::vector<QString>> names() override { co_return std::vector<QString>{}; }
};

}  // namespace zelvan::testing
