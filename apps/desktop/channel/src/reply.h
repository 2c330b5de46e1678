// The answer to one channel call. A handler gets a move-only Reply and
// answers it once, from any thread: success with a value, an error with a
// code and a message, or "not implemented" for a method it does not know.
// The first answer counts; the caller receives it on the UI thread.
#pragma once

#include <memory>
#include <string>

#include "value.h"

namespace channel {

struct CallResult {
  enum class Status { success, error, notImplemented, noHandler, timedOut };
  Status status = Status::success;
  Value value;          // the success value
  std::string code;     // the error's snake_case code
  std::string message;  // the error's sentence

  static CallResult success(Value value) { return {Status::success, std::move(value), {}, {}}; }
  static CallResult error(std::string code, std::string message) {
    return {Status::error, {}, std::move(code), std::move(message)};
  }
  static CallResult notImplemented() { return {Status::notImplemented, {}, {}, {}}; }
  bool ok() const { return status == Status::success; }
};

namespace detail {
class PendingCall;
}

class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::PendingCall> call);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Each returns whether this was the call's first answer (the one that counts).
  bool success(Value&& value = Value());
  bool success(const Value& value);
  bool error(std::string code, std::string message);
  bool notImplemented();

 private:
  bool answer(CallResult result);
  std::shared_ptr<detail::PendingCall> call_;
};

}  // namespace channel
