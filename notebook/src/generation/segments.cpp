#include "generation/segments.h"

#include <algorithm>
#include <utility>

#include "json/escape.h"
#include "json/write.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace zelvan::notes {
namespace {

using core::json::Member;
using core::json::MemberOrder;
using core::json::Object;
using core::json::Value;

constexpr std::uint64_t kGateEveryCharacters = 1024;
// {"id":"","text":""}: a segment of a string id without its id's and text's
// escaped bytes.
constexpr std::uint64_t kEmptySegmentBytes = 19;

// One character of a text: its bytes [start, end) and its code point
// (nothing for ill-formed bytes, which pass as one character).
struct Character {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<char32_t> code;
};

Character character_at(std::string_view text, std::size_t start) {
  Character c;
  c.start = start;
  c.end = start;
  c.code = core::text::next_code_point(text, c.end);
  return c;
}

bool is_blank(const Character& c) { return c.code && core::text::is_white_space(*c.code); }

// An ASCII character that JSON writes as itself: one byte, one character.
bool is_plain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// The character that ends at `end` (moving back over continuation bytes).
Character character_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && core::text::is_utf8_continuation(text[start])) --start;
  Character c;
  c.start = start;
  std::size_t offset = start;
  c.code = core::text::next_code_point(text.substr(0, end), offset);
  c.end = offset;
  if (c.end != end) {
    // Stray continuation bytes: the last byte alone is the character.
    c.start = end - 1;
    c.code.reset();
    c.end = end;
  }
  return c;
}

// The white-space run around the line feed at `at`: [begin, end).
struct BlankRun {
  std::size_t begin = 0;
  std::size_t end = 0;
};

BlankRun blank_run_at(std::string_view text, std::size_t at) {
  BlankRun run{at, at};
  while (run.begin > 0) {
    const Character before = character_before(text, run.begin);
    if (!is_blank(before)) break;
    run.begin = before.start;
  }
  while (run.end < text.size()) {
    const Character next = character_at(text, run.end);
    if (!is_blank(next)) break;
    run.end = next.end;
  }
  return run;
}

// A run that holds two line feeds and has text after it starts a paragraph
// at its end. Line feeds are found by byte: a line feed byte is always the
// character.
bool starts_paragraph(std::string_view text, const BlankRun& run) {
  if (run.end >= text.size()) return false;
  const std::string_view blanks = text.substr(run.begin, run.end - run.begin);
  return std::count(blanks.begin(), blanks.end(), '\n') >= 2;
}

// Offsets of the characters that begin a paragraph after the first: the
// first non-blank character after a run of white space holding at least two
// line feeds. Only the runs around line feeds are walked.
std::vector<std::size_t> paragraph_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t line_feed = text.find('\n', from);
    if (line_feed == std::string_view::npos) break;
    const BlankRun run = blank_run_at(text, line_feed);
    if (starts_paragraph(text, run)) starts.push_back(run.end);
    from = run.end;
  }
  return starts;
}

// The last of paragraph_starts, found from the end.
std::optional<std::size_t> last_paragraph_start(std::string_view text) {
  for (std::size_t to = text.size(); to > 0;) {
    const std::size_t line_feed = text.rfind('\n', to - 1);
    if (line_feed == std::string_view::npos) break;
    const BlankRun run = blank_run_at(text, line_feed);
    if (starts_paragraph(text, run)) return run.end;
    to = run.begin;
  }
  return std::nullopt;
}

// Members are moved in: an initializer list would copy each of them.
Value segment(const Value& id, std::string text) {
  Value out = Value::object();
  Object& members = out.as_object();
  members.reserve(2);
  members.push_back(Member{"id", id});
  members.push_back(Member{"text", Value(std::move(text))});
  return out;
}

EngineResult<std::uint64_t> compact_size(const Value& value) {
  const std::optional<std::string> text = core::json::write(value, MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "segment does not write as JSON");
  return text->size();
}

