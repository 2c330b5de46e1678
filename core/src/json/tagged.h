// Tagged records: an object whose member named by the tag chooses the
// variant (its other members are the variant's fields), or, where the
// reader allows it, an array whose first element is the tag and whose
// further elements are the fields in declared order.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "json/fields.h"

namespace core::json {

// How many fields the array form must carry.
enum class Positions {
  UpTo,   // trailing fields may be left out
  Exact,  // every field stands, null for an absent optional one
};

struct Tagged {
  const Value* tag = nullptr;
  std::size_t variant = 0;  // set by split_variant: the position of the variant the tag names
  std::vector<const Member*> named;      // object form: the members other than the tag
  std::vector<const Value*> positional;  // array form: the elements after the tag
  bool by_position = false;

  // The chosen variant's fields, by their declared names.
  Decoded<Fields> fields(std::span<const std::string_view> names, Unknown unknown = Unknown::Refuse,
                         Positions positions = Positions::UpTo) const;
};

// Splits the tag from the fields. A missing or repeated tag, an empty array,
// or another kind of value (or an array where only objects are taken) fails.
Decoded<Tagged> split_tagged(const Value& value, std::string_view tag_name,
                             Shapes shapes = Shapes::ObjectOrArray);

// The position of the variant that a tag names: one of `names` (case
// counts), or, with `by_index`, the position itself as an integer.
Decoded<std::size_t> read_variant_tag(const Value& tag, std::span<const std::string_view> names, bool by_index);

// split_tagged, then read_variant_tag into `variant`.
Decoded<Tagged> split_variant(const Value& value, std::string_view tag_name,
                              std::span<const std::string_view> names, bool by_index,
                              Shapes shapes = Shapes::ObjectOrArray);

}  // namespace core::json
