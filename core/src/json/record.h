// Records described once.
//
// A record type is described by one table of its fields, in declared order;
// its object reader, its array-form reader and its writer all come from that
// table, so a member's name, its place in the array form, its kind and its
// presence rule are stated in one place:
//
//   constexpr auto kCommitRecord = json::record<SegmentCommit>(
//       {.unknown = Unknown::Ignore},
//       field::required("segment_id", &SegmentCommit::segment_id, kind::uuid),
//       field::optional("title", &SegmentCommit::title, kind::text, Write::OmitWhenNone),
//       field::defaulted("tags", &SegmentCommit::tags, kind::texts, omit_default),
//       ...);
//   kCommitRecord.read(value);   // Decoded<SegmentCommit>
//   kCommitRecord.write(commit); // Value, members in declared order
//
// Reading maps an object's members (or an array's elements, by declared
// position) onto the fields without allocating: an undeclared member is
// refused or passed over as the record's form says, a declared member given
// twice and a surplus element always fail. Fields are then read in declared
// order; a failure names the member ("name: detail"). A record starts from
// its value-initialised state, so a defaulted member that is absent keeps
// the default its type declares, and an array shorter than the fields reads
// its missing tail as absent.
//
// A record can also be read straight from its text and written straight to
// text, without a Value in between (see json/text_cursor.h):
//
//   kCommitRecord.read_text(cursor, commit);  // false: read it as a Value
//   kCommitRecord.write_text(commit, text);   // the text of write(), appended
//
// The text reading takes the object form with declared members only, each
// once; anything else (the array form, an undeclared member, a kind without
// a text reading) answers false and is left to the Value reading, so both
// readings take the same texts to the same records.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "text/secure.h"
#include "json/fields.h"
#include "json/tagged.h"
#include "json/text_cursor.h"
#include "json/value.h"
#include "json/write.h"

