/*
 * Turns a JSON value into one slot per declared name and carries a record's undeclared members
 * through a read and a write. Record::read_from calls gather first, then reads its fields from the
 * slots in declared order, where a null slot means absent. The slots point into the source value,
 * which must outlive them.
 */
#include "json/record.h"

#include <algorithm>

namespace core::json {

// Nested records prefix in turn, so the detail becomes a path: "title" around "name: expected a
// string" gives "title: name: expected a string".
DecodeError member_failure(std::string_view name, DecodeError error) {
  std::string detail;
  detail.reserve(name.size() + 2 + error.detail.size());
  detail.append(name).append(": ").append(error.detail);
  return DecodeError{std::move(detail)};
}

namespace detail {
namespace {

// Elements into the slots of their positions.
template <class Elements, class Get>
Decoded<void> place_all(const Elements& elements, Get&& get, std::span<const std::string_view> names,
                        const Form& form, std::span<const Value*> slots) {
  // Must come before the loop: slots has one entry per name, so a surplus element would be written
  // past its end.
  ZV_TRY(check_element_count(elements.size(), names.size(), form.min_elements));
  for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = get(elements[i]);
  return {};
}

}  // namespace

Decoded<void> gather(const Value& value, std::span<const std::string_view> names, const Form& form,
                     std::span<const Value*> slots) {
  if (value.is_object()) {
    for (const Member& member : value.as_object()) {
      ZV_TRY(place_named(member.name, member.value, names, form.unknown, slots));
    }
    return {};
  }
  // An array under any other shape falls through to the failure below.
  if (value.is_array() && form.shapes == Shapes::ObjectOrArray) {
    return place_all(value.as_array(), [](const Value& element) { return &element; }, names, form, slots);
  }
  return decode_failure("expected an object");
}

Decoded<void> gather(const Tagged& tagged, std::span<const std::string_view> names, const Form& form,
                     std::span<const Value*> slots) {
  if (tagged.by_position) {
    return place_all(tagged.positional, [](const Value* element) { return element; }, names, form, slots);
  }
  for (const Member* member : tagged.named) ZV_TRY(place_named(member->name, member->value, names, form.unknown, slots));
  return {};
}

}  // namespace detail

Object KeptObject::read(const Value& value, std::span<const std::string_view> names) const {
  Object kept = undeclared_members(value, names);
  if (collapse_repeats) {
    for (Member& member : kept) member.value = last_member_wins(member.value);
  }
  return kept;
}

std::map<std::string, Value> KeptMap::read(const Value& value, std::span<const std::string_view> names) const {
  std::map<std::string, Value> kept;
  // The array form has no member names, so nothing is kept from it.
  if (!value.is_object()) return kept;
  for (const Member& member : value.as_object()) {
    // With x given as 1 and then 2, the map ends with 2.
    if (!is_declared(member.name, names)) kept.insert_or_assign(member.name, member.value);
  }
  return kept;
}

void KeptMap::write(Object& out, const std::map<std::string, Value>& kept,
                    std::span<const std::string_view> names) const {
  for (const auto& [name, value] : kept) {
    // A declared name is skipped because its field writes it already, and gather fails on a
    // declared member given twice.
    if (!is_declared(name, names)) out.push_back(Member{name, value});
  }
}

}  // namespace core::json
