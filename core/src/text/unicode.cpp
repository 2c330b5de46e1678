#include "text/unicode.h"

#include "text/utf8.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unorm2.h>
#include <unicode/utext.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace core::text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain ASCII needs no conversion: the root locale maps A-Z to a-z and
// leaves every other ASCII character as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // ICU measures texts in 32-bit lengths.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3)) {
    return std::string(text);
  }
  // UTF-16 never needs more units than UTF-8 has bytes.
  std::u16string wide(text.size(), u'\0');
  std::int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length,
                       text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::string(text);
  wide.resize(static_cast<std::size_t>(wide_length));

  // Lower-casing may lengthen the text; ICU answers the length it needs.
  std::u16string lowered(wide.size(), u'\0');
  std::int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), wide.data(),
                   wide_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lowered.assign(static_cast<std::size_t>(lowered_length), u'\0');
    lowered_length = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                  wide.data(), wide_length, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  lowered.resize(static_cast<std::size_t>(lowered_length));

  std::string out(lowered.size() * 3, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lowered.data(),
              static_cast<std::int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool lower_case_contains(std::string_view text, std::string_view lowered) {
  if (!is_ascii(text)) return lower_case(text).find(lowered) != std::string::npos;
  // An ASCII text lower-cases to ASCII, which holds no other byte.
  if (lowered.empty()) return true;
  if (!is_ascii(lowered)) return false;
  return std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                     [](char t, char q) { return ascii_lower(t) == q; }) != text.end();
}

std::optional<char32_t> detail::next_multibyte_code_point(std::string_view text, std::size_t& offset) {
  // U8_NEXT reads at most four bytes, so a window keeps the 32-bit index small.
  const std::size_t window = std::min<std::size_t>(text.size() - offset, 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(window), c);
  offset += static_cast<std::size_t>(i);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

bool detail::is_non_ascii_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_letter_or_number(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_word_character(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto code = static_cast<UChar32>(c);
  return is_alphabetic(c) ||
         u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_other_category(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0; }

namespace {

// Appends the code points of a UTF-16 text.
void append_code_points(const UChar* units, std::int32_t length, std::u32string& out) {
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U16_NEXT(units, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
}

}  // namespace

void append_canonical_decomposition(char32_t c, std::u32string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  // A full decomposition is at most a few code points (Hangul gives three).
  UChar units[32];
  const std::int32_t length =
      U_SUCCESS(status) ? unorm2_getDecomposition(nfd, static_cast<UChar32>(c), units, 32, &status) : -1;
  if (U_FAILURE(status) || length < 0) {
    out.push_back(c);
    return;
  }
  append_code_points(units, length, out);
}

unsigned combining_class(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)); }

void append_lower_case(char32_t c, std::u32string& out) {
  UChar units[2];
  std::int32_t length = 0;
  UBool error = false;
  U16_APPEND(units, length, 2, static_cast<UChar32>(c), error);
  if (error) {
    out.push_back(c);
    return;
  }
  // A full lower-case mapping has at most three code points.
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t lowered_length = u_strToLower(lowered, 8, units, length, "", &status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  append_code_points(lowered, lowered_length, out);
}

bool is_free_of_controls(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const std::optional<char32_t> c = next_code_point(text, offset);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

namespace {

// Byte offsets of the words of a text, in order.
template <class Visit>
void for_each_word(std::string_view text, Visit visit) {
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const std::optional<char32_t> c = next_code_point(text, offset);
    const bool blank = c && is_white_space(*c);
    if (blank && in_word) {
      visit(word_start, start);
      in_word = false;
    } else if (!blank && !in_word) {
      word_start = start;
      in_word = true;
    }
  }
  if (in_word) visit(word_start, text.size());
}

}  // namespace

namespace {
// Where the white-space character that ends at `end` starts; nothing when
// the bytes before `end` are anything else (ill-formed bytes count as text).
std::optional<std::size_t> white_space_ending_at(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_utf8_continuation(text[start])) --start;
  std::size_t at = start;
  const std::optional<char32_t> c = next_code_point(text.substr(0, end), at);
  if (!c || at != end || !is_white_space(*c)) return std::nullopt;
  return start;
}

// Whether the text holds anything but white space, looked for from its end.
bool has_non_white_space(std::string_view text) {
  for (std::size_t end = text.size(); end > 0;) {
    const std::optional<std::size_t> start = white_space_ending_at(text, end);
    if (!start) return true;
    end = *start;
  }
  return false;
}
}  // namespace

// Only the white space at the two ends is read, not the text between.
std::string_view trim_white_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t at = first;
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c || !is_white_space(*c)) break;
    first = at;
  }
  if (first == text.size()) return text.substr(0, 0);
  std::size_t end = text.size();
  while (end > first) {
    const std::optional<std::size_t> start = white_space_ending_at(text, end);
    if (!start || *start < first) break;
    end = *start;
  }
  return text.substr(first, end - first);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::size_t from, std::size_t to) {
    words.push_back(text.substr(from, to - from));
  });
  return words;
}

