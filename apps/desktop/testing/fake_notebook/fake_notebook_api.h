// The request interface of the screens, scripted by a test. Every request is
// logged as the engine's zelvan_call would receive it ({"op": family,
// "command": map}). A request that a standing answer covers is answered at
// once; every other is held until the test releases it with data or fails
// it with a StorageFailure, in any order it likes.
#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelvan::testing {

class FakeNotebookApi final : public ui::NotebookApi {
 public:
  using Value = core::json::Value;

  FakeNotebookApi() = default;
  FakeNotebookApi(const FakeNotebookApi&) = delete;
  FakeNotebookApi& operator=(const FakeNotebookApi&) = delete;
  // Requests still held fail "closed", so that no waiter is left behind.
  ~FakeNotebookApi() override {
    for (Held& held : std::exchange(held_, {})) held.reply.fail(ui::StorageFailure::closed());
  }

  QCoro::Task<Value> call(Value request) override {
    const std::size_t index = log_.size();
    log_.push_back(request);
    if (const Standing* standing = standingFor(request)) {
      if (standing->failure) throw *standing->failure;
      co_return standing->data;
    }
    ui::OneShot<Value> reply;
    held_.push_back({index, reply});
    co_return co_await reply;
  }

  // Answers every later request of a family and command name (the
  // command's "action", else its "op") with this data, or with a failure.
  void answer(const std::string& family, const std::string& name, Value data) {
    standing_.push_back({family, name, std::move(data), std::nullopt});
  }
  void refuse(const std::string& family, const std::string& name, ui::StorageFailure failure) {
    standing_.push_back({family, name, Value(), std::move(failure)});
  }
  // Stops answering a family and command name at once: its requests are held.
  void forget(const std::string& family, const std::string& name) {
    std::erase_if(standing_, [&](const Standing& s) { return s.family == family && s.name == name; });
  }

  // Every request so far, in the order they came.
  const std::vector<Value>& requests() const { return log_; }
  QStringList texts() const {
    QStringList out;
    for (const Value& request : log_) out << QString::fromStdString(*core::json::write(request));
    return out;
  }
  // The requests from `from` on, as the names "family/command".
  QStringList names(std::size_t from = 0) const {
    QStringList out;
    for (std::size_t i = from; i < log_.size(); ++i) {
      const auto [family, name] = ui::workClassNames(log_[i]);
      out << QString::fromStdString(family + "/" + name);
    }
    return out;
  }
  void clearLog() { log_.clear(); }

  // The log indices of the requests still held, oldest first.
  std::vector<std::size_t> held() const {
    std::vector<std::size_t> out;
    for (const Held& held : held_) out.push_back(held.index);
    return out;
  }
  // The log index of the newest held request of a family and command name.
  std::size_t heldIndex(const std::string& family, const std::string& name) const {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (matches(log_[it->index], family, name)) return it->index;
    }
    throw std::logic_error("no held request " + family + "/" + name);
  }

  // Completes the held request at log index `index`.
  void release(std::size_t index, Value data) { take(index).complete(std::move(data)); }
  // Fails it with a StorageFailure, or with any other failure.
  template <class E>
  void fail(std::size_t index, E failure) {
    take(index).fail(std::make_exception_ptr(std::move(failure)));
  }
  // The same for the newest held request of a family and command name.
  void release(const std::string& family, const std::string& name, Value data) {
    release(heldIndex(family, name), std::move(data));
  }
  template <class E>
  void fail(const std::string& family, const std::string& name, E failure) {
    fail(heldIndex(family, name), std::move(failure));
  }

  static Value json(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed) throw std::invalid_argument("bad JSON in a test: " + std::string(text));
    return std::move(*parsed);
  }
  // True when a request equals the JSON text, members matched by name.
  static bool same(const Value& request, std::string_view expected) {
    return core::json::equal_by_name(request, json(expected));
  }

 private:
  struct Standing {
    std::string family;
    std::string name;
    Value data;
    std::optional<ui::StorageFailure> failure;
  };
  struct Held {
    std::size_t index;
    ui::OneShot<Value> reply;
  };

  static bool matches(const Value& request, const std::string& family, const std::string& name) {
    const auto [op, command] = ui::workClassNames(request);
    return op == family && command == name;
  }
  const Standing* standingFor(const Value& request) const {
    for (auto it = standing_.rbegin(); it != standing_.rend(); ++it) {
      if (matches(request, it->family, it->name)) return &*it;
    }
    return nullptr;
  }
  ui::OneShot<Value> take(std::size_t index) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->index == index) {
        ui::OneShot<Value> reply = it->reply;
        held_.erase(it);
        return reply;
      }
    }
    throw std::logic_error("request " + std::to_string(index) + " is not held");
  }

  std::vector<Value> log_;
  std::vector<Standing> standing_;
  std::vector<Held> held_;
};

}  // namespace zelvan::testing