// The size of {"id": id, "text": ""}: counted for a string id, written for
// any other.
EngineResult<std::uint64_t> skeleton_size(const Value& id) {
  if (id.is_string()) return kEmptySegmentBytes + core::json::escaped_size(id.as_string());
  return compact_size(segment(id, ""));
}

// The compact JSON size of a piece: a segment {"id", "text"} is counted as
// its skeleton and its escaped text; anything else is written.
EngineResult<std::uint64_t> piece_size(const Value& piece) {
  const Value* id = piece.is_object() && piece.as_object().size() == 2 ? piece.find("id") : nullptr;
  const Value* text = id != nullptr ? piece.find("text") : nullptr;
  if (text == nullptr || !text->is_string()) return compact_size(piece);
  ZV_TRY_ASSIGN(const std::uint64_t skeleton, skeleton_size(*id));
  return skeleton + core::json::escaped_size(text->as_string());
}

const Value* segment_id(const Value& value) { return value.is_object() ? value.find("id") : nullptr; }

// The segment's "text" string, or invalid_evidence.
EngineResult<std::string*> segment_text(Value& value) {
  Value* text = value.is_object() ? value.find("text") : nullptr;
  if (text == nullptr || !text->is_string()) {
    return engine_failure(EngineError::InvalidEvidence, "segment text is not a string");
  }
  return &text->as_string();
}

Value chunk(std::vector<Value> segments) {
  Value out = Value::object();
  out.as_object().push_back(Member{"segments", Value(core::json::Array(std::move(segments)))});
  return out;
}

// What a piece of compact size `size` adds after `last` (see segment_cost).
EngineResult<std::uint64_t> cost_after(const Value* last, const Value& piece, std::uint64_t size) {
  const Value* id = segment_id(piece);
  const Value* last_id = last == nullptr ? nullptr : segment_id(*last);
  if (id == nullptr || last_id == nullptr || !(*id == *last_id)) return size;
  ZV_TRY_ASSIGN(const std::uint64_t skeleton, skeleton_size(*id));
  return size - skeleton;
}

// How many of a segment's text bytes, at [a, b) of the joined text, lie
// before `cut`.
std::size_t kept_bytes(std::pair<std::size_t, std::size_t> range, std::size_t cut) {
  const auto [a, b] = range;
  return cut <= a ? 0 : std::min(b - a, cut - a);
}

// The compact JSON size of a segment left with its text from byte `from` on.
EngineResult<std::uint64_t> tail_size(const Value& part, std::size_t from) {
  const Value* id = part.as_object().size() == 2 ? part.find("id") : nullptr;
  const std::string& text = part.find("text")->as_string();
  if (id != nullptr && id->is_string()) {
    return kEmptySegmentBytes + core::json::escaped_size(id->as_string()) +
           core::json::escaped_size(std::string_view(text).substr(from));
  }
  Value copy = part;
  copy.set("text", Value(text.substr(from)));
  return piece_size(copy);
}

