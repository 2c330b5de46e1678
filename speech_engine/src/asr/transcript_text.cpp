/*
 * Reworks finished transcript text: it masks listed words, closes up the spaces around punctuation
 * and reduces text to a plain lower-case form. The word list is stored in lower case and looked up
 * the same way, so both sides must go through the same lowering. Each function returns a new
 * string and leaves its input alone.
 */
#include "asr/transcript_text.h"

#include <fstream>

#include "asr/pnc/wordpiece_tokenizer.h"

namespace vocet_speech::asr {

namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact, but letters beyond ASCII
// match only in the same case.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The 32 printable ASCII characters that are neither letters, digits nor space.
bool is_ascii_mark(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
}

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Takes the length from the lead byte; ASCII and stray continuation bytes count as one, so a
// caller's loop always advances.
std::size_t utf8_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// An empty path or a file that cannot be opened gives an empty list, which turns masking off
// without an error.
ProfanityWords load_profanity_words(const std::string& path) {
  ProfanityWords words;
  if (path.empty()) return words;
  std::ifstream file(path, std::ios::binary);
  if (!file) return words;
  static constexpr std::string_view kTrim = " \t\r\n";
  for (std::string line; std::getline(file, line);) {
    const std::size_t first = line.find_first_not_of(kTrim);
    if (first == std::string::npos) continue;
    const std::size_t last = line.find_last_not_of(kTrim);
    words.insert(lower(std::string_view(line).substr(first, last - first + 1)));
  }
  return words;
}

// With "darn" listed, "(Darn!)" becomes "(D***!)". Words are joined again with single spaces,
// except that an empty list returns the text untouched.
std::string mask_profanity(const ProfanityWords& words, std::string_view text) {
  if (words.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const std::string_view token : pnc::split_words(text)) {
    if (!out.empty()) out += ' ';
    std::size_t lead = 0;
    while (lead < token.size() && is_ascii_mark(token[lead])) ++lead;
    std::size_t trail = token.size();
    while (trail > lead && is_ascii_mark(token[trail - 1])) --trail;
    const std::string_view core = token.substr(lead, trail - lead);
    if (core.empty() || !words.contains(lower(core))) {
      out += token;
      continue;
    }
    out += token.substr(0, lead);
    // The limit keeps a sequence cut short at the end of the word from reaching past it.
    const std::size_t first = std::min(utf8_length(static_cast<unsigned char>(core[0])), core.size());
    out += core.substr(0, first);
    for (std::size_t i = first; i < core.size(); i += utf8_length(static_cast<unsigned char>(core[i]))) out += '*';
    out += token.substr(trail);
  }
  return out;
}

// Turns "( a ) , b" into "(a), b". The hyphen is in both sets, so "a - b" becomes "a-b".
std::string punctuation_spacing(std::string_view text) {
  static constexpr std::string_view kNoSpaceBefore = ".,?!;:%)]}-";
  static constexpr std::string_view kNoSpaceAfter = "([{-";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in(kNoSpaceBefore, c)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out += c;
    if (in(kNoSpaceAfter, c)) {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
  }
  return out;
}

std::string plain_text_form(std::string_view text) {
  static constexpr std::string_view kRemoved = ".,?!;:()[]{}\"";
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (const char c : text) {
    if (c == ' ') {
      // A space is only noted here and written before the next kept character, so "Hello , World!"
      // gives "hello world" with no space at either end.
      pending = !out.empty();
      continue;
    }
    if (in(kRemoved, c)) continue;
    if (pending) out += ' ';
    out += ascii_lower(c);
    pending = false;
  }
  return out;
}

}  // namespace vocet_speech::asr
