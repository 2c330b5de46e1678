/*
 * Builds a window's JSON object by hand: the ids go one by one into an array, which is then moved
 * into the member list.
 */
#include "text_tokenizer/token_window.h"

#include <utility>

namespace zelvan::text_tokenizer {

core::json::Value window_to_value(const TokenWindow& window) {
  core::json::Value ids = core::json::Value::array();
  ids.as_array().reserve(window.ids.size());
  for (const std::uint32_t id : window.ids) ids.push(core::json::Value(id));

  core::json::Object members;
  members.reserve(3);
  // Nothing here sorts the members, so a new one must be pushed at its place by name.
  members.push_back({"end_byte", core::json::Value(window.end_byte)});
  members.push_back({"ids", std::move(ids)});
  members.push_back({"start_byte", core::json::Value(window.start_byte)});
  return core::json::Value(std::move(members));
}

}  // namespace zelvan::text_tokenizer
