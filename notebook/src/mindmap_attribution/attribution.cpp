/*
 * Decides which passage, or which sentence of a passage, supports a short item of text, by
 * comparing words and not meaning. The item and each sentence go through the same tokenizer, which
 * lowercases, stems, normalizes numbers and turns contractions into "not". A sentence supports the
 * item when negation and hedging agree, the item's significant words all occur in order, and its
 * numbers match. Exactly one match is wanted: none or several give no passage and no sentence. The
 * capture gate is checked between sentences, so long texts can be abandoned.
 */
#include "mindmap_attribution/attribution.h"

#include <algorithm>
#include <array>

#include "text/unicode.h"

namespace zelvan::mindmap_attribution {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Takes any position: past the end it is false, so callers can look one character ahead without a
// test of their own.
bool digit_at(std::string_view text, std::size_t at) { return at < text.size() && is_digit(text[at]); }
bool has_digit(std::string_view token) { return std::any_of(token.begin(), token.end(), is_digit); }

// Matched against whole tokens. tokenize leaves these words and the hedges unstemmed, so they must
// be listed here in full.
constexpr std::array<std::string_view, 5> kNegations = {"no", "not", "never", "cannot", "without"};
constexpr std::array<std::string_view, 7> kHedges = {"if", "may", "maybe", "might", "could", "perhaps", "possibly"};
// What stands before the apostrophe: in "isn't" the word ends at "isn", as an apostrophe is no
// word character. The "t" is checked separately in tokenize.
constexpr std::array<std::string_view, 15> kContractions = {"isn",   "don",   "won",    "can",    "aren",
                                                           "wasn",  "didn",  "hasn",   "hadn",   "weren",
                                                           "doesn", "haven", "wouldn", "couldn", "shouldn"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Stop words by byte length; the longer ones in their stemmed form.
constexpr std::array<std::string_view, 2> kStop1 = {"a", "i"};
// is_significant picks the list by the token's byte length, so a word added to the wrong list
// would not be found.
constexpr std::array<std::string_view, 17> kStop2 = {"an", "we", "he", "it", "my", "in", "on", "at", "of",
                                                     "by", "as", "or", "is", "be", "do", "so", "vs"};
constexpr std::array<std::string_view, 18> kStop3 = {"the", "you", "she", "his", "her", "our", "for", "and", "but",
                                                     "are", "was", "did", "has", "had", "who", "how", "see", "say"};
constexpr std::array<std::string_view, 19> kStop4 = {"they", "this", "that", "your", "with", "were", "been",
                                                     "will", "does", "have", "what", "when", "than", "then",
                                                     "next", "soon", "look", "like", "find"};
// "versu" is what stem leaves of "versus"; the full word would not match here.
constexpr std::array<std::string_view, 6> kStop5 = {"their", "being", "would", "which", "today", "versu"};
constexpr std::array<std::string_view, 6> kStop6 = {"within", "market", "analyz", "analys", "review", "compar"};
constexpr std::array<std::string_view, 1> kStop7 = {"current"};

// Cuts at most one suffix, then a final "e", so related forms meet: "prices", "pricing" and
// "price" all become "pric". The length limits keep short words whole, such as "used" or "this".
// The result is a key for comparing and need not be a word.
std::string stem(std::string word) {
  const auto ends = [&](std::string_view suffix) { return word.ends_with(suffix); };
  std::size_t cut = 0;
  if (word.size() >= 7 && ends("ing")) {
    cut = 3;
  } else if (word.size() >= 6 && ends("ed")) {
    cut = 2;
  } else if (word.size() >= 5 && ends("s")) {
    cut = 1;
  }
  if (cut > 0) {
    word.resize(word.size() - cut);
    // A four-letter rest keeps its "e": "notes" becomes "note", which matches "note" itself, too
    // short to be stemmed.
    if (word.size() > 4 && word.back() == 'e') word.pop_back();
  } else if (word.size() >= 5 && word.back() == 'e') {
    word.pop_back();
  }
  return word;
}

std::string lower(std::string_view text) {
  // Pure ASCII is lowered byte by byte; text with any other byte goes through the Unicode
  // lowering.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return core::text::lower_case(text);
}

// A word character at `at`, and its byte length.
std::size_t word_char(std::string_view text, std::size_t at) {
  if (is_ascii_letter(text[at])) return 1;
  // Zero means no word character. Digits fall here too, so "q3" splits into "q" and "3".
  if (static_cast<unsigned char>(text[at]) < 0x80) return 0;
  std::size_t next = at;
  const auto c = core::text::next_code_point(text, next);
  return c && core::text::is_alphabetic(*c) ? next - at : 0;
}

// The byte length of a number's prefix at `at` ("$", "£", "€", a sign before
// a digit, or none before a digit), or nothing when no number starts there.
std::optional<std::size_t> number_prefix(std::string_view text, std::size_t at) {
  if (is_digit(text[at])) return 0;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('$')) return 1;
  // The lengths are UTF-8 bytes: two for the pound sign, three for the euro sign.
  if (rest.starts_with("\u00a3")) return 2;
  if (rest.starts_with("\u20ac")) return 3;
  if ((rest[0] == '+' || rest[0] == '-') && digit_at(text, at + 1)) return 1;
  return std::nullopt;
}

bool only_digits_and_points(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return is_digit(c) || c == '.'; });
}

