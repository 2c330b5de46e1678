/*
 * Turns a value into compact JSON text by one recursive walk, append_value, that appends to an
 * Out. Out decides what happens to the text: kept whole, handed to a sink in pieces, or grown with
 * outgrown buffers wiped. The public writers differ in how they set up that Out and in what they
 * do with the text left in it. PieceWriter lends its pending text to an Out for one call and takes
 * the remainder back, so flush has to end the run. A float that is not finite stops the walk and
 * leaves partial text behind.
 */
#include "json/write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "text/secure.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::json {
namespace {

// The text being written; with a sink it is handed over in pieces.
struct Out {
  std::string text;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t piece = 0;
  bool wipe_outgrown = false;  // a buffer the text outgrows is wiped before it is freed

  // Grows the text by hand, since std::string would free its old buffer without wiping it. Once
  // room is made, the append that follows cannot reallocate; the doubling keeps the copying rare.
  void room(std::size_t more) {
    if (!wipe_outgrown || text.size() + more <= text.capacity()) return;
    std::string grown;
    grown.reserve(std::max(text.capacity() * 2, text.size() + more));
    grown.append(text);
    core::text::wipe(text);
    text.swap(grown);
  }
  void push_back(char c) {
    room(1);
    text.push_back(c);
  }
  Out& operator+=(std::string_view more) {
    room(more.size());
    text.append(more);
    return *this;
  }
  void append(const char* begin, std::size_t size) {
    room(size);
    text.append(begin, size);
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }
  void spill() {
    if (sink != nullptr && text.size() >= piece) {
      (*sink)(text);
      text.clear();
    }
  }
};

// The first byte at or after `from` that a JSON string escapes (a control
// byte, '"' or '\\'), or the text's size. Most text has none, so eight bytes
// are tested at a time: a word holds such a byte exactly when one of its
// bytes is below 0x20, or is zero after an exclusive or with '"' or '\\'.
std::size_t next_escape(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Sets a byte's high bit when subtracting the bound borrows, and `~word` drops bytes that had
  // that bit already. For bound 0x20, 0x0A gives 0xEA and counts, 0x41 gives 0x21 and does not,
  // and 0xC3 gives 0xA3 but is masked out.
  const auto any_below = [](std::uint64_t word, std::uint64_t bound) {
    return (word - kOnes * bound) & ~word & kHighs;
  };
  for (; from + 8 <= text.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, sizeof word);
    if ((any_below(word, 0x20) | any_below(word ^ (kOnes * '"'), 1) | any_below(word ^ (kOnes * '\\'), 1)) != 0) break;
  }
  // Finds the exact byte within the flagged word, and covers the last bytes short of a full word.
  for (; from < text.size(); ++from) {
    const auto byte = static_cast<unsigned char>(text[from]);
    if (byte < 0x20 || byte == '"' || byte == '\\') return from;
  }
  return from;
}

// next_escape, sixteen bytes at a time where the processor allows.
std::size_t next_escape_wide(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    // SSE2 has no unsigned less-than for bytes; a byte equals its minimum with 0x1F just when it
    // is at most 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i escaped =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(escaped));
    // Bit 0 of the mask stands for the first byte, so the lowest set bit is the earliest hit; the
    // count is undefined for zero, hence the test.
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  return next_escape(text, from);
}

// The escape of one byte that a JSON string cannot hold as it is.
void append_escaped(Out& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

void append_string(Out& out, std::string_view text) {
  out.push_back('"');
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = next_escape_wide(text, from);
    // The plain bytes before it go over as runs; a long run is cut into
    // pieces when the text is streamed.
    if (out.sink != nullptr) {
      const std::size_t piece = std::max<std::size_t>(out.piece, 1);
      // With a piece of 4, a run of 10 goes over as 4 and 4, and the last 2 are left to the append
      // below.
      while (at - from > piece) {
        out.append(text.data() + from, piece);
        from += piece;
        out.spill();
      }
    }
    out.append(text.data() + from, at - from);
    // Ends before `text[at]` is read, since next_escape answers the size when nothing is left to
    // escape.
    if (at == text.size()) break;
    from = at + 1;
    append_escaped(out, text[at]);
  }
  out.push_back('"');
}