namespace core::json {

// ---- Kinds: how one member's value is read and written ----------------------
//
// A kind has `type`, `Decoded<type> read(const Value&) const` and
// `Value write(const type&) const`.
namespace kind {

namespace detail_text {

inline void append_u64(std::string& out, std::uint64_t n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

template <class K>
concept TextReadable = requires(const K& k, TextCursor& c, typename K::type& e) {
  { k.read_text(c, e) } -> std::same_as<bool>;
};
template <class K>
concept TextWritable = requires(const K& k, std::string& out, const typename K::type& e) { k.write_text(out, e); };

// Appends the compact text of a value and wipes the value's strings and the
// text's copy; false when the value has no text (a float that is not finite).
inline bool append_value_text(Value value, std::string& out) {
  auto written = json::write(value);
  wipe_strings(value);
  if (!written) return false;
  out += *written;
  core::text::wipe(*written);
  return true;
}

// Reads one value of kind K from the cursor: false for a kind without a
// text reading.
template <class K>
bool read_element(const K& k, TextCursor& c, typename K::type& e) {
  if constexpr (TextReadable<K>) {
    return k.read_text(c, e);
  } else {
    return false;
  }
}

// Appends one value of kind K as write() writes it; a kind without a text
// writing goes through its Value. False when the value has no text.
template <class K>
bool write_element(const K& k, std::string& out, const typename K::type& e) {
  if constexpr (TextWritable<K>) {
    if constexpr (std::is_void_v<decltype(k.write_text(out, e))>) {
      k.write_text(out, e);
      return true;
    } else {
      return k.write_text(out, e);
    }
  } else {
    return append_value_text(k.write(e), out);
  }
}

}  // namespace detail_text

struct Text {
  using type = std::string;
  Decoded<type> read(const Value& v) const { return json::read_text(v); }
  Value write(const type& t) const { return Value(t); }
  bool read_text(TextCursor& c, type& out) const { return c.string(out); }
  void write_text(std::string& out, const type& t) const { append_string(out, t); }
};
struct U64 {
  using type = std::uint64_t;
  Decoded<type> read(const Value& v) const { return read_u64(v); }
  Value write(type t) const { return Value(t); }
  bool read_text(TextCursor& c, type& out) const { return c.u64(out); }
  void write_text(std::string& out, type t) const { detail_text::append_u64(out, t); }
};
struct U32 {
  using type = std::uint32_t;
  Decoded<type> read(const Value& v) const { return read_u32(v); }
  Value write(type t) const { return Value(t); }
  bool read_text(TextCursor& c, type& out) const {
    std::uint64_t n = 0;
    if (!c.u64(n) || n > UINT32_MAX) return false;
    out = static_cast<type>(n);
    return true;
  }
  void write_text(std::string& out, type t) const { detail_text::append_u64(out, t); }
};
struct I64 {
  using type = std::int64_t;
  Decoded<type> read(const Value& v) const { return read_i64(v); }
  Value write(type t) const { return Value(t); }
  // A negative number is left to the tree.
  bool read_text(TextCursor& c, type& out) const {
    std::uint64_t n = 0;
    if (!c.u64(n) || n > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<type>(n);
    return true;
  }
};
struct Bool {
  using type = bool;
  Decoded<type> read(const Value& v) const { return read_bool(v); }
  Value write(type t) const { return Value(t); }
  bool read_text(TextCursor& c, type& out) const { return c.boolean(out); }
  void write_text(std::string& out, type t) const { out += t ? "true" : "false"; }
};
template <class T>
struct UnsignedInt {
  using type = T;
  Decoded<type> read(const Value& v) const { return read_unsigned<T>(v); }
  Value write(type t) const { return Value(t); }
  bool read_text(TextCursor& c, type& out) const {
    std::uint64_t n = 0;
    if (!c.u64(n) || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<type>(n);
    return true;
  }
};
template <class T>
struct SignedInt {
  using type = T;
  Decoded<type> read(const Value& v) const { return read_signed<T>(v); }
  Value write(type t) const { return Value(t); }
};
// Any number read as the nearest 32-bit float; written as that float, or as
// null when it is not finite.
struct Float32 {
  using type = float;
  Decoded<type> read(const Value& v) const { return read_float32(v); }
  Value write(type t) const { return std::isfinite(t) ? Value::float32(t) : Value(nullptr); }
  bool read_text(TextCursor& c, type& out) const {
    double number = 0;
    if (!c.number(number)) return false;
    out = float32_of(number);
    return true;
  }
};
// Read in any accepted form, written lower-case and hyphenated.
struct Uuid {
  using type = domain::Uuid;
  Decoded<type> read(const Value& v) const { return read_uuid(v); }
  Value write(const type& id) const { return Value(domain::format_uuid(id)); }
  bool read_text(TextCursor& c, type& out) const {
    std::string_view text;
    if (!c.short_text(text)) return false;
    auto id = domain::parse_uuid(text);
    if (!id) return false;
    out = *id;
    return true;
  }
  void write_text(std::string& out, const type& id) const { append_string(out, domain::format_uuid(id)); }
};
struct Texts {
  using type = std::vector<std::string>;
  Decoded<type> read(const Value& v) const { return read_texts(v); }
  Value write(const type& texts) const {
    Array out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.emplace_back(text);
    return Value(std::move(out));
  }
  bool read_text(TextCursor& c, type& out) const {
    return c.array([&] { return c.string(out.emplace_back()); });
  }
  void write_text(std::string& out, const type& texts) const {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_string(out, texts[i]);
    }
    out.push_back(']');
  }
};
// Any value, held and written as it stands.
struct Any {
  using type = Value;
  Decoded<type> read(const Value& v) const { return v; }
  Value write(const type& v) const { return v; }
};

// One of `names` (see read_enum), held as the enumeration whose values
// count up from 0 in the same order. With `text_only`, the name must be a
// string (not the one-member object).
template <class E>
struct Enumeration {
  using type = E;
  std::span<const std::string_view> names;
  bool text_only = false;
  Decoded<type> read(const Value& v) const {
    if (text_only && !v.is_string()) return decode_failure("expected a name");
    auto position = read_enum(v, names);
    if (!position) return fail(std::move(position).error());
    return static_cast<E>(*position);
  }
  Value write(type e) const { return Value(names[static_cast<std::size_t>(e)]); }
  // The name as a string; the one-member object form is left to the Value
  // reading.
  bool read_text(TextCursor& c, type& out) const {
    std::string_view name;
    if (!c.short_text(name)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  void write_text(std::string& out, type e) const { append_string(out, names[static_cast<std::size_t>(e)]); }
};

// A kind made of a reader and a writer function: a nested record, or a value
// with a rule of its own.
// It may also have a text reading and writing of its own (a nested
// record's read_text and write_text); without them it is read from text
// only as a Value, and written as its Value's text.
template <class T>
struct Custom {
  using type = T;
  Decoded<T> (*read_fn)(const Value&);
  Value (*write_fn)(const T&);
  bool (*read_text_fn)(TextCursor&, T&) = nullptr;
  bool (*write_text_fn)(std::string&, const T&) = nullptr;
  Decoded<type> read(const Value& v) const { return read_fn(v); }
  Value write(const type& t) const { return write_fn(t); }
  bool read_text(TextCursor& c, type& out) const { return read_text_fn != nullptr && read_text_fn(c, out); }
  // False when the value has no text (a float that is not finite).
  bool write_text(std::string& out, const type& t) const {
    if (write_text_fn != nullptr) return write_text_fn(out, t);
    return detail_text::append_value_text(write_fn(t), out);
  }
};

// A kind that is only read: a member of a command.
template <class T>
struct Reader {
  using type = T;
  Decoded<T> (*read_fn)(const Value&);
  Decoded<type> read(const Value& v) const { return read_fn(v); }
};

// A string read straight into storage that is wiped on release (key
// material, recorded audio), with no plain copy on the way; never written.
struct SecureText {
  using type = text::SecureString;
  Decoded<type> read(const Value& v) const {
    if (!v.is_string()) return decode_failure("expected a string");
    return type(v.as_string().begin(), v.as_string().end());
  }
};

// An array, each element of kind K.
template <class K>
struct List {
  using type = std::vector<typename K::type>;
  K element;
  Decoded<type> read(const Value& v) const {
    return read_list<typename K::type>(v, [this](const Value& e) { return element.read(e); });
  }
  Value write(const type& items) const {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(element.write(item));
    return Value(std::move(out));
  }
  bool read_text(TextCursor& c, type& out) const {
    return c.array([&] { return detail_text::read_element(element, c, out.emplace_back()); });
  }
  bool write_text(std::string& out, const type& items) const {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (!detail_text::write_element(element, out, items[i])) return false;
    }
    out.push_back(']');
    return true;
  }
};

// An object of values of kind K by name: a repeated name keeps its later
// value; written in ascending byte order of the names.
template <class K>
struct MapOf {
  using type = std::map<std::string, typename K::type>;
  K element;
  Decoded<type> read(const Value& v) const {
    if (!v.is_object()) return decode_failure("expected an object");
    type out;
    for (const Member& member : v.as_object()) {
      auto item = element.read(member.value);
      if (!item) return fail(std::move(item).error());
      out.insert_or_assign(member.name, std::move(item).value());
    }
    return out;
  }
  Value write(const type& items) const {
    Object out;
    out.reserve(items.size());
    for (const auto& [name, item] : items) out.push_back(Member{name, element.write(item)});
    return Value(std::move(out));
  }
  bool read_text(TextCursor& c, type& out) const {
    return c.object([&](std::string_view name) {
      std::string key(name);  // the cursor reuses the name's room
      typename K::type item{};
      if (!detail_text::read_element(element, c, item)) return false;
      out.insert_or_assign(std::move(key), std::move(item));
      return true;
    });
  }
  bool write_text(std::string& out, const type& items) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, item] : items) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, name);
      out.push_back(':');
      if (!detail_text::write_element(element, out, item)) return false;
    }
    out.push_back('}');
    return true;
  }
};

