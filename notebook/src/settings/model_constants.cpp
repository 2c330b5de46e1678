#include "settings/model_constants.h"

#ifndef ZELVAN_QWEN_SHA256
#error "ZELVAN_QWEN_SHA256 must be defined by the build (settings/module.cmake)"
#endif

namespace zelvan::settings {
namespace {

constexpr std::string_view kQwenModelSha256 = ZELVAN_QWEN_SHA256;

constexpr bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
static_assert(is_lower_hex_digest(kQwenModelSha256),
              "ZELVAN_QWEN_SHA256 must be 64 lower-case hexadecimal digits");

}  // namespace

std::string_view qwen_model_sha256() { return kQwenModelSha256; }

}  // namespace zelvan::settings
