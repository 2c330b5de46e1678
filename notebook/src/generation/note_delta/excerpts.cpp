/*
 * Turns a request's segments into trimmed excerpts that carry their source ids, group and
 * surrounding white space. build_excerpts walks the segments once, in order: speech gathers in an
 * AudioRun while the group stays the same, and text goes straight to cut_text_segment. A run is
 * flushed before anything else is added, which keeps the excerpts in source order. Both paths
 * finish in excerpt_of, which hands white space from blank pieces on to the next excerpt. The word
 * run functions serve comparisons with the source and use none of this state.
 */
#include "generation/note_delta/excerpts.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "text/unicode.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;

// The speech joined so far for one group, and which bytes came from which segment.
struct AudioRun {
  // A half-open byte range of the buffer. The space put between two segments belongs to neither:
  // "Hello" and "world." give [0, 5) and [6, 12). The id points into the request, which must
  // outlive the run unchanged.
  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    const std::string* id = nullptr;
  };
  std::string buffer;
  std::uint64_t group = 0;
  // Kept apart from the buffer because speech with an empty text opens a run and leaves the buffer
  // empty.
  bool open = false;
  std::vector<Span> spans;
};

// The trimmed view points into the same bytes, so a moved start means white space was cut off. A
// text of nothing but white space counts as starting and ending with it, an empty one as neither.
bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  const std::string_view trimmed = core::text::trim_white_space(text);
  return trimmed.empty() || trimmed.data() != text.data();
}

bool ends_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  const std::string_view trimmed = core::text::trim_white_space(text);
  return trimmed.empty() || trimmed.data() + trimmed.size() != text.data() + text.size();
}

bool is_blank(std::string_view text) { return core::text::trim_white_space(text).empty(); }

// A non-blank piece as an excerpt: the white space pending before it and its own.
Excerpt excerpt_of(std::string_view piece, std::string& pending, std::vector<std::string> ids, std::uint64_t group) {
  // The piece must not be blank. With "\n" pending, the piece "  A. " gives leading "\n  ", text
  // "A." and trailing " ", so no byte is lost.
  const std::string_view text = core::text::trim_white_space(piece);
  const std::size_t before = static_cast<std::size_t>(text.data() - piece.data());
  Excerpt excerpt;
  excerpt.text = std::string(text);
  excerpt.leading_whitespace = std::move(pending);
  excerpt.leading_whitespace.append(piece.substr(0, before));
  excerpt.trailing_whitespace = std::string(piece.substr(before + text.size()));
  excerpt.source_ids = std::move(ids);
  excerpt.group = group;
  // A moved-from string has an unspecified value, so it is emptied before the caller collects
  // white space for the next excerpt.
  pending.clear();
  return excerpt;
}

// Cuts the joined speech and finds each sentence's segments by overlapping byte ranges, then
// resets the run. Calling it with no open run adds nothing, so callers need not check.
void flush_audio_run(AudioRun& run, std::vector<Excerpt>& excerpts) {
  if (run.open) {
    std::string pending;
    // Pieces and spans both go forward through the buffer: the spans that
    // end before a piece end before every later one too.
    std::size_t first_span = 0;
    for (const std::string_view piece : core::text::sentence_pieces(run.buffer)) {
      if (is_blank(piece)) {
        pending.append(piece);
        continue;
      }
      const std::string_view text = core::text::trim_white_space(piece);
      // Pieces are views into the buffer, so pointer differences give offsets, and the buffer must
      // not change during the loop.
      const std::size_t start = static_cast<std::size_t>(text.data() - run.buffer.data());
      const std::size_t end = start + text.size();
      std::vector<std::string> ids;
      while (first_span < run.spans.size() && run.spans[first_span].end <= start) ++first_span;
      // For "We agree. Next" joined with "step is X.", the spans are [0, 14) and [15, 25). The
      // sentence at [0, 9) meets the first alone, and the one at [10, 25) meets both.
      for (std::size_t s = first_span; s < run.spans.size() && run.spans[s].start < end; ++s) {
        const AudioRun::Span& span = run.spans[s];
        if (span.id == nullptr || span.end <= start) continue;
        if (std::find(ids.begin(), ids.end(), *span.id) == ids.end()) ids.push_back(*span.id);
      }
      excerpts.push_back(excerpt_of(piece, pending, std::move(ids), run.group));
    }
  }
  run.buffer.clear();
  run.spans.clear();
  run.open = false;
}

void add_to_run(AudioRun& run, std::string_view text, const std::string* id) {
  // One space keeps the last word of a segment from fusing with the first of the next; white space
  // on either side already does that.
  if (!run.buffer.empty() && !ends_with_white_space(run.buffer) && !starts_with_white_space(text)) {
    run.buffer.push_back(' ');
  }
  const std::size_t start = run.buffer.size();
  // Each break byte becomes one space, so the recognizer's line breaks cannot end a sentence and a
  // span stays as long as its text.
  for (char c : text) run.buffer.push_back(c == '\r' || c == '\n' ? ' ' : c);
  run.spans.push_back({start, run.buffer.size(), id});
}

