// Fuzzes the readers that run on untrusted text before the engine lock:
// the command reader and the open request reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command/decode.h"
#include "json/parse.h"
#include "store/open_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelvan::decode_command(text);
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  if (parsed) (void)zelvan::read_open_request(*parsed);
  return 0;
}
