/*
 * Looks up a map member by text key, copying neither key nor value.
 */
#include "value.h"

namespace channel {

const Value* Value::find(std::string_view key) const {
  const Map* map = get<Map>();
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace channel
