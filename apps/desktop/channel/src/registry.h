// Named method channels. A handler is set for a channel name; a call names
// the channel, a method and its arguments, and awaits one CallResult:
// success, error, not implemented, no handler (at once, when the channel has
// none) or timed out (after the call's time-out, 4 s unless given). An answer
// that comes after the time-out goes to the call's `lateReply` only.
//
// Registry is abstract so that the user interface, a library of its own,
// calls through the host's copy.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clock.h"
#include "reply.h"

namespace channel {

using Handler = std::function<void(const std::string& method, Value arguments, Reply reply)>;
using LateReply = std::function<void(CallResult)>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{4000};

class Registry {
 public:
  virtual ~Registry() = default;
  // Replaces any handler of the channel.
  virtual void setHandler(const std::string& channel, Handler handler) = 0;
  virtual void clearHandler(const std::string& channel) = 0;
  virtual QCoro::Task<CallResult> invoke(std::string channel, std::string method, Value arguments,
                                         std::chrono::milliseconds timeout = kDefaultTimeout,
                                         LateReply lateReply = {}) = 0;
};

// The registry of one process: handlers run on the calling (UI) thread, and
// answers sent from other threads are handed back to it.
class LocalRegistry final : public Registry {
 public:
  // Calls time out on `clock`, which must outlive the registry.
  explicit LocalRegistry(Clock& clock);
  ~LocalRegistry() override;

  void setHandler(const std::string& channel, Handler handler) override;
  void clearHandler(const std::string& channel) override;
  QCoro::Task<CallResult> invoke(std::string channel, std::string method, Value arguments,
                                 std::chrono::milliseconds timeout = kDefaultTimeout,
                                 LateReply lateReply = {}) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace channel
