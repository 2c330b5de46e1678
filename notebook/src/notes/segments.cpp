/*
 * Packs items of id and text into chunks whose segments, written as JSON, stay within a byte
 * budget. segment_inputs cuts each text at paragraphs, then into pieces that fit, and hands them
 * in order to add_segment_piece, which joins neighbours with the same id. When a piece no longer
 * fits, close_chunk ends the chunk at a natural break and may carry its tail into the next one.
 * The open chunk and its running size travel together through these calls and must change
 * together. The size sums the segments alone, without the chunk's wrapper or commas.
 */
#include "notes/segments.h"

#include <algorithm>
#include <utility>

#include "json/write.h"
#include "text/utf8.h"
#include "text/unicode.h"

namespace zelvan::notes {
namespace {

using core::json::Member;
using core::json::MemberOrder;
using core::json::Object;
using core::json::Value;

// The count restarts with each paragraph, so the gate is checked at a paragraph's first character
// and then after every 1024.
constexpr std::uint64_t kGateEveryCharacters = 1024;

// One character of a text: its bytes [start, end) and its code point
// (nothing for ill-formed bytes, which pass as one character).
struct Character {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<char32_t> code;
};

template <class Visit>
void for_each_character(std::string_view text, Visit visit) {
  for (std::size_t offset = 0; offset < text.size();) {
    Character c;
    c.start = offset;
    c.code = core::text::next_code_point(text, offset);
    c.end = offset;
    visit(c);
  }
}

// Ill-formed bytes have no code point and so do not count as blank.
bool is_blank(const Character& c) { return c.code && core::text::is_white_space(*c.code); }

// The character that ends at `end` (moving back over continuation bytes).
Character character_before(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps around. The walk back stops at four bytes, the longest
  // UTF-8 character.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && core::text::is_utf8_continuation(text[start])) --start;
  Character c;
  c.start = start;
  std::size_t offset = start;
  // Cutting the text at end keeps the decoder from reading into the next character.
  c.code = core::text::next_code_point(text.substr(0, end), offset);
  c.end = offset;
  // For "a" followed by a stray 0x80, the walk reaches "a", which decodes to end at 1 and not 2,
  // so the stray byte is returned by itself.
  if (c.end != end) {
    // Stray continuation bytes: the last byte alone is the character.
    c.start = end - 1;
    c.code.reset();
    c.end = end;
  }
  return c;
}

// Bytes the character takes inside a JSON string, as the writer escapes it.
std::uint64_t escaped_length(const Character& c) {
  if (c.code) {
    switch (*c.code) {
      case U'"':
      case U'\\':
      case U'\b':
      case U'\f':
      case U'\n':
      case U'\r':
      case U'\t': return 2;
      default:
        if (*c.code < 0x20) return 6;
    }
  }
  return c.end - c.start;
}

// Must agree with what the writer produces, because segment_inputs adds these lengths to sizes
// measured by compact_size.
std::uint64_t escaped_length(std::string_view text) {
  std::uint64_t length = 0;
  for_each_character(text, [&](const Character& c) { length += escaped_length(c); });
  return length;
}

// Offsets of the characters that begin a paragraph after the first: the
// first non-blank character after a run of white space holding at least two
// line feeds.
std::vector<std::size_t> paragraph_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  bool in_run = false;
  int line_feeds = 0;
  for_each_character(text, [&](const Character& c) {
    if (is_blank(c)) {
      if (!in_run) line_feeds = 0;
      in_run = true;
      // Other blanks between line feeds do not break the run: "a\n \nb" starts a paragraph at 4.
      // The blanks stay with the paragraph before, so cutting here loses no text.
      if (c.code == U'\n') ++line_feeds;
      return;
    }
    if (in_run && line_feeds >= 2 && c.start > 0) starts.push_back(c.start);
    in_run = false;
  });
  return starts;
}

Value segment(const Value& id, std::string text) {
  return Value(Object{Member{"id", id}, Member{"text", Value(std::move(text))}});
}

EngineResult<std::uint64_t> compact_size(const Value& value) {
  const std::optional<std::string> text = core::json::write(value, MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "segment does not write as JSON");
  return text->size();
}

// Null when there is no id. Such a segment is charged in full and not joined to a neighbour.
const Value* segment_id(const Value& value) { return value.is_object() ? value.find("id") : nullptr; }

// The segment's "text" string, or invalid_evidence.
EngineResult<std::string*> segment_text(Value& value) {
  // The result points into value, so it is good only until that value is moved or its text
  // replaced.
  Value* text = value.is_object() ? value.find("text") : nullptr;
  if (text == nullptr || !text->is_string()) {
    return engine_failure(EngineError::InvalidEvidence, "segment text is not a string");
  }
  return &text->as_string();
}

Value chunk(std::vector<Value> segments) {
  return Value(Object{Member{"segments", Value(core::json::Array(std::move(segments)))}});
}

// Closes the current chunk before `piece` is added (see add_segment_piece).
EngineResult<void> close_chunk(std::vector<Value>& chunks, std::vector<Value>& current,
                               std::uint64_t& current_size, const Value& piece, std::uint64_t budget) {
  // The chunk's texts joined, with a blank where two texts would otherwise
  // run into each other; the ranges leave the blanks out.
  std::string joined;
  // Runs parallel to current: entry i is where part i lies in joined.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(current.size());
  for (Value& part : current) {
    ZV_TRY_ASSIGN(const std::string* text, segment_text(part));
    if (!ranges.empty()) {
      const bool ends_blank = !joined.empty() && is_blank(character_before(joined, joined.size()));
      bool starts_blank = false;
      if (!text->empty()) {
        std::size_t offset = 0;
        const std::optional<char32_t> first = core::text::next_code_point(*text, offset);
        starts_blank = first && core::text::is_white_space(*first);
      }
      // Without this blank, "end." and "Next" from two segments would read as "end.Next" and could
      // hide a sentence break.
      if (!ends_blank && !starts_blank) joined.push_back(' ');
    }
    ranges.emplace_back(joined.size(), joined.size() + text->size());
    joined += *text;
  }

  std::vector<std::size_t> cuts;
  // Cuts are listed by preference: the start of the last paragraph first, then the unfinished last
  // sentence.
  if (const std::vector<std::size_t> paragraphs = paragraph_starts(joined); !paragraphs.empty()) {
    cuts.push_back(paragraphs.back());
  }
  if (const std::optional<std::size_t> sentence = unfinished_sentence_start(joined)) cuts.push_back(*sentence);

  for (const std::size_t cut : cuts) {
    std::vector<Value> kept;
    std::vector<Value> carried;
    std::uint64_t carried_size = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
      const auto [a, b] = ranges[i];
      // Bytes of this part that lie before the cut. For a part at [10, 20) and a cut at 14, four
      // bytes stay and six are carried; a cut at or before 10 carries the whole part.
      const std::size_t n = cut <= a ? 0 : std::min(b - a, cut - a);
      const std::string& text = *segment_text(current[i]).value();
      if (n > 0) {
        // Works on copies, since current must stay intact in case this cut is rejected and the
        // next one is tried.
        Value copy = current[i];
        copy.set("text", Value(text.substr(0, n)));
        kept.push_back(std::move(copy));
      }
      if (n < text.size()) {
        Value copy = current[i];
        copy.set("text", Value(text.substr(n)));
        ZV_TRY_ASSIGN(const std::uint64_t size, compact_size(copy));
        carried_size += size;
        carried.push_back(std::move(copy));
      }
    }
    // A cut with nothing before it would produce an empty chunk.
    if (kept.empty()) continue;
    // The price depends on the last carried segment: with the same id, the piece adds just its
    // text.
    ZV_TRY_ASSIGN(const std::uint64_t cost, segment_cost(carried.empty() ? nullptr : &carried.back(), piece));
    // Carrying the tail is pointless if the waiting piece still would not fit behind it.
    if (carried_size + cost > budget) continue;
    chunks.push_back(chunk(std::move(kept)));
    current = std::move(carried);
    current_size = carried_size;
    return {};
  }
  // No cut worked, so the chunk closes as it stands and the next one starts empty.
  chunks.push_back(chunk(std::move(current)));
  current.clear();
  current_size = 0;
  return {};
}

