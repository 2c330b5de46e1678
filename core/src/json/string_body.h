// The body of a JSON string, shared by the tree reader and the text cursor:
// from just past the opening quote to just past the closing one, escapes
// resolved and UTF-8 checked, so both readers take and refuse the same
// strings.
#pragma once

#include <string>
#include <string_view>

namespace core::json::detail {

// Why a string body was refused; nullptr when it was read. The texts are
// the reader's own refusal details.
using StringFault = const char*;

// Appends the body's text to `out` and leaves `p` past the closing quote;
// on a refusal `p` is where the fault was found.
StringFault read_string_body(const char*& p, const char* end, std::string& out);

// Reads the body as read_string_body does and gives its text in `out`: a
// view of the body itself when it holds no escape, else of `room`, which
// then holds the text with its escapes resolved.
StringFault read_string_view(const char*& p, const char* end, std::string_view& out, std::string& room);

}  // namespace core::json::detail
