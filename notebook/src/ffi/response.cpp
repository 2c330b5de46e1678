#include "ffi/response.h"

#include <cstdlib>
#include <cstring>

#include "json/write.h"

namespace zelvan::ffi {
namespace {

core::json::Value envelope(const JsonResult& outcome) {
  core::json::Value out = core::json::Value::object();
  if (outcome) {
    out.set("data", *outcome);
    out.set("ok", true);
    return out;
  }
  core::json::Value error = core::json::Value::object();
  if (!outcome.error().cause.empty()) error.set("cause", outcome.error().cause);
  error.set("code", error_code(outcome.error()));
  error.set("message", describe_error(outcome.error()));
  out.set("error", std::move(error));
  out.set("ok", false);
  return out;
}

}  // namespace

std::string response_text(const JsonResult& outcome) {
  auto text = core::json::write(envelope(outcome), core::json::MemberOrder::Sorted);
  if (text) return *text;
  // Data that cannot be written as JSON is answered as such.
  return *core::json::write(envelope(engine_failure(EngineError::Json, "response not writable")),
                            core::json::MemberOrder::Sorted);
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