namespace {

// One break iterator of each kind per thread, opened on first use: opening
// one costs far more than a pass over a sentence.
UBreakIterator* thread_breaks(UBreakIteratorType type) {
  struct Iterators {
    UBreakIterator* sentence = nullptr;
    UBreakIterator* word = nullptr;
    UBreakIterator* character = nullptr;
    ~Iterators() {
      if (sentence != nullptr) ubrk_close(sentence);
      if (word != nullptr) ubrk_close(word);
      if (character != nullptr) ubrk_close(character);
    }
  };
  thread_local Iterators iterators;
  UBreakIterator*& slot = type == UBRK_SENTENCE ? iterators.sentence
                          : type == UBRK_WORD   ? iterators.word
                                                : iterators.character;
  if (slot == nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    slot = ubrk_open(type, "", nullptr, 0, &status);
    if (U_FAILURE(status)) {
      if (slot != nullptr) ubrk_close(slot);
      slot = nullptr;
    }
  }
  return slot;
}

// Runs `use` with the thread's iterator of `type` set on the text; false
// when the text cannot be segmented (no boundary data, or longer than the
// iterator's 32-bit offsets reach). Over UTF-8 the iterator's indexes are
// byte offsets.
template <class Use>
bool with_boundaries(std::string_view text, UBreakIteratorType type, Use use) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  UBreakIterator* breaks = thread_breaks(type);
  if (breaks == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  const bool ok = U_SUCCESS(status);
  if (ok) use(breaks);
  // The iterator must not keep pointing at the text once it is closed.
  UErrorCode reset = U_ZERO_ERROR;
  ubrk_setText(breaks, nullptr, 0, &reset);
  utext_close(utext);
  return ok;
}

// The byte offsets of the boundaries of `type` inside the text, 0 and the
// end included; false when the text cannot be segmented.
template <class Visit>
bool for_each_boundary(std::string_view text, UBreakIteratorType type, Visit visit) {
  return with_boundaries(text, type, [&](UBreakIterator* breaks) {
    for (std::int32_t at = ubrk_first(breaks); at != UBRK_DONE; at = ubrk_next(breaks)) {
      visit(static_cast<std::size_t>(at));
    }
  });
}

bool has_letter_or_number(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = next_code_point(text, at);
    if (c && is_letter_or_number(*c)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::size_t> sentence_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  if (text.empty()) return starts;
  const bool ok = for_each_boundary(text, UBRK_SENTENCE, [&](std::size_t at) {
    if (at < text.size()) starts.push_back(at);
  });
  // Without boundaries the whole text is one sentence.
  if (!ok) return {0};
  return starts;
}

namespace {
// Whether a sentence boundary can fall inside the text: boundaries come only
// after a sentence terminator or a paragraph separator.
bool may_break_sentences(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte == '.' || byte == '!' || byte == '?' || byte == '\n' || byte == '\r') return true;
      ++at;
      continue;
    }
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c) return true;  // read as U+FFFD by the iterator: let it decide
    switch (u_getIntPropertyValue(static_cast<UChar32>(*c), UCHAR_SENTENCE_BREAK)) {
      case U_SB_ATERM: case U_SB_STERM: case U_SB_SEP: return true;
      default: break;
    }
  }
  return false;
}
}  // namespace


namespace {
// A letter by the sentence rules: upper case, lower case or another letter.
bool is_sentence_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_SENTENCE_BREAK)) {
    case U_SB_UPPER: case U_SB_LOWER: case U_SB_OLETTER: return true;
    default: return false;
  }
}

// The first offset at or after `from` that lies between two letters. The
// sentence rules look back at most one character before a terminator, and a
// letter settles every context before it, so boundaries found by a pass that
// starts there are those of a pass over the whole text.
std::optional<std::size_t> settled_start(std::string_view text, std::size_t from) {
  while (from < text.size() && is_utf8_continuation(text[from])) ++from;
  bool after_letter = false;
  for (std::size_t at = from; at < text.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> c = next_code_point(text, at);
    const bool letter = c && is_sentence_letter(*c);
    if (letter && after_letter) return start;
    after_letter = letter;
  }
  return std::nullopt;
}

// The start of the last piece with more than white space among the sentences
// found by a pass over text[from, end); nothing when that piece is the one
// the pass starts with and `from` is not the text's start, since that
// sentence may begin further back.
std::optional<std::size_t> last_sentence_from(std::string_view text, std::size_t from, bool& segmented) {
  const std::string_view window = text.substr(from);
  std::optional<std::size_t> found;
  std::size_t piece = 0;
  segmented = for_each_boundary(window, UBRK_SENTENCE, [&](std::size_t at) {
    if (at > piece && has_non_white_space(window.substr(piece, at - piece))) found = piece;
    piece = at;
  });
  if (!found || (*found == 0 && from > 0)) return std::nullopt;
  return from + *found;
}
}  // namespace

