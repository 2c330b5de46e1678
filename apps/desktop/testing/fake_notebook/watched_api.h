// A request interface in front of another (the real engine's backend, or a
// scripted one) that logs every request in order and lets a test look at
// the world as each request leaves: `onRequest` runs before it is passed on.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

#include "engine/backend.h"
#include "json/write.h"

namespace zelvan::testing {

class WatchedApi final : public ui::NotebookApi {
 public:
  using Value = core::json::Value;

  explicit WatchedApi(ui::NotebookApi& inner) : inner_(inner) {}

  QCoro::Task<Value> call(Value request) override {
    note(request);
    co_return co_await inner_.call(std::move(request));
  }
  QCoro::Task<Value> callWhile(Value request, std::function<bool()> allowed) override {
    note(request);
    co_return co_await inner_.callWhile(std::move(request), std::move(allowed));
  }

  std::function<void(const Value&)> onRequest;

  const std::vector<Value>& requests() const { return log_; }
  // The requests as "family/command" names.
  QStringList names() const {
    QStringList out;
    for (const Value& request : log_) {
      const auto [family, name] = ui::workClassNames(request);
      out << QString::fromStdString(family + "/" + name);
    }
    return out;
  }
  // The requests' "command" objects of one command name, as JSON texts.
  QStringList commands(const std::string& name) const {
    QStringList out;
    for (const Value& request : log_) {
      if (ui::workClassNames(request).second != name) continue;
      const Value* command = request.find("command");
      out << QString::fromStdString(*core::json::write(command ? *command : request));
    }
    return out;
  }
  void clearLog() { log_.clear(); }

 private:
  void note(const Value& request) {
    log_.push_back(request);
    if (onRequest) onRequest(request);
  }

  ui::NotebookApi& inner_;
  std::vector<Value> log_;
};

}  // namespace zelvan::testing