inline constexpr Text text{};
inline constexpr U64 u64{};
inline constexpr U32 u32{};
inline constexpr I64 i64{};
inline constexpr Bool boolean{};
inline constexpr Float32 float32{};
inline constexpr Uuid uuid{};
inline constexpr Texts texts{};
inline constexpr Any any{};
inline constexpr SecureText secure_text{};
template <class T>
inline constexpr UnsignedInt<T> unsigned_int{};
template <class T>
inline constexpr SignedInt<T> signed_int{};

template <class E, std::size_t N>
constexpr Enumeration<E> enumeration(const std::string_view (&names)[N]) {
  return Enumeration<E>{std::span<const std::string_view>(names, N)};
}
template <class E, std::size_t N>
constexpr Enumeration<E> enumeration_text(const std::string_view (&names)[N]) {
  return Enumeration<E>{std::span<const std::string_view>(names, N), true};
}
template <class T>
constexpr Custom<T> custom(Decoded<T> (*read_fn)(const Value&), Value (*write_fn)(const T&)) {
  return Custom<T>{read_fn, write_fn};
}
template <class T>
constexpr Custom<T> custom(Decoded<T> (*read_fn)(const Value&), Value (*write_fn)(const T&),
                           bool (*read_text_fn)(TextCursor&, T&)) {
  return Custom<T>{read_fn, write_fn, read_text_fn};
}
template <class T>
constexpr Custom<T> custom(Decoded<T> (*read_fn)(const Value&), Value (*write_fn)(const T&),
                           bool (*read_text_fn)(TextCursor&, T&), bool (*write_text_fn)(std::string&, const T&)) {
  return Custom<T>{read_fn, write_fn, read_text_fn, write_text_fn};
}
template <class T>
constexpr Reader<T> reader(Decoded<T> (*read_fn)(const Value&)) {
  return Reader<T>{read_fn};
}
template <class K>
constexpr List<K> list(K element) {
  return List<K>{element};
}
template <class K>
constexpr MapOf<K> map_of(K element) {
  return MapOf<K>{element};
}

}  // namespace kind

