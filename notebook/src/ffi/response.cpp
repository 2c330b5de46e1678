#include "ffi/response.h"

#include <cstdlib>
#include <cstring>

#include "json/write.h"

namespace zelvan::ffi {
namespace {

// {"error":{...},"ok":false}, its members in the sorted order.
std::string failure_text(const EngineError& failure) {
  core::json::Value error = core::json::Value::object();
  if (!failure.cause.empty()) error.set("cause", failure.cause);
  error.set("code", error_code(failure));
  error.set("message", describe_error(failure));
  core::json::Value out = core::json::Value::object();
  out.set("error", std::move(error));
  out.set("ok", false);
  return *core::json::write(out, core::json::MemberOrder::Sorted);
}

}  // namespace

std::string response_text(const JsonResult& outcome) {
  if (!outcome) return failure_text(outcome.error());
  // {"data":DATA,"ok":true}, written around the data's own text so that a
  // large answer is never copied into an envelope first.
  auto data = core::json::write(*outcome, core::json::MemberOrder::Sorted);
  // Data that cannot be written as JSON is answered as such.
  if (!data) return failure_text(EngineError(EngineError::Json, "response not writable"));
  constexpr std::string_view kOpen = "{\"data\":";
  constexpr std::string_view kClose = ",\"ok\":true}";
  std::string text;
  text.reserve(kOpen.size() + data->size() + kClose.size());
  text.append(kOpen).append(*data).append(kClose);
  return text;
}

char* build_response(JsonResult outcome) { return hand_out(response_text(outcome)); }

char* hand_out(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void free_response(char* text) { std::free(text); }

}  // namespace zelvan::ffi