// Closes the current chunk before `piece` is added (see add_segment_piece).
EngineResult<void> close_chunk(std::vector<Value>& chunks, std::vector<Value>& current,
                               std::uint64_t& current_size, const Value& piece, std::uint64_t piece_bytes,
                               std::uint64_t budget) {
  // The chunk's texts joined, with a blank where two texts would otherwise
  // run into each other; the ranges leave the blanks out.
  std::string joined;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(current.size());
  for (Value& part : current) {
    ZV_TRY_ASSIGN(const std::string* text, segment_text(part));
    if (!ranges.empty()) {
      const bool ends_blank = !joined.empty() && is_blank(character_before(joined, joined.size()));
      const bool starts_blank = !text->empty() && is_blank(character_at(*text, 0));
      if (!ends_blank && !starts_blank) joined.push_back(' ');
    }
    ranges.emplace_back(joined.size(), joined.size() + text->size());
    joined += *text;
  }

  // A moved tail holds no fewer bytes than its text in the joined text, and
  // the piece costs at least its extending cost beside it: a cut further
  // back than the room left cannot fit.
  ZV_TRY_ASSIGN(const std::uint64_t piece_cost, cost_after(&piece, piece, piece_bytes));
  const std::size_t room = piece_cost > budget ? 0 : static_cast<std::size_t>(budget - piece_cost);
  std::vector<std::size_t> cuts;
  if (const std::optional<std::size_t> paragraph = last_paragraph_start(joined)) cuts.push_back(*paragraph);
  if (const std::optional<std::size_t> sentence = unfinished_sentence_start(joined, room)) cuts.push_back(*sentence);

  for (const std::size_t cut : cuts) {
    // Measured first; the segments move only once the cut is taken.
    bool keeps_any = false;
    std::uint64_t carried_size = 0;
    std::optional<std::size_t> last_carried;
    for (std::size_t i = 0; i < current.size(); ++i) {
      const std::size_t n = kept_bytes(ranges[i], cut);
      const std::string& text = *segment_text(current[i]).value();
      keeps_any = keeps_any || n > 0;
      if (n < text.size()) {
        ZV_TRY_ASSIGN(const std::uint64_t size, tail_size(current[i], n));
        carried_size += size;
        last_carried = i;
      }
    }
    if (!keeps_any) continue;
    // The carried tail of a segment keeps its id, which is all the cost reads.
    ZV_TRY_ASSIGN(const std::uint64_t cost,
                  cost_after(last_carried ? &current[*last_carried] : nullptr, piece, piece_bytes));
    if (carried_size + cost > budget) continue;

    std::vector<Value> kept;
    std::vector<Value> carried;
    for (std::size_t i = 0; i < current.size(); ++i) {
      const std::size_t n = kept_bytes(ranges[i], cut);
      std::string& text = *segment_text(current[i]).value();
      if (text.empty()) continue;  // nothing to keep or carry
      if (n == text.size()) {
        kept.push_back(std::move(current[i]));
        continue;
      }
      if (n > 0) {
        std::string tail = text.substr(n);
        text.resize(n);
        Value head = current[i];
        text = std::move(tail);
        kept.push_back(std::move(head));
      }
      carried.push_back(std::move(current[i]));
    }
    chunks.push_back(chunk(std::move(kept)));
    current = std::move(carried);
    current_size = carried_size;
    return {};
  }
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
  for (std::size_t end = buffer.size(); end > 0;) {
    const Character before = character_before(buffer, end);
    if (is_blank(before)) return before.end;
    end = before.start;
  }
  return buffer.size();
}

}  // namespace

EngineResult<std::uint64_t> segment_cost(const Value* last, const Value& piece) {
  ZV_TRY_ASSIGN(const std::uint64_t size, piece_size(piece));
  return cost_after(last, piece, size);
}

