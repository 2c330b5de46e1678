/*
 * Answers for a service without devices or meaning search: one empty device page, and a preference
 * change that is ignored.
 */
#include "search/search_service.h"

namespace zelvan::ui {

using core::json::Value;

QCoro::Task<Value> LocalSearchService::sourceDevices(Value, std::int64_t) {
  Value reply = Value::object();
  reply.set("devices", Value::array());
  reply.set("next_offset", Value());
  co_return reply;
}

QCoro::Task<> LocalSearchService::setMatchMeaning(bool) { co_return; }

}  // namespace zelvan::ui