// ---- Fields -----------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,        // absent or null fails
  Optional,        // absent or null is none (the member is a std::optional)
  Defaulted,       // absent keeps the default; null is refused by the kind
  DefaultedOrNull, // absent or null keeps the default
  Present,         // must be there; null is a value like any other
};

// How an optional member that is none is written.
enum class Write : std::uint8_t {
  NullWhenNone,  // as null
  OmitWhenNone,  // left out
};

// Marks a defaulted member that is left out while it equals its type's
// default value: `field::defaulted(name, where, kind, omit_default)`.
struct OmitDefault {};
inline constexpr OmitDefault omit_default{};

// Where a field lives in its record: a member, or a member of a member.
template <class R, class M>
struct MemberOf {
  using record = R;
  using type = M;
  M R::*member;
  M& of(R& r) const { return r.*member; }
  const M& of(const R& r) const { return r.*member; }
};
template <class R, class Mid, class M>
struct Inside {
  using record = R;
  using type = M;
  Mid R::*outer;
  M Mid::*inner;
  M& of(R& r) const { return (r.*outer).*inner; }
  const M& of(const R& r) const { return (r.*outer).*inner; }
};
// A field stored in a member of the record: `inside(&R::decision, &Decision::name)`.
template <class R, class Mid, class M>
constexpr Inside<R, Mid, M> inside(Mid R::*outer, M Mid::*inner) {
  return {outer, inner};
}

template <class A, class K, bool kOmitDefault = false>
struct Field {
  std::string_view name;
  A access;
  K kind;
  Presence presence;
  Write write;
  bool plain_name = false;  // written between quotes as it stands: nothing to escape
};

namespace detail {
constexpr bool is_plain_name(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}
// A name the text cursor may expect (see TextCursor::object): plain,
// printable ASCII and not empty.
constexpr bool is_guessable_name(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return !name.empty() && is_plain_name(name);
}
template <class R, class M>
constexpr MemberOf<R, M> access_of(M R::*member) {
  return {member};
}
template <class R, class Mid, class M>
constexpr Inside<R, Mid, M> access_of(Inside<R, Mid, M> access) {
  return access;
}
template <bool kOmitDefault = false, class P, class K>
constexpr auto make_field(std::string_view name, P where, K kind, Presence presence, Write write) {
  const auto access = access_of(where);
  return Field<decltype(access), K, kOmitDefault>{name, access, kind, presence, write, is_plain_name(name)};
}
}  // namespace detail

// Members a later version may add: the members of an object that the
// record does not declare, kept and written back after the declared ones.
// `Policy` has `read(const Value& object, names) -> M` and
// `write(Object& out, const M&, names)`.
template <class R, class M, class Policy>
struct Kept {
  M R::*member;
  Policy policy;
};

