// Codes the user types or pastes to pair devices.
#pragma once

#include <string>
#include <string_view>

namespace zelvan::pairing {

// The code without the separators people put between its groups: tab, line
// feed, form feed, carriage return, space and hyphen-minus. Every other
// character stays, in order.
std::string strip_code_separators(std::string_view code);

}  // namespace zelvan::pairing
