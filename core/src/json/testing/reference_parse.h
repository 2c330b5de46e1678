// The reading path the layer used before its own reader: nlohmann's strict
// SAX parser building a Value. Kept only as the reference that the
// differential fuzz target and the tests compare the production reader with.
#pragma once

#include <string_view>

#include "json/parse.h"

namespace core::json::testing {

Expected<Value, ParseError> reference_parse(std::string_view text, unsigned max_depth = kRecordDepth);

}  // namespace core::json::testing
