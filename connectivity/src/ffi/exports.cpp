// The five C functions. Nothing is thrown across them: each body runs under
// a guard that answers its failure value.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ffi/command.h"
#include "ffi/transports.h"
#include "quadrel_connectivity.h"
#include "text/secure.h"

namespace {

using namespace quadrel::ffi;

// A NUL-terminated copy the host frees with quadrel_transport_free.
char* answer(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

uint64_t quadrel_transport_create(const uint8_t* key, size_t key_len) {
  if (key == nullptr || key_len != 32) return 0;
  try {
    return create_transport(std::span<const std::uint8_t>(key, key_len));
  } catch (...) {
    return 0;
  }
}

char* quadrel_transport_command(uint64_t handle, const char* json) {
  if (json == nullptr) return answer(kRefusedText);
  // The length is checked before anything is copied.
  const std::size_t length = strnlen(json, kMaxCommandBytes + 1);
  if (length > kMaxCommandBytes) return answer(kRefusedText);
  try {
    const core::text::WipedText copy{std::string(json, length)};
    auto command = read_command(copy.text);
    if (!command) return answer(kRefusedText);
    return answer(run_command(handle, std::move(*command)) ? kOkText : kRefusedText);
  } catch (...) {
    return answer(kRefusedText);
  }
}

char* quadrel_transport_poll(uint64_t handle) {
  try {
    const core::text::WipedText text{poll_text(handle)};
    return answer(text.text);
  } catch (...) {
    return answer(kErrorText);
  }
}

void quadrel_transport_free(char* text) {
  if (text == nullptr) return;
  // Poll answers carry tokens: the whole text goes.
  core::text::wipe(text, std::strlen(text));
  std::free(text);
}

void quadrel_transport_close(uint64_t handle) {
  try {
    close_transport(handle);
  } catch (...) {
  }
}

}  // extern "C"