namespace field {

// `where` is a member pointer of the record, or `inside(...)`.
template <class P, class K>
constexpr auto required(std::string_view name, P where, K kind) {
  return detail::make_field(name, where, kind, Presence::Required, Write::NullWhenNone);
}
// The member is a std::optional.
template <class P, class K>
constexpr auto optional(std::string_view name, P where, K kind, Write write = Write::NullWhenNone) {
  return detail::make_field(name, where, kind, Presence::Optional, write);
}
template <class P, class K>
constexpr auto defaulted(std::string_view name, P where, K kind) {
  return detail::make_field(name, where, kind, Presence::Defaulted, Write::NullWhenNone);
}
template <class P, class K>
constexpr auto defaulted(std::string_view name, P where, K kind, OmitDefault) {
  return detail::make_field<true>(name, where, kind, Presence::Defaulted, Write::NullWhenNone);
}
template <class P, class K>
constexpr auto defaulted_or_null(std::string_view name, P where, K kind) {
  return detail::make_field(name, where, kind, Presence::DefaultedOrNull, Write::NullWhenNone);
}
template <class P, class K>
constexpr auto present(std::string_view name, P where, K kind) {
  return detail::make_field(name, where, kind, Presence::Present, Write::NullWhenNone);
}
template <class R, class M, class Policy>
constexpr Kept<R, M, Policy> kept(M R::*member, Policy policy) {
  return {member, policy};
}

}  // namespace field

// Kept members as an Object, sorted by name when written (see
// undeclared_members and append_undeclared). With `collapse_repeats`, the
// repeated members inside their values are collapsed too (last_member_wins).
struct KeptObject {
  static constexpr bool kEmptyWhenAllDeclared = true;
  bool collapse_repeats = false;
  Object read(const Value& value, std::span<const std::string_view> names) const;
  void write(Object& out, const Object& kept, std::span<const std::string_view> names) const {
    append_undeclared(out, kept, names);
  }
};

// Kept members by name (a repeated name keeps its later value), values as
// they stand, written in ascending byte order.
struct KeptMap {
  static constexpr bool kEmptyWhenAllDeclared = true;
  std::map<std::string, Value> read(const Value& value, std::span<const std::string_view> names) const;
  void write(Object& out, const std::map<std::string, Value>& kept, std::span<const std::string_view> names) const;
};

inline constexpr KeptObject kept_object{false};
inline constexpr KeptObject kept_object_collapsed{true};
inline constexpr KeptMap kept_map{};

// ---- The record -------------------------------------------------------------

struct Form {
  Shapes shapes = Shapes::ObjectOrArray;
  Unknown unknown = Unknown::Refuse;
  // The array form must hold at least this many values; the rest take the
  // rules of absent members.
  std::size_t min_elements = 0;
};

// Names the member that failed; the detail stays inside the system.
DecodeError member_failure(std::string_view name, DecodeError error);

namespace detail {

template <class F>
struct IsKept : std::false_type {};
template <class R, class M, class P>
struct IsKept<Kept<R, M, P>> : std::true_type {};

// Whether a field lets its record be read straight from text: every
// declared field does; a keeping does when it keeps nothing of an object
// whose members are all declared.
template <class F>
struct KeptEmptyWhenAllDeclared : std::true_type {};
template <class P>
constexpr bool empty_when_all_declared() {
  if constexpr (requires { P::kEmptyWhenAllDeclared; }) {
    return P::kEmptyWhenAllDeclared;
  } else {
    return false;
  }
}
template <class R, class M, class P>
struct KeptEmptyWhenAllDeclared<Kept<R, M, P>> : std::bool_constant<empty_when_all_declared<P>()> {};

// Matches members or elements to declared positions, without allocating.
// `slots` has one entry per name and starts all null.
Decoded<void> gather(const Value& value, std::span<const std::string_view> names, const Form& form,
                     std::span<const Value*> slots);
// The same for the chosen variant of a tagged record.
Decoded<void> gather(const Tagged& tagged, std::span<const std::string_view> names, const Form& form,
                     std::span<const Value*> slots);

template <class M>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class R, class... F>
class Record {
  static constexpr std::size_t kNamed = (std::size_t{0} + ... + (detail::IsKept<F>::value ? 0 : 1));
  static constexpr std::size_t kKept = sizeof...(F) - kNamed;
  static_assert(kKept <= 1, "a record keeps its undeclared members in one place");