// Where a full paragraph buffer is cut when the next character does not fit:
// before an unfinished last sentence; else all of it when that character is
// white space; else just after its last white space, or all of it.
std::size_t piece_end(std::string_view buffer, bool next_is_blank) {
  if (const std::optional<std::size_t> sentence = unfinished_sentence_start(buffer)) return *sentence;
  if (next_is_blank) return buffer.size();
  // Every return for a non-empty buffer is above zero, which segment_inputs relies on to make
  // progress.
  for (std::size_t end = buffer.size(); end > 0;) {
    const Character before = character_before(buffer, end);
    if (is_blank(before)) return before.end;
    end = before.start;
  }
  return buffer.size();
}

}  // namespace

// What adding piece after last does to the chunk's size. With id "a" and text "hi" the segment
// takes 22 bytes. After a segment with the same id it costs 2, because the 20 bytes around the
// text are already counted.
EngineResult<std::uint64_t> segment_cost(const Value* last, const Value& piece) {
  ZV_TRY_ASSIGN(const std::uint64_t size, compact_size(piece));
  const Value* id = segment_id(piece);
  const Value* last_id = last == nullptr ? nullptr : segment_id(*last);
  if (id == nullptr || last_id == nullptr || !(*id == *last_id)) return size;
  ZV_TRY_ASSIGN(const std::uint64_t skeleton, compact_size(segment(*id, "")));
  return size - skeleton;
}

