/*
 * Packs each kind of answer into a CallResult and passes it to the shared PendingCall, whose
 * result tells whether the answer counted. A Reply that was moved from holds no call, so answering
 * it returns false.
 */
#include "reply.h"

#include "pending_call.h"

namespace channel {

Reply::Reply(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

bool Reply::success(Value&& value) {
  CallResult result;
  result.value = std::move(value);
  return answer(std::move(result));
}
bool Reply::success(const Value& value) { return success(Value(value)); }
bool Reply::error(std::string code, std::string message) {
  return answer(CallResult::error(std::move(code), std::move(message)));
}
bool Reply::notImplemented() { return answer(CallResult::notImplemented()); }

bool Reply::answer(CallResult result) { return call_ && call_->answer(std::move(result)); }

}  // namespace channel