 public:
  using record_type = R;

  constexpr Record(Form form, F... fields) : form_(form), fields_(fields...) {
    std::size_t next = 0;
    std::apply([&](const auto&... f) { (add_name(f, next), ...); }, fields_);
  }

  // The declared names, in declared order: the array form's positions.
  constexpr std::span<const std::string_view> names() const { return names_; }
  constexpr const Form& form() const { return form_; }

  Decoded<R> read(const Value& value) const { return read_from(value, value); }

  // The fields of the variant a tagged record chose (see split_variant): by
  // name, or by position after the tag.
  Decoded<R> read(const Tagged& tagged) const {
    static_assert(kKept == 0, "a tagged record keeps no undeclared members");
    return read_from(tagged, Value());
  }

  Value write(const R& record) const {
    Object out;
    out.reserve(kNamed);
    std::apply([&](const auto&... f) { (write_one(f, record, out), ...); }, fields_);
    return Value(std::move(out));
  }

  // Reads the object form straight from text into `out`, which starts from
  // its value-initialised state. False leaves the text to read(): the array
  // form, an undeclared member, a member given twice, a missing required
  // member, or anything the cursor does not take; `out` is then unspecified.
  // A record that keeps its undeclared members is read so only where they
  // are none, which its keeping then holds as empty (undeclared members
  // are left to read()).
  bool read_text(TextCursor& c, R& out) const {
    if constexpr (!(detail::KeptEmptyWhenAllDeclared<F>::value && ...)) {
      return false;
    } else {
      if (c.peek() != '{') return false;
      std::array<bool, kNamed> seen{};
      // Written records hold their members in declared order, so the one
      // declared after the last member read is expected next.
      std::size_t next = 0;
      const auto expected = [&] { return next < kNamed && guessable_[next] ? names_[next] : std::string_view(); };
      const bool read = c.object([&](std::string_view name) {
        std::size_t index = next;
        if (index >= kNamed || name.data() != names_[index].data() || name.size() != names_[index].size()) {
          index = 0;
          while (index < kNamed && names_[index] != name) ++index;
        }
        if (index == kNamed || seen[index]) return false;
        seen[index] = true;
        next = index + 1;
        std::size_t at = 0;
        bool ok = false;
        std::apply([&](const auto&... f) { (void)(read_named_text(f, at, index, c, out, ok) || ...); }, fields_);
        return ok;
      }, expected);
      if (!read) return false;
      std::size_t at = 0;
      bool complete = true;
      std::apply([&](const auto&... f) { (check_present(f, seen, at, complete), ...); }, fields_);
      return complete;
    }
  }

  // Appends the text write() gives: json::write(write(record)). False when
  // a value has no text (a float that is not finite).
  bool write_text(const R& record, std::string& out) const {
    if constexpr (kKept != 0) {
      return kind::detail_text::append_value_text(write(record), out);
    } else {
      return write_declared_text(record, out);
    }
  }

 private:
  bool write_declared_text(const R& record, std::string& out) const {
    out.push_back('{');
    bool first = true;
    const bool ok =
        std::apply([&](const auto&... f) { return (write_one_text(f, record, out, first) && ...); }, fields_);
    out.push_back('}');
    return ok;
  }

  template <class Source>
  Decoded<R> read_from(const Source& source, const Value& value) const {
    std::array<const Value*, kNamed> slots{};
    if (auto gathered = detail::gather(source, names_, form_, slots); !gathered) {
      return fail(std::move(gathered).error());
    }
    R out{};
    std::size_t index = 0;
    DecodeError failure;
    const bool ok = std::apply(
        [&](const auto&... f) { return (read_one(f, value, slots, index, out, failure) && ...); }, fields_);
    if (!ok) return Unexpected<DecodeError>{std::move(failure)};
    return out;
  }

  template <class Fd>
  constexpr void add_name(const Fd& f, std::size_t& next) {
    if constexpr (!detail::IsKept<Fd>::value) {
      guessable_[next] = detail::is_guessable_name(f.name);
      names_[next++] = f.name;
    }
  }

  template <class M, class P>
  bool read_one(const Kept<R, M, P>& kept, const Value& value, const std::array<const Value*, kNamed>&,
                std::size_t&, R& out, DecodeError&) const {
    out.*kept.member = kept.policy.read(value, names_);
    return true;
  }