// Whether a sentence's numbers agree with the item's: none beyond the item's,
// and the item's in order (repeats kept) among them.
bool numbers_agree(const std::vector<std::string>& item, const std::vector<std::string_view>& sentence) {
  // With the item's numbers 5 and 10, a sentence with 5, 10, 5 agrees, one with 10, 5 fails on
  // order, and one with 5, 10, 20 fails here because 20 is not the item's.
  for (const std::string_view number : sentence) {
    if (std::find(item.begin(), item.end(), number) == item.end()) return false;
  }
  auto at = sentence.begin();
  for (const std::string& number : item) {
    at = std::find(at, sentence.end(), number);
    if (at == sentence.end()) return false;
    // Steps past the match so that one number in the sentence cannot serve twice: an item with 5
    // two times needs two of them.
    ++at;
  }
  return true;
}

}  // namespace

// The pieces are views into the text, which must outlive them. Each keeps its closing mark, and
// the rest after the last cut is always added, so there is at least one piece and it may be empty.
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool cut = c == '\n' || c == '!' || c == '?';
    // A point between two digits is part of a number: "3.5" stays whole, while "in 2020. Then" is
    // cut because a space follows.
    if (c == '.') cut = i == 0 || !is_digit(text[i - 1]) || !digit_at(text, i + 1);
    if (cut) {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> tokenize(std::string_view original) {
  // The tokens are copied out of this local string, so they stay valid after the return.
  const std::string text = lower(original);
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto prefix = number_prefix(text, i)) {
      std::size_t end = i + *prefix;
      if (!digit_at(text, end)) {
        // The prefix is at least one byte here, since a length of zero is only returned on a
        // digit; the loop therefore moves on.
        i += *prefix;  // a currency sign alone
        continue;
      }
      // A comma or point counts only with a digit after it: "1,250.50," gives "1,250.50" and
      // leaves the last comma out.
      while (end < text.size() &&
             (is_digit(text[end]) || ((text[end] == ',' || text[end] == '.') && digit_at(text, end + 1)))) {
        ++end;
      }
      // The sign stays in the token, so "5%" and "5" are different numbers.
      if (end < text.size() && text[end] == '%') ++end;
      tokens.emplace_back(text, i, end - i);
      i = end;
      continue;
    }
    std::size_t step = word_char(text, i);
    if (step == 0) {
      // Steps over a whole code point, so that the next round does not start inside a multi-byte
      // character.
      std::size_t next = i;
      core::text::next_code_point(text, next);
      i = next;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (step = word_char(text, end)) > 0) end += step;
    const std::string_view word = std::string_view(text).substr(i, end - i);
    i = end;
    // "5 percent" becomes the single token "5%", equal to the written sign. A number with a
    // currency sign, a comma or a percent sign already is left alone and the word becomes its own
    // token.
    if ((word == "percent" || word == "percentage") && !tokens.empty() && only_digits_and_points(tokens.back())) {
      tokens.back().push_back('%');
      continue;
    }
    if (listed(kContractions, word)) {
      const std::string_view rest = std::string_view(text).substr(end);
      // Accepts the straight apostrophe, one byte, and the curly one, three bytes in UTF-8.
      const std::size_t apostrophe = rest.starts_with('\'') ? 1 : rest.starts_with("\u2019") ? 3 : 0;
      if (apostrophe > 0 && rest.substr(apostrophe).starts_with('t')) {
        tokens.emplace_back("not");
        // Continues after the "t", which would otherwise become a token of its own. Without an
        // apostrophe and "t", a word such as "can" goes on to the stemmer.
        i = end + apostrophe + 1;
        continue;
      }
    }
    // Stemming would turn "maybe" into "mayb", which has_hedge could not find.
    if (listed(kNegations, word) || listed(kHedges, word)) {
      tokens.emplace_back(word);
    } else {
      tokens.push_back(stem(std::string(word)));
    }
  }
  return tokens;
}

// A token with a digit always counts, whatever its length. Negations and hedges are in none of the
// stop lists, so they count as significant words too.
bool is_significant(std::string_view token) {
  if (has_digit(token)) return true;
  switch (token.size()) {
    case 1: return !listed(kStop1, token);
    case 2: return !listed(kStop2, token);
    case 3: return !listed(kStop3, token);
    case 4: return !listed(kStop4, token);
    case 5: return !listed(kStop5, token);
    case 6: return !listed(kStop6, token);
    case 7: return !listed(kStop7, token);
    default: return true;
  }
}

bool has_negation(std::span<const std::string> tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return listed(kNegations, t); });
}

bool has_hedge(std::span<const std::string> tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return listed(kHedges, t); });
}

