#include "speakers/speaker_choice.h"

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::speakers {

using core::json::decode_failure;
using core::json::Fields;
using core::json::Value;

core::json::Decoded<Choice> decode_choice(std::string_view text) {
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure(std::move(value).error().detail);
  static constexpr std::string_view kNames[] = {"revision_id", "pinned"};
  if (value->is_array() && value->as_array().size() != 2) return decode_failure("a choice has two values");
  ZV_TRY_ASSIGN(const Fields f,
                Fields::read(*value, kNames, core::json::Shapes::ObjectOrArray, core::json::Unknown::Ignore));
  Choice out;
  ZV_TRY_ASSIGN(out.revision_id, core::json::read_optional(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(out.pinned, core::json::read_required(f, 1, core::json::read_bool));
  return out;
}

std::string encode_choice(const Choice& choice) {
  Value out = Value::object();
  out.set("revision_id", choice.revision_id ? Value(*choice.revision_id) : Value(nullptr));
  out.set("pinned", choice.pinned);
  return core::json::write(out, core::json::MemberOrder::Declared).value_or(std::string());
}

}  // namespace zelvan::speakers