  template <class A, class K, bool kOmit>
  bool read_one(const Field<A, K, kOmit>& f, const Value&, const std::array<const Value*, kNamed>& slots,
                std::size_t& index, R& out, DecodeError& failure) const {
    static_assert(std::is_same_v<typename A::record, R>, "a field of another record");
    const Value* value = slots[index++];
    auto& target = f.access.of(out);
    switch (f.presence) {
      case Presence::Required:
        if (value == nullptr) return refuse(f.name, "missing field", failure);
        if (value->is_null()) return refuse(f.name, "null in a required field", failure);
        break;
      case Presence::Present:
        if (value == nullptr) return refuse(f.name, "missing field", failure);
        break;
      case Presence::Optional:
      case Presence::DefaultedOrNull:
        if (value == nullptr || value->is_null()) return true;  // none, or the default
        break;
      case Presence::Defaulted:
        if (value == nullptr) return true;
        break;
    }
    auto read = f.kind.read(*value);
    if (!read) {
      failure = member_failure(f.name, std::move(read).error());
      return false;
    }
    target = std::move(read).value();
    return true;
  }

  template <class M, class P>
  void write_one(const Kept<R, M, P>& kept, const R& record, Object& out) const {
    kept.policy.write(out, record.*kept.member, names_);
  }

  template <class A, class K, bool kOmitDefault>
  void write_one(const Field<A, K, kOmitDefault>& f, const R& record, Object& out) const {
    using M = typename A::type;
    const M& member = f.access.of(record);
    if constexpr (detail::IsOptional<M>::value) {
      if (!member) {
        if (f.write != Write::OmitWhenNone) out.push_back(Member{std::string(f.name), Value(nullptr)});
        return;
      }
      out.push_back(Member{std::string(f.name), f.kind.write(*member)});
    } else {
      if constexpr (kOmitDefault) {
        if (member == M{}) return;
      }
      out.push_back(Member{std::string(f.name), f.kind.write(member)});
    }
  }

  template <class A, class K, bool kOmit>
  static bool may_be_absent(const Field<A, K, kOmit>& f) {
    return f.presence != Presence::Required && f.presence != Presence::Present;
  }

  // Reads the member into the named field at `index`, counting the named
  // fields in `at`; true once it is found.
  template <class A, class K, bool kOmit>
  static bool read_named_text(const Field<A, K, kOmit>& f, std::size_t& at, std::size_t index, TextCursor& c, R& out,
                              bool& ok) {
    if (at++ != index) return false;
    ok = read_one_text(f, c, out);
    return true;
  }
  template <class M, class P>
  static bool read_named_text(const Kept<R, M, P>&, std::size_t&, std::size_t, TextCursor&, R&, bool&) {
    return false;
  }

  template <class A, class K, bool kOmit>
  static void check_present(const Field<A, K, kOmit>& f, const std::array<bool, kNamed>& seen, std::size_t& at,
                            bool& complete) {
    complete = complete && (seen[at] || may_be_absent(f));
    ++at;
  }
  template <class M, class P>
  static void check_present(const Kept<R, M, P>&, const std::array<bool, kNamed>&, std::size_t&, bool&) {}

  template <class A, class K, bool kOmit>
  static bool read_one_text(const Field<A, K, kOmit>& f, TextCursor& c, R& out) {
    if (c.peek() == 'n') {
      // Null is none or the default where the presence says so; elsewhere
      // the kind would be handed null, which is left to read().
      if (f.presence != Presence::Optional && f.presence != Presence::DefaultedOrNull) return false;
      return c.null();
    }
    using M = typename A::type;
    using T = typename K::type;
    M& target = f.access.of(out);
    if constexpr (std::is_same_v<M, T>) {
      return kind::detail_text::read_element(f.kind, c, target);
    } else if constexpr (std::is_same_v<M, std::optional<T>>) {
      target.emplace();
      return kind::detail_text::read_element(f.kind, c, *target);
    } else {
      T value{};
      if (!kind::detail_text::read_element(f.kind, c, value)) return false;
      target = std::move(value);
      return true;
    }
  }