EngineResult<void> add_segment_piece(std::vector<Value>& chunks, std::vector<Value>& current,
                                     std::uint64_t& current_size, Value piece, std::uint64_t budget) {
  ZV_TRY_ASSIGN(std::uint64_t cost, segment_cost(current.empty() ? nullptr : &current.back(), piece));
  // An empty chunk takes the piece without a budget check, so callers must hand over pieces that
  // fit by themselves.
  if (!current.empty() && current_size + cost > budget) {
    ZV_TRY(close_chunk(chunks, current, current_size, piece, budget));
    // close_chunk may have changed which segment comes last, so the earlier cost no longer holds.
    ZV_TRY_ASSIGN(cost, segment_cost(current.empty() ? nullptr : &current.back(), piece));
  }
  current_size += cost;
  if (!current.empty()) {
    const Value* last_id = segment_id(current.back());
    const Value* id = segment_id(piece);
    if (last_id != nullptr && id != nullptr && *last_id == *id) {
      ZV_TRY_ASSIGN(std::string* into, segment_text(current.back()));
      ZV_TRY_ASSIGN(const std::string* text, segment_text(piece));
      into->append(*text);
      return {};
    }
  }
  current.push_back(std::move(piece));
  return {};
}

// Gives the offset of the last sentence when the text stops in the middle of it, or nothing when
// it is finished or is the only one.
std::optional<std::size_t> unfinished_sentence_start(std::string_view text) {
  for (std::size_t end = text.size(); end > 0;) {
    const Character c = character_before(text, end);
    if (!c.code) break;
    switch (*c.code) {
      // Closing quotes and brackets are stepped over, so a text ending in ?") counts as finished.
      case U'"': case U'\'': case U')': case U']': case U'\u00BB': case U'\u2019': case U'\u201D':
        end = c.start;
        continue;
      case U'.': case U'!': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1F':
        return std::nullopt;
      default: break;
    }
    // The break inside the switch leaves just the switch; this one ends the loop.
    break;
  }
  const std::vector<std::size_t> starts = core::text::sentence_starts(text);
  for (std::size_t i = starts.size(); i-- > 0;) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    if (core::text::trim_white_space(text.substr(starts[i], end - starts[i])).empty()) continue;
    // A sentence starting at 0 leaves nothing in front of a cut, so it is reported as no cut at
    // all.
    if (starts[i] > 0) return starts[i];
    return std::nullopt;
  }
  return std::nullopt;
}

EngineResult<std::vector<Value>> segment_inputs(std::vector<Value> items, std::uint64_t budget,
                                                const CaptureGate& gate) {
  std::vector<Value> chunks;
  std::vector<Value> current;
  std::uint64_t current_size = 0;
  for (Value& item : items) {
    ZV_TRY(gate.check());
    Value* id = item.is_object() ? item.find("id") : nullptr;
    Value* text_value = item.is_object() ? item.find("text") : nullptr;
    if (id == nullptr || !id->is_string() || text_value == nullptr || !text_value->is_string()) {
      return engine_failure(EngineError::InvalidEvidence, "input item needs a string id and text");
    }
    // Moves the text out of the item, which this function owns. The id stays in place and is
    // copied into each piece.
    const std::string text = std::move(text_value->as_string());
    // Fixed cost of a segment before any text: 55 bytes for a 36-character id.
    ZV_TRY_ASSIGN(const std::uint64_t skeleton, compact_size(segment(*id, "")));

    std::vector<std::size_t> bounds = paragraph_starts(text);
    // With 0 in front and the length behind, neighbouring bounds enclose one paragraph each. An
    // empty text gives one empty paragraph and so no piece.
    bounds.insert(bounds.begin(), 0);
    bounds.push_back(text.size());
    for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
      const std::string_view paragraph = std::string_view(text).substr(bounds[p], bounds[p + 1] - bounds[p]);
      std::string buffer;
      std::uint64_t size = skeleton;
      std::uint64_t count = 0;
      for (std::size_t offset = 0; offset < paragraph.size();) {
        if (count++ % kGateEveryCharacters == 0) ZV_TRY(gate.check());
        Character c;
        c.start = offset;
        c.code = core::text::next_code_point(paragraph, offset);
        c.end = offset;
        const std::uint64_t escaped = escaped_length(c);
        // Ensures that a character fits into an empty buffer, so the loop below can stop once the
        // buffer is used up.
        if (skeleton + escaped > budget) {
          return engine_failure(EngineError::ObjectTooLarge, "one character does not fit beside its id");
        }
        size += escaped;
        // May cut more than once, because the text left after a cut can still be too long to take
        // the next character.
        while (size > budget && !buffer.empty()) {
          const std::size_t cut = piece_end(buffer, is_blank(c));
          ZV_TRY(add_segment_piece(chunks, current, current_size, segment(*id, buffer.substr(0, cut)), budget));
          buffer.erase(0, cut);
          // Measured again from what is left, since the cut may have removed escaped characters.
          size = skeleton + escaped_length(buffer) + escaped;
        }
        buffer.append(paragraph.substr(c.start, c.end - c.start));
      }
      if (!buffer.empty()) {
        ZV_TRY(add_segment_piece(chunks, current, current_size, segment(*id, std::move(buffer)), budget));
      }
    }
  }
  if (!current.empty()) chunks.push_back(chunk(std::move(current)));
  // Reached when there are no items or all texts are empty, so a successful result holds at least
  // one chunk.
  if (chunks.empty()) return engine_failure(EngineError::InvalidEvidence, "no input text to segment");
  return chunks;
}

}  // namespace zelvan::notes