// Gives nothing for an item that is too long, has no significant word, or has too many distinct
// ones. Callers treat that as no match.
std::optional<ItemProfile> profile_item(std::string_view item) {
  if (item.size() > kMaxItemBytes) return std::nullopt;
  const std::vector<std::string> tokens = tokenize(item);
  ItemProfile profile;
  profile.negation = has_negation(tokens);
  profile.hedge = has_hedge(tokens);
  for (const std::string& token : tokens) {
    if (has_digit(token)) profile.numbers.push_back(token);
    if (!is_significant(token)) continue;
    // Kept twice: significant holds order and repeats for the sequence test, distinct is for quick
    // lookup and the word limit.
    profile.significant.push_back(token);
    profile.distinct.insert(token);
  }
  if (profile.distinct.empty() || profile.distinct.size() > kMaxItemWords) return std::nullopt;
  return profile;
}

bool sentence_supports(const ItemProfile& item, std::string_view sentence) {
  if (sentence.size() > kMaxSentenceBytes) return false;
  // A single short word is too weak to support anything: "budget" has six bytes and may match,
  // "plan" may not. The length is that of the stem, so "prices" counts as four.
  if (item.distinct.size() == 1 && item.distinct.begin()->size() < 6) return false;
  const std::vector<std::string> tokens = tokenize(sentence);
  if (has_negation(tokens) != item.negation || has_hedge(tokens) != item.hedge) return false;

  // The sentence's tokens that are item words, in order: every item word
  // must be among them, and the item's words in order must be a
  // subsequence of them.
  std::vector<std::string_view> shared;
  // The views point into tokens, which must not change while they are in use.
  std::set<std::string_view> present;
  std::vector<std::string_view> numbers;
  for (const std::string& token : tokens) {
    if (!item.numbers.empty() && has_digit(token)) numbers.push_back(token);
    if (item.distinct.contains(token)) {
      shared.push_back(token);
      present.insert(token);
    }
  }
  // present holds only item words, so equal sizes mean that none is missing.
  if (present.size() != item.distinct.size()) return false;
  // Only an item with numbers restricts the sentence's; an item without any may match a sentence
  // that has some.
  if (!item.numbers.empty() && !numbers_agree(item.numbers, numbers)) return false;
  // For "budget covers travel" the sentence "The travel budget covers food" shares travel, budget,
  // cover. Budget and cover are found in turn, but no travel follows them, so it does not match.
  auto at = shared.begin();
  for (const std::string& word : item.significant) {
    at = std::find(at, shared.end(), word);
    if (at == shared.end()) return false;
    ++at;
  }
  return true;
}

// Counts passages, not sentences: the result names a passage index only when exactly one passage
// has a supporting sentence.
EngineResult<Attribution> attribute_item(std::string_view item, std::span<const std::string> passages,
                                         const CaptureGate& gate) {
  ZV_TRY(gate.check());
  const std::optional<ItemProfile> profile = profile_item(item);
  if (!profile) return Attribution{"unmatched", {}};
  std::optional<std::size_t> found;
  for (std::size_t p = 0; p < passages.size(); ++p) {
    ZV_TRY(gate.check());
    for (const std::string_view sentence : split_sentences(passages[p])) {
      ZV_TRY(gate.check());
      if (!sentence_supports(*profile, sentence)) continue;
      if (found) return Attribution{"ambiguous", {}};
      found = p;
      // One supporting sentence is enough for a passage, so a repeat within it does not make the
      // result ambiguous.
      break;
    }
  }
  // Covers the last sentence's comparison, so a priority change during it still ends in an error
  // and not a result.
  ZV_TRY(gate.check());
  if (!found) return Attribution{"unmatched", {}};
  return Attribution{"matched", {*found}};
}

// Unlike attribute_item this counts sentences: two supporting ones in the passage, even with the
// same words, give an empty optional. An error is returned only when the gate fails.
EngineResult<std::optional<std::string>> matching_sentence(std::string_view item, std::string_view passage,
                                                           const CaptureGate& gate) {
  std::vector<std::string_view> sentences;
  for (const std::string_view piece : split_sentences(passage)) {
    const std::string_view trimmed = core::text::trim_white_space(piece);
    // Drops the blank pieces that split_sentences yields after a closing mark or between line
    // breaks.
    if (!trimmed.empty()) sentences.push_back(trimmed);
  }
  ZV_TRY(gate.check());
  const std::optional<ItemProfile> profile = profile_item(item);
  if (!profile) return std::optional<std::string>();
  std::optional<std::string_view> found;
  for (const std::string_view sentence : sentences) {
    ZV_TRY(gate.check());
    if (!sentence_supports(*profile, sentence)) continue;
    if (found) return std::optional<std::string>();
    found = sentence;
  }
  ZV_TRY(gate.check());
  if (!found) return std::optional<std::string>();
  // Returned as a copy, because the view would depend on the caller's passage.
  return std::optional<std::string>(std::string(*found));
}

}  // namespace zelvan::mindmap_attribution