void cut_text_segment(std::string_view text, const std::string* id, std::uint64_t group,
                      std::vector<Excerpt>& excerpts) {
  std::string pending;
  if (!excerpts.empty()) {
    const Excerpt& previous = excerpts.back();
    // Speech excerpts may cite several ids, so the previous excerpt counts as this segment's own
    // only when its single id is this one.
    const bool other_segment = id != nullptr ? !(previous.source_ids.size() == 1 && previous.source_ids[0] == *id)
                                             : !previous.source_ids.empty();
    if (previous.group == group && other_segment && previous.trailing_whitespace.empty() &&
        !starts_with_white_space(text)) {
      pending.assign(1, '\n');
    }
  }
  const std::size_t first = excerpts.size();
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t feed = text.find('\n', line_start);
    // The line feed stays with its line and ends up as white space after the last sentence;
    // cutting line by line means no excerpt crosses a break.
    const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    for (const std::string_view piece : core::text::sentence_pieces(line)) {
      if (is_blank(piece)) {
        pending.append(piece);
        continue;
      }
      std::vector<std::string> ids;
      if (id != nullptr) ids.push_back(*id);
      excerpts.push_back(excerpt_of(piece, pending, std::move(ids), group));
    }
    line_start = line_end;
  }
  // White space left at the end goes to this segment's last excerpt. A blank segment added none,
  // and the check keeps its white space off an earlier segment's excerpt.
  if (excerpts.size() > first) excerpts.back().trailing_whitespace.append(pending);
}

}  // namespace

// The view points into the object and is valid only as long as that text is.
std::string_view text_member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

bool is_delta_contract(const Value* contract, unsigned from, unsigned to) {
  if (contract == nullptr || !contract->is_string()) return false;
  constexpr std::string_view kPrefix = "notes-delta-v";
  const std::string& name = contract->as_string();
  // Exactly one character may follow the prefix, so "notes-delta-v10" is refused, and both bounds
  // must be single digits.
  if (name.size() != kPrefix.size() + 1 || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const char digit = name.back();
  return digit >= '0' + static_cast<int>(from) && digit <= '0' + static_cast<int>(to);
}

std::set<std::string, std::less<>> audio_source_set(const Value& request) {
  std::set<std::string, std::less<>> ids;
  const Value* audio = request.find("audio_sources");
  if (audio == nullptr || !audio->is_array()) return ids;
  for (const Value& id : audio->as_array()) {
    if (id.is_string()) ids.insert(id.as_string());
  }
  return ids;
}

EngineResult<std::vector<Excerpt>> build_excerpts(const Value& request) {
  const auto audio = audio_source_set(request);
  const Value* segments = request.find("segments");
  if (segments == nullptr || !segments->is_array()) {
    return engine_failure(EngineError::InvalidEvidence, "segments is not a list");
  }
  // Each segment's group, looked up by id; a repeated id's last entry
  // counts, as a member lookup reads it.
  std::unordered_map<std::string_view, const Value*> groups;
  if (const Value* object = request.find("source_groups"); object != nullptr && object->is_object()) {
    for (const core::json::Member& member : object->as_object()) groups[member.name] = &member.value;
  }
  const bool speech_contract = is_delta_contract(request.find("output_contract"), 5, 8);

  std::vector<Excerpt> excerpts;
  AudioRun run;
  std::size_t position = 0;
  for (const Value& segment : segments->as_array()) {
    const Value* text = segment.is_object() ? segment.find("text") : nullptr;
    if (text == nullptr || !text->is_string()) {
      return engine_failure(EngineError::InvalidEvidence, "a segment has no text");
    }
    const Value* id_value = segment.find("id");
    const std::string* id = id_value != nullptr && id_value->is_string() ? &id_value->as_string() : nullptr;
    // Without a usable number in source_groups, the segment's index is its group. Blank segments
    // are counted too.
    std::uint64_t group = position;
    if (id != nullptr) {
      const auto entry = groups.find(*id);
      if (entry != groups.end() && entry->second->to_u64()) group = *entry->second->to_u64();
    }
    ++position;

    const bool is_audio = speech_contract && id != nullptr && audio.contains(*id);
    if (is_audio && run.open && run.group == group) {
      add_to_run(run, text->as_string(), id);
      continue;
    }
    flush_audio_run(run, excerpts);
    if (is_audio) {
      run.open = true;
      run.group = group;
      add_to_run(run, text->as_string(), id);
    } else {
      cut_text_segment(text->as_string(), id, group, excerpts);
    }
  }
  flush_audio_run(run, excerpts);
  return excerpts;
}

EngineResult<std::vector<std::string>> excerpt_texts(const Value& request) {
  auto excerpts = build_excerpts(request);
  if (!excerpts) return core::fail(std::move(excerpts).error());
  std::vector<std::string> texts;
  texts.reserve(excerpts->size());
  for (Excerpt& excerpt : *excerpts) texts.push_back(std::move(excerpt.text));
  return texts;
}

bool contains_word_run(const std::vector<std::string_view>& words, const std::vector<std::string_view>& run) {
  // std::search finds an empty run at the start of the words, so without this check a run of mere
  // punctuation such as "..." would count as contained.
  if (run.empty() || run.size() > words.size()) return false;
  return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

bool contains_word_run(std::string_view text, std::string_view run) {
  return contains_word_run(core::text::unicode_words(text), core::text::unicode_words(run));
}

}  // namespace zelvan::note_delta