std::optional<std::size_t> last_sentence_start(std::string_view text, std::size_t within) {
  if (!has_non_white_space(text)) return std::nullopt;
  // The whole text is one sentence.
  const auto whole = [&]() -> std::optional<std::size_t> {
    if (within >= text.size()) return 0;
    return std::nullopt;
  };
  if (!may_break_sentences(text)) return whole();
  // Sentences are looked for in a window at the text's end that grows until
  // it holds the start of the last one, so the cost follows the length of
  // the last sentences, not of the text. (The iterator's own backward step
  // has no safe point to stop at in ordinary prose and rereads the text from
  // its start.)
  for (std::size_t window = 256;; window *= 8) {
    std::optional<std::size_t> from = 0;
    if (window < text.size()) from = settled_start(text, text.size() - window);
    if (!from) continue;
    bool segmented = true;
    const std::optional<std::size_t> found = last_sentence_from(text, *from, segmented);
    if (!segmented) return whole();  // no boundary data
    if (found || *from == 0) return found && text.size() - *found <= within ? found : std::nullopt;
    // The last sentence starts before the window, further back than asked.
    if (text.size() - *from >= within) return std::nullopt;
  }
}

std::vector<std::string_view> sentence_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  const std::vector<std::size_t> starts = sentence_starts(text);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    pieces.push_back(text.substr(starts[i], end - starts[i]));
  }
  return pieces;
}

std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  if (text.empty()) return words;
  std::size_t from = 0;
  const bool ok = for_each_boundary(text, UBRK_WORD, [&](std::size_t at) {
    if (at > from) {
      const std::string_view piece = text.substr(from, at - from);
      if (has_letter_or_number(piece)) words.push_back(piece);
    }
    from = at;
  });
  // Without boundary data, words fall back to the runs between white space.
  if (!ok) {
    for (std::string_view piece : split_white_space(text)) {
      if (has_letter_or_number(piece)) words.push_back(piece);
    }
  }
  return words;
}

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  if (text.empty()) return clusters;
  std::size_t from = 0;
  const bool ok = for_each_boundary(text, UBRK_CHARACTER, [&](std::size_t at) {
    if (at > from) clusters.push_back(text.substr(from, at - from));
    from = at;
  });
  if (!ok) {
    // Without boundary data every code point stands alone.
    clusters.clear();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t start = at;
      next_code_point(text, at);
      clusters.push_back(text.substr(start, at - start));
    }
  }
  return clusters;
}

namespace {

// Characters that the word iterator segments by dictionary (Han, kana,
// Thai and the other scripts written without spaces); the plain word rules
// break around each of them.
bool segmented_by_dictionary(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_getIntPropertyValue(cp, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT) return true;
  if (u_hasBinaryProperty(cp, UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(cp, &status);
  return U_SUCCESS(status) && script == USCRIPT_HIRAGANA;
}

bool has_dictionary_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;  // no ASCII character is one
      continue;
    }
    const std::optional<char32_t> c = next_code_point(text, at);
    if (c && segmented_by_dictionary(*c)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> word_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  if (text.empty()) return segments;
  const auto add = [&](std::string_view piece) {
    if (!has_dictionary_character(piece)) {
      segments.push_back(piece);
      return;
    }
    for (const std::string_view cluster : grapheme_clusters(piece)) segments.push_back(cluster);
  };
  std::size_t from = 0;
  const bool ok = for_each_boundary(text, UBRK_WORD, [&](std::size_t at) {
    if (at > from) add(text.substr(from, at - from));
    from = at;
  });
  if (!ok) {
    segments.clear();
    segments.push_back(text);
  }
  return segments;
}

}  // namespace core::text

namespace core {

// Eight bytes at a time while they are plain ASCII.
bool text::is_collapsed_ascii(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  bool after_space = false;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighs) != 0) return false;
    // Every byte is under 0x80 now, so no sum below carries into the next
    // byte: the high bit of a byte tells b >= 9, b >= 14, b == ' '.
    const std::uint64_t from_tab = (word + kOnes * (0x80 - '\t')) & kHighs;
    const std::uint64_t past_return = (word + kOnes * (0x80 - '\r' - 1)) & kHighs;
    if ((from_tab & ~past_return) != 0) return false;
    const std::uint64_t blank = word ^ (kOnes * ' ');
    const std::uint64_t spaces = ~((blank + kOnes * 0x7F) | blank) & kHighs;
    if constexpr (std::endian::native == std::endian::little) {
      if ((spaces & (spaces << 8)) != 0 || (after_space && (spaces & 0x80) != 0)) return false;
      after_space = (spaces >> 63) != 0;
    } else {
      if ((spaces & (spaces >> 8)) != 0 || (after_space && (spaces >> 63) != 0)) return false;
      after_space = (spaces & 0x80) != 0;
    }
  }
  for (; i < size; ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= '\t' && c <= '\r')) return false;
    if (c == ' ') {
      if (after_space) return false;
      after_space = true;
    } else {
      after_space = false;
    }
  }
  return true;
}

std::string text::collapse_spacing(std::string_view text) {
  if (text::is_collapsed_ascii(text)) return std::string(text);
  std::string joined;
  joined.reserve(text.size());
  text::for_each_word(text, [&](std::size_t from, std::size_t to) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text.substr(from, to - from));
  });
  return joined;
}

std::string collapse_whitespace(std::string_view text) { return text::lower_case(text::collapse_spacing(text)); }
}  // namespace core