namespace {

// add_segment_piece for a piece whose compact size is already known.
EngineResult<void> add_measured_piece(std::vector<Value>& chunks, std::vector<Value>& current,
                                      std::uint64_t& current_size, Value piece, std::uint64_t piece_bytes,
                                      std::uint64_t budget) {
  // The piece's cost follows from the segment before it.
  ZV_TRY_ASSIGN(std::uint64_t cost, cost_after(current.empty() ? nullptr : &current.back(), piece, piece_bytes));
  if (!current.empty() && current_size + cost > budget) {
    ZV_TRY(close_chunk(chunks, current, current_size, piece, piece_bytes, budget));
    ZV_TRY_ASSIGN(cost, cost_after(current.empty() ? nullptr : &current.back(), piece, piece_bytes));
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

}  // namespace

EngineResult<void> add_segment_piece(std::vector<Value>& chunks, std::vector<Value>& current,
                                     std::uint64_t& current_size, Value piece, std::uint64_t budget) {
  // The piece is measured once.
  ZV_TRY_ASSIGN(const std::uint64_t piece_bytes, piece_size(piece));
  return add_measured_piece(chunks, current, current_size, std::move(piece), piece_bytes, budget);
}

std::optional<std::size_t> unfinished_sentence_start(std::string_view text, std::size_t within) {
  for (std::size_t end = text.size(); end > 0;) {
    const Character c = character_before(text, end);
    if (!c.code) break;
    switch (*c.code) {
      case U'"': case U'\'': case U')': case U']': case U'\u00BB': case U'\u2019': case U'\u201D':
        end = c.start;
        continue;
      case U'.': case U'!': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1F':
        return std::nullopt;
      default: break;
    }
    break;
  }
  // Only the sentences at the end are walked, not the whole text.
  const std::optional<std::size_t> start = core::text::last_sentence_start(text, within);
  if (start && *start > 0) return start;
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
    const std::string text = std::move(text_value->as_string());
    ZV_TRY_ASSIGN(const std::uint64_t skeleton, skeleton_size(*id));

    std::vector<std::size_t> bounds = paragraph_starts(text);
    bounds.insert(bounds.begin(), 0);
    bounds.push_back(text.size());
    for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
      const std::string_view paragraph = std::string_view(text).substr(bounds[p], bounds[p + 1] - bounds[p]);
      // A short paragraph that fits whole beside its id needs no cut and no
      // walk over its characters: one gate check, as for its first one.
      // Its size as a segment is its id's skeleton and its escaped text.
      if (!paragraph.empty() && paragraph.size() < kGateEveryCharacters) {
        const std::uint64_t whole = skeleton + core::json::escaped_size(paragraph);
        if (whole <= budget) {
          ZV_TRY(gate.check());
          ZV_TRY(add_measured_piece(chunks, current, current_size, segment(*id, std::string(paragraph)), whole,
                                    budget));
          continue;
        }
      }
      // The buffer is paragraph[begin, c.start): the characters read and not
      // yet handed on; `size` is its segment's size with c.
      std::size_t begin = 0;
      std::uint64_t size = skeleton;
      std::uint64_t count = 0;
      for (std::size_t offset = 0; offset < paragraph.size();) {
        // A run of bytes that each stand for themselves, written as they are,
        // is taken at once while the buffer has room and no gate check falls
        // due: each would only add one byte to the size.
        if (count % kGateEveryCharacters != 0) {
          const std::size_t limit = std::min<std::uint64_t>(
              {paragraph.size() - offset, kGateEveryCharacters - count % kGateEveryCharacters,
               size < budget ? budget - size : 0});
          std::size_t run = 0;
          while (run < limit && is_plain_byte(paragraph[offset + run])) ++run;
          if (run > 0) {
            count += run;
            offset += run;
            size += run;
            continue;
          }
        }
        if (count++ % kGateEveryCharacters == 0) ZV_TRY(gate.check());
        const Character c = character_at(paragraph, offset);
        offset = c.end;
        const std::uint64_t escaped = core::json::escaped_size(paragraph.substr(c.start, c.end - c.start));
        if (skeleton + escaped > budget) {
          return engine_failure(EngineError::ObjectTooLarge, "one character does not fit beside its id");
        }
        size += escaped;
        while (size > budget && begin < c.start) {
          const std::string_view buffer = paragraph.substr(begin, c.start - begin);
          const std::size_t cut = piece_end(buffer, is_blank(c));
          ZV_TRY(add_segment_piece(chunks, current, current_size, segment(*id, std::string(buffer.substr(0, cut))),
                                   budget));
          begin += cut;
          size = skeleton + core::json::escaped_size(paragraph.substr(begin, c.start - begin)) + escaped;
        }
      }
      // What is left is the buffer, and `size` is its segment's size.
      if (begin < paragraph.size()) {
        ZV_TRY(add_measured_piece(chunks, current, current_size, segment(*id, std::string(paragraph.substr(begin))),
                                  size, budget));
      }
    }
  }
  if (!current.empty()) chunks.push_back(chunk(std::move(current)));
  if (chunks.empty()) return engine_failure(EngineError::InvalidEvidence, "no input text to segment");
  return chunks;
}

}  // namespace zelvan::notes
