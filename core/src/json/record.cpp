#include "json/record.h"

#include <algorithm>

namespace core::json {
namespace {

bool is_declared(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

DecodeError member_failure(std::string_view name, DecodeError error) {
  std::string detail;
  detail.reserve(name.size() + 2 + error.detail.size());
  detail.append(name).append(": ").append(error.detail);
  return DecodeError{std::move(detail)};
}

namespace detail {
namespace {

// Puts one object member in the slot of its declared name.
Decoded<void> place_member(const Member& member, std::span<const std::string_view> names, const Form& form,
                           std::span<const Value*> slots) {
  std::size_t index = 0;
  while (index < names.size() && names[index] != member.name) ++index;
  if (index == names.size()) {
    if (form.unknown == Unknown::Ignore) return {};
    return decode_failure("unknown field");
  }
  if (slots[index] != nullptr) return decode_failure("duplicate field");
  slots[index] = &member.value;
  return {};
}

}  // namespace

Decoded<void> gather(const Value& value, std::span<const std::string_view> names, const Form& form,
                     std::span<const Value*> slots) {
  if (value.is_object()) {
    for (const Member& member : value.as_object()) ZV_TRY(place_member(member, names, form, slots));
    return {};
  }
  if (value.is_array() && form.shapes == Shapes::ObjectOrArray) {
    const Array& elements = value.as_array();
    if (elements.size() > names.size()) return decode_failure("too many elements");
    if (elements.size() < form.min_elements) return decode_failure("too few elements");
    for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = &elements[i];
    return {};
  }
  return decode_failure("expected an object");
}

Decoded<void> gather_members(std::span<const Member* const> members, std::span<const std::string_view> names,
                             const Form& form, std::span<const Value*> slots) {
  for (const Member* member : members) ZV_TRY(place_member(*member, names, form, slots));
  return {};
}

Decoded<void> gather_elements(std::span<const Value* const> elements, std::span<const std::string_view> names,
                              const Form& form, std::span<const Value*> slots) {
  if (form.shapes != Shapes::ObjectOrArray) return decode_failure("expected an object");
  if (elements.size() > names.size()) return decode_failure("too many elements");
  if (elements.size() < form.min_elements) return decode_failure("too few elements");
  for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = elements[i];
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
  if (!value.is_object()) return kept;
  for (const Member& member : value.as_object()) {
    if (!is_declared(member.name, names)) kept.insert_or_assign(member.name, member.value);
  }
  return kept;
}

void KeptMap::write(Object& out, const std::map<std::string, Value>& kept,
                    std::span<const std::string_view> names) const {
  for (const auto& [name, value] : kept) {
    if (!is_declared(name, names)) out.push_back(Member{name, value});
  }
}

}  // namespace core::json