// Makes sure a shortest-form number still reads back as a float.
std::string as_float_text(const char* begin, const char* end) {
  std::string text(begin, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

bool append_value(Out& out, const Value& value, MemberOrder order) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Kind::Integer: {
      const Integer& i = value.as_integer();
      if (i.negative) out.push_back('-');
      // The largest magnitude has 20 digits, and the sign is written apart.
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, i.magnitude);
      out.append(buffer, result.ptr);
      return true;
    }
    case Kind::Float: {
      const Float& f = value.as_float();
      // JSON has no spelling for infinity or NaN; the false passes up through each enclosing
      // container.
      if (!std::isfinite(f.value)) return false;
      out += f.single ? format_float32(static_cast<float>(f.value)) : format_double(f.value);
      return true;
    }
    case Kind::String: append_string(out, value.as_string()); return true;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, element, order)) return false;
        out.spill();
      }
      out.push_back(']');
      return true;
    }
    case Kind::Object: {
      const Object& members = value.as_object();
      out.push_back('{');
      bool first = true;
      const auto write_member = [&](const Member& member) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, member.name);
        out.push_back(':');
        if (!append_value(out, member.value, order)) return false;
        out.spill();
        return true;
      };
      const auto by_name = [](const Member& a, const Member& b) {
        return a.name < b.name;  // std::string compares bytes as unsigned char
      };
      // Members already in order need no pointer list; equal names count as ordered.
      if (order == MemberOrder::Declared || std::is_sorted(members.begin(), members.end(), by_name)) {
        for (const Member& member : members) {
          if (!write_member(member)) return false;
        }
      } else {
        // Members of one name keep their order. A record's few members are
        // ordered in place on the stack, by insertion.
        constexpr std::size_t kFew = 16;
        std::array<const Member*, kFew> few;
        std::vector<const Member*> many;
        const std::size_t count = members.size();
        if (count > kFew) many.resize(count);
        const std::span<const Member*> listed(count > kFew ? many.data() : few.data(), count);
        for (std::size_t i = 0; i < count; ++i) listed[i] = &members[i];
        const auto before = [&](const Member* a, const Member* b) { return by_name(*a, *b); };
        if (count > kFew) {
          std::stable_sort(listed.begin(), listed.end(), before);
        } else {
          for (std::size_t i = 1; i < count; ++i) {
            const Member* moving = listed[i];
            std::size_t j = i;
            // Stops at an equal name because `before` is strict, which keeps repeats in their
            // order.
            for (; j > 0 && before(moving, listed[j - 1]); --j) listed[j] = listed[j - 1];
            listed[j] = moving;
          }
        }
        for (const Member* member : listed) {
          if (!write_member(*member)) return false;
        }
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string format_double(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return as_float_text(buffer, result.ptr);
}

// Calls the float overload of to_chars: the double overload would spell 0.1f as
// 0.10000000149011612.
std::string format_float32(float value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return as_float_text(buffer, result.ptr);
}

std::optional<std::string> write(const Value& value, MemberOrder order) {
  Out out;
  if (!append_value(out, value, order)) return std::nullopt;
  // A member of a local is not moved on return by itself; without std::move the text would be
  // copied.
  return std::move(out.text);
}

std::optional<std::string> write_secret(const Value& value, MemberOrder order) {
  Out out;
  out.wipe_outgrown = true;
  if (!append_value(out, value, order)) {
    core::text::wipe(out.text);
    return std::nullopt;
  }
  return std::move(out.text);
}

PieceWriter::PieceWriter(std::function<void(std::string_view)> sink, std::size_t piece)
    : sink_(std::move(sink)), piece_(piece == 0 ? 1 : piece) {}

void PieceWriter::punctuation(std::string_view text) {
  pending_.append(text);
  if (pending_.size() >= piece_) flush();
}

void PieceWriter::string(std::string_view text) {
  // `pending_` is moved from until the text comes back below, so a sink must not write to this
  // same writer: its bytes would be overwritten.
  Out out{std::move(pending_), &sink_, piece_};
  append_string(out, text);
  pending_ = std::move(out.text);
  if (pending_.size() >= piece_) flush();
}

bool PieceWriter::value(const Value& value, MemberOrder order) {
  Out out{std::move(pending_), &sink_, piece_};
  const bool written = append_value(out, value, order);
  pending_ = std::move(out.text);
  if (pending_.size() >= piece_) flush();
  return written;
}

void PieceWriter::flush() {
  if (!pending_.empty()) sink_(pending_);
  pending_.clear();
}

namespace {
// Thrown by the counting sink to leave the recursive walk at once; caught in written_within.
struct Outgrown {};
}  // namespace

bool written_within(const Value& value, std::size_t limit) {
  constexpr std::size_t kCountedPiece = 1024;
  std::size_t counted = 0;
  const std::function<void(std::string_view)> counter = [&](std::string_view piece) {
    counted += piece.size();
    if (counted > limit) throw Outgrown{};
  };
  Out out{std::string(), &counter, kCountedPiece, true};
  bool within = false;
  try {
    // Text under one piece never reaches the counter, so what is left in `out` is added: with a
    // limit of 10, a text of 500 bytes is refused here.
    within = append_value(out, value, MemberOrder::Declared) && counted + out.text.size() <= limit;
  } catch (const Outgrown&) {
    within = false;
  }
  core::text::wipe(out.text);
  return within;
}

void append_string(std::string& out, std::string_view text) {
  // With no sink nothing spills, so the whole text comes back. `text` must not view `out`, whose
  // buffer is moved and may be reallocated.
  Out whole{std::move(out), nullptr, 0};
  append_string(whole, text);
  out = std::move(whole.text);
}

}  // namespace core::json
