// Checks of what a provider answers: pure functions; their callers decide
// what a failed check means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "text/utf8.h"

namespace quadrel::cloud_provider {

// True when the text holds a C0 control, DELETE or a C1 control (U+0080
// to U+009F). The text is UTF-8.
using core::text::has_control_character;

// True when the host lies one or more labels below one of the domains:
// it ends with "." and the domain, byte for byte (hosts of parsed URLs are
// in lower case already).
bool host_in_domains(const std::vector<std::string>& domains, std::string_view host);

// True when a Drive file's "spaces" holds the text "appDataFolder".
bool in_app_data_space(const core::json::Array& spaces);

namespace icloud {
// A CloudKit record's change tag: 1..1024 bytes without control
// characters; given back unchanged, or none.
std::optional<std::string> valid_change_tag(std::optional<std::string> tag);
}  // namespace icloud

}  // namespace quadrel::cloud_provider
