/*
 * Splits a tagged value, either an object with a tag member or an array led by its tag, and
 * resolves the tag to a variant's index. The caller can then read the remaining members or
 * elements through fields(). The split result points into the value, which must outlive it.
 */
#include "json/tagged.h"

namespace core::json {

// The array form makes no use of `unknown`; under Positions::Exact it needs one value per name.
Decoded<Fields> Tagged::fields(std::span<const std::string_view> names, Unknown unknown,
                               Positions positions) const {
  if (!by_position) return Fields::from_members(named, names, unknown);
  if (positions == Positions::Exact && positional.size() != names.size()) {
    return decode_failure("wrong number of values");
  }
  return Fields::from_elements(positional, names);
}

Decoded<Tagged> split_tagged(const Value& value, std::string_view tag_name, Shapes shapes) {
  Tagged out;
  if (value.is_object()) {
    for (const Member& member : value.as_object()) {
      if (member.name != tag_name) {
        out.named.push_back(&member);
        continue;
      }
      if (out.tag != nullptr) return decode_failure("tag given twice");
      out.tag = &member.value;
    }
  } else if (value.is_array() && shapes == Shapes::ObjectOrArray) {
    const Array& elements = value.as_array();
    out.by_position = true;
    // An empty array leaves the tag null and is refused below as "missing tag".
    if (!elements.empty()) out.tag = &elements.front();
    for (std::size_t i = 1; i < elements.size(); ++i) out.positional.push_back(&elements[i]);
  } else {
    return decode_failure("expected a tagged object");
  }
  if (out.tag == nullptr) return decode_failure("missing tag");
  return out;
}

Decoded<std::size_t> read_variant_tag(const Value& tag, std::span<const std::string_view> names, bool by_index) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag.as_string()) return i;
    }
  } else if (by_index) {
    // Indexes count from 0: with two names, 1 is taken and 2 refused.
    const auto index = tag.to_u64();
    if (index && *index < names.size()) return static_cast<std::size_t>(*index);
  }
  return decode_failure("unknown variant");
}

Decoded<Tagged> split_variant(const Value& value, std::string_view tag_name,
                              std::span<const std::string_view> names, bool by_index, Shapes shapes) {
  ZV_TRY_ASSIGN(Tagged tagged, split_tagged(value, tag_name, shapes));
  // The tag can be dereferenced because split_tagged refuses a value without one.
  ZV_TRY_ASSIGN(tagged.variant, read_variant_tag(*tagged.tag, names, by_index));
  return tagged;
}

}  // namespace core::json
