// What the controller asks of the recovery of recordings from an old
// server.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

#include "json/value.h"

namespace zelvan::ui {

class NotebookBackend;

// The recovery of recordings from an old server, made for the settings'
// "lan" object.
class LegacyRecovery {
 public:
  using Progress = std::function<void(const QString&)>;
  virtual ~LegacyRecovery() = default;
  // Restores what the old server holds and answers the summary text.
  virtual QCoro::Task<QString> recover(NotebookBackend& backend, Progress progress) = 0;
  virtual void close() = 0;
};
using LegacyRecoveryFactory = std::function<std::unique_ptr<LegacyRecovery>(core::json::Value lan)>;

}  // namespace zelvan::ui
