// The response text of the engine's exports: compact JSON whose objects
// all have their members in ascending byte order of their names.
//   success: {"data":DATA,"ok":true}
//   failure: {"error":{"code":CODE,"message":MESSAGE},"ok":false}
#pragma once

#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace zelvan::ffi {

// A NUL-terminated text allocated for the caller, released by `zelvan_free`;
// null when no text could be made.
char* build_response(JsonResult outcome);
// The response text without handing it out (the same bytes, no NUL).
std::string response_text(const JsonResult& outcome);
void free_response(char* text);
// A NUL-terminated copy of `text` for the caller, released by `zelvan_free`;
// null when the text holds a NUL or cannot be allocated.
char* hand_out(std::string_view text);

}  // namespace zelvan::ffi
