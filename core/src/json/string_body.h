// The body of a JSON string, shared by the tree reader and the text cursor:
// from just past the opening quote to just past the closing one, escapes
// resolved and UTF-8 checked, so both readers take and refuse the same
// strings.
#pragma once

#include <string>

namespace core::json::detail {

// Why a string body was refused; nullptr when it was read. The texts are
// the reader's own refusal details.
using StringFault = const char*;

// Appends the body's text to `out` and leaves `p` past the closing quote;
// on a refusal `p` is where the fault was found.
StringFault read_string_body(const char*& p, const char* end, std::string& out);

}  // namespace core::json::detail
