#include "value.h"

namespace channel {

const Value* Value::find(std::string_view key) const {
  const Map* map = get<Map>();
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::int32: return "int32";
    case Value::Kind::int64: return "int64";
    case Value::Kind::real: return "double";
    case Value::Kind::string: return "string";
    case Value::Kind::bytes: return "bytes";
    case Value::Kind::list: return "list";
    case Value::Kind::map: return "map";
  }
  return "unknown";
}

}  // namespace channel