  template <class A, class K, bool kOmitDefault>
  static bool write_one_text(const Field<A, K, kOmitDefault>& f, const R& record, std::string& out, bool& first) {
    using M = typename A::type;
    const M& member = f.access.of(record);
    const auto name = [&] {
      if (!first) out.push_back(',');
      first = false;
      if (f.plain_name) {
        out.push_back('"');
        out.append(f.name);
        out.append("\":", 2);
      } else {
        append_string(out, f.name);
        out.push_back(':');
      }
    };
    if constexpr (detail::IsOptional<M>::value) {
      if (!member) {
        if (f.write != Write::OmitWhenNone) {
          name();
          out += "null";
        }
        return true;
      }
      name();
      return kind::detail_text::write_element(f.kind, out, *member);
    } else {
      if constexpr (kOmitDefault) {
        if (member == M{}) return true;
      }
      name();
      return kind::detail_text::write_element(f.kind, out, member);
    }
  }

  static bool refuse(std::string_view name, const char* detail, DecodeError& failure) {
    failure = member_failure(name, DecodeError{detail});
    return false;
  }

  Form form_;
  std::tuple<F...> fields_;
  std::array<std::string_view, kNamed> names_{};
  std::array<bool, kNamed> guessable_{};  // a name the cursor may expect (see TextCursor::object)
};

// A record type's description: `record<R>(form, field::..., ...)`.
template <class R, class... F>
constexpr Record<R, F...> record(Form form, F... fields) {
  return Record<R, F...>(form, fields...);
}

// The same for a record whose array form must carry every field, no more,
// no fewer (the members of a command's action).
template <class R, class... F>
constexpr Record<R, F...> record_exact(Form form, F... fields) {
  static_assert((!detail::IsKept<F>::value && ...), "a record with kept members has no exact array form");
  form.min_elements = sizeof...(F);
  return Record<R, F...>(form, fields...);
}

// Reads the variant a tag chose with that variant's description, as the
// command type that holds it: `read_variant<Command>(kCreate, tagged)`.
template <class Command, class Description>
Decoded<Command> read_variant(const Description& description, const Tagged& tagged) {
  auto read = description.read(tagged);
  if (!read) return fail(std::move(read).error());
  return Command{std::move(read).value()};
}

// Reads the variant a tag chose, given the descriptions of every variant in
// the order of the tag's names: `read_chosen<Command>(tagged, kCreate, kList)`.
template <class Command, class... Descriptions>
Decoded<Command> read_chosen(const Tagged& tagged, const Descriptions&... descriptions) {
  Decoded<Command> out = decode_failure("unknown action");
  std::size_t index = 0;
  (void)((index++ == tagged.variant && (out = read_variant<Command>(descriptions, tagged), true)) || ...);
  return out;
}


// A tagged record's object: the tag first, then the members of `fields`
// (an object) in their order.
inline Value tagged_object(std::string_view tag, std::string_view name, Value fields) {
  Object out;
  out.reserve(1 + (fields.is_object() ? fields.as_object().size() : 0));
  out.push_back(Member{std::string(tag), Value(name)});
  if (fields.is_object()) {
    for (Member& member : fields.as_object()) out.push_back(std::move(member));
  }
  return Value(std::move(out));
}

namespace detail {
template <class Variant, class Tuple, std::size_t... I>
Value write_chosen_at(std::string_view tag, std::span<const std::string_view> names, const Variant& chosen,
                      const Tuple& descriptions, std::index_sequence<I...>) {
  Value out;
  (void)((chosen.index() == I &&
          (out = tagged_object(tag, names[I], std::get<I>(descriptions).write(std::get<I>(chosen))), true)) ||
         ...);
  return out;
}
}  // namespace detail

// The writing side of read_chosen: the variant held, as the object of its
// tag (named by its position in `names`) and its members in declared order.
template <class Variant, class... Descriptions>
Value write_chosen(std::string_view tag, std::span<const std::string_view> names, const Variant& chosen,
                   const Descriptions&... descriptions) {
  static_assert(sizeof...(Descriptions) == std::variant_size_v<Variant>);
  return detail::write_chosen_at(tag, names, chosen, std::forward_as_tuple(descriptions...),
                                 std::index_sequence_for<Descriptions...>{});
}

}  // namespace core::json
