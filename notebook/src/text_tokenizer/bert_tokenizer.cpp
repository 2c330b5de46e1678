/*
 * Turns a model's JSON tokenizer description into a BERT WordPiece tokenizer and encodes text into
 * ids with byte ranges. Building checks the description section by section and stops at the first
 * thing it does not support. Encoding cuts the text at added tokens, normalises each stretch
 * between them into characters that remember their source bytes, groups those into words and
 * splits each word into pieces. Because the ranges travel with the characters, dropped, added or
 * lower-cased characters never shift a token's position in the original text.
 */
#include "text_tokenizer/bert_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "json/parse.h"
#include "json/value.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8.h"

namespace zelvan::text_tokenizer {
namespace {

using core::json::Value;

// Used twice: to check the description's prefix and, in encode_word, to take the marker's two
// bytes off a piece's length.
constexpr std::string_view kContinuation = "##";
// WordPiece's own default when the description leaves the limit out.
constexpr std::size_t kDefaultWordLimit = 100;

core::Unexpected<std::string> refuse(std::string detail) { return core::fail(std::move(detail)); }

// The member of an object, or null when absent.
const Value* member(const Value& object, std::string_view name) { return object.find(name); }

// A flag of the normalizer: absent takes the default, anything but a boolean is refused.
core::Expected<bool, std::string> flag(const Value& object, std::string_view name, bool fallback) {
  // A JSON null is refused here like any other non-boolean; strip_accents is read apart from this
  // helper because null has a meaning there.
  const Value* value = member(object, name);
  if (value == nullptr) return fallback;
  if (!value->is_bool()) return refuse("normalizer." + std::string(name) + " is not a boolean");
  return value->as_bool();
}

bool has_type(const Value* object, std::string_view type) {
  // Takes a null object, so callers can pass a lookup result straight in; once it returns true the
  // pointer may be dereferenced.
  if (object == nullptr || !object->is_object()) return false;
  const Value* name = object->find("type");
  return name != nullptr && name->is_string() && name->as_string() == type;
}

// The CJK ideograph blocks that the BERT normalizer sets apart with spaces.
bool is_cjk_ideograph(char32_t c) {
  // Kana and Hangul lie outside these ranges, so they stay joined into words.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_separator(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || core::text::is_white_space(c); }

// ASCII punctuation (symbols such as "$" and "+" included) and every Unicode punctuation.
bool is_punctuation(char32_t c) {
  // The four ranges are the printable ASCII characters that are neither letters, digits nor space.
  // Unicode files "$" and "+" under symbols, so the table lookup alone would leave them inside
  // words.
  const bool ascii = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return ascii || core::text::is_punctuation(c);
}


}  // namespace

// Reads normalizer, pre-tokenizer, model and added tokens in turn, and looks up the unknown token
// last, since that needs both the vocabulary and the added tokens in place.
core::Expected<BertTokenizer, std::string> BertTokenizer::from_description(std::string_view json) {
  auto parsed = core::json::parse(json);
  if (!parsed) return refuse("not a JSON text: " + parsed.error().detail);
  const Value& root = *parsed;
  if (!root.is_object()) return refuse("not a JSON object");

  const Value* normalizer_value = member(root, "normalizer");
  if (!has_type(normalizer_value, "BertNormalizer")) return refuse("the normalizer is not the BERT normalizer");
  Normalizer normalizer;
  ZV_TRY_ASSIGN(normalizer.clean_text, flag(*normalizer_value, "clean_text", true));
  ZV_TRY_ASSIGN(normalizer.handle_chinese_chars, flag(*normalizer_value, "handle_chinese_chars", true));
  ZV_TRY_ASSIGN(normalizer.lowercase, flag(*normalizer_value, "lowercase", true));
  // Accents follow lower-casing unless the description says otherwise.
  const Value* strip = member(*normalizer_value, "strip_accents");
  // Lowercase must already be read at this point, because an absent or null setting copies it.
  if (strip == nullptr || strip->is_null()) {
    normalizer.strip_accents = normalizer.lowercase;
  } else if (strip->is_bool()) {
    normalizer.strip_accents = strip->as_bool();
  } else {
    return refuse("normalizer.strip_accents is not a boolean");
  }

  if (!has_type(member(root, "pre_tokenizer"), "BertPreTokenizer")) {
    return refuse("the pre-tokenizer is not the BERT pre-tokenizer");
  }

  const Value* model = member(root, "model");
  if (!has_type(model, "WordPiece")) return refuse("the model is not WordPiece");
  const Value* prefix = member(*model, "continuing_subword_prefix");
  // An absent prefix is accepted as "##". Another prefix cannot be let through: encode_word
  // subtracts the length of "##" from continuation pieces, and the split rests on the same marker.
  if (prefix != nullptr && !(prefix->is_string() && prefix->as_string() == kContinuation)) {
    return refuse("continuation pieces do not begin with \"##\"");
  }
  std::size_t word_limit = kDefaultWordLimit;
  if (const Value* limit = member(*model, "max_input_chars_per_word"); limit != nullptr) {
    const std::optional<std::uint64_t> count = limit->to_u64();
    if (!count) return refuse("max_input_chars_per_word is not a count");
    word_limit = static_cast<std::size_t>(*count);
  }
  const Value* vocab = member(*model, "vocab");
  if (vocab == nullptr || !vocab->is_object() || vocab->as_object().empty()) return refuse("no vocabulary");
  const core::json::Object& entries = vocab->as_object();
  // Ids must number the vocabulary densely from 0: a token's id is its place.
  if (entries.size() > static_cast<std::size_t>(INT32_MAX)) return refuse("the vocabulary is too large");
  std::vector<std::string> tokens(entries.size());
  std::vector<bool> taken(entries.size(), false);
  for (const core::json::Member& entry : entries) {
    const std::optional<std::uint64_t> id = entry.value.to_u64();
    // The range test comes before taken is indexed. Since n entries each claim a different place
    // below n, no gap can remain: with three entries, ids 0, 1, 3 fail the range test and 0, 1, 1
    // fail the repeat test.
    if (!id || *id >= entries.size() || taken[*id]) return refuse("vocabulary ids are not 0 to n-1, each once");
    taken[*id] = true;
    tokens[*id] = entry.name;
  }
  core::text::WordPieceVocabulary vocabulary(std::move(tokens));

  std::vector<AddedToken> added;
  if (const Value* list = member(root, "added_tokens"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return refuse("added_tokens is not an array");
    for (const Value& token : list->as_array()) {
      if (!token.is_object()) return refuse("an added token is not an object");
      const Value* content = token.find("content");
      const Value* id = token.find("id");
      // Empty content must not pass: in encode it would match at every position and move the scan
      // on by zero bytes, so the loop would never end. Valid UTF-8 is needed because encode tries
      // matches at character starts only.
      if (content == nullptr || !content->is_string() || content->as_string().empty() ||
          !core::text::is_valid_utf8(content->as_string())) {
        return refuse("an added token has no content");
      }
      const std::optional<std::uint64_t> number = id ? id->to_u64() : std::nullopt;
      if (!number || *number > UINT32_MAX) return refuse("an added token has no 32-bit id");
      // Added tokens are matched as written in the original text; the
      // matching variants (whole words, stripping, normalised matching) are
      // another pipeline.
      for (const std::string_view option : {"single_word", "lstrip", "rstrip", "normalized"}) {
        const Value* set = token.find(option);
        // An option may be missing or false; true, null and other types are refused.
        if (set != nullptr && !(set->is_bool() && !set->as_bool())) {
          return refuse("added token option \"" + std::string(option) + "\" is not supported");
        }
      }
      added.push_back({content->as_string(), static_cast<std::uint32_t>(*number)});
    }
  }
  // The sort is stable, so entries of equal length keep the description's order, and of two with
  // the same content the first listed wins in both encode and token_id.
  std::stable_sort(added.begin(), added.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

  const Value* unknown = member(*model, "unk_token");
  if (unknown == nullptr || !unknown->is_string()) return refuse("no unknown token");
  // The unknown id 0 is provisional: token_id needs a built tokenizer, so the real id is looked up
  // on the object itself and set before it is returned.
  BertTokenizer tokenizer(std::move(vocabulary), std::move(added), normalizer, 0, word_limit);
  const std::optional<std::uint32_t> unknown_id = tokenizer.token_id(unknown->as_string());
  if (!unknown_id) return refuse("the unknown token has no id");
  tokenizer.unknown_id_ = *unknown_id;
  return tokenizer;
}

BertTokenizer::BertTokenizer(core::text::WordPieceVocabulary vocabulary, std::vector<AddedToken> added,
                             Normalizer normalizer, std::uint32_t unknown_id, std::size_t word_limit)
    : vocabulary_(std::move(vocabulary)),
      added_(std::move(added)),
      normalizer_(normalizer),
      unknown_id_(unknown_id),
      word_limit_(word_limit) {}

std::optional<std::uint32_t> BertTokenizer::token_id(std::string_view token) const {
  // Compares the whole content, so the order of added_ matters here only between entries with
  // equal text.
  for (const AddedToken& added : added_) {
    if (added.content == token) return added.id;
  }
  const std::int32_t id = vocabulary_.find(token);
  if (id < 0) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// Two cursors run through the text: segment marks the first byte not yet encoded, at the byte
// being tried. In "a[SEP]A" the match at 1 first encodes "a" from base 0, then emits bytes 1 to 6,
// and the rest "A" is encoded with base 6.
std::vector<EncodedToken> BertTokenizer::encode(std::string_view text) const {
  std::vector<EncodedToken> out;
  // Added tokens are taken out of the text first, as written; the pieces
  // between them go through normalisation and WordPiece.
  std::size_t segment = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const AddedToken* match = nullptr;
    for (const AddedToken& added : added_) {
      // The compare cuts its count at the end of the text, so content longer than what is left
      // simply does not match.
      if (text.compare(at, added.content.size(), added.content) == 0) {
        match = &added;
        break;
      }
    }
    if (match == nullptr) {
      // Next character: added tokens are well-formed UTF-8, so they begin on one.
      ++at;
      while (at < text.size() && core::text::is_utf8_continuation(text[at])) ++at;
      continue;
    }
    // The stretch is empty when two added tokens touch or one opens the text; encode_segment then
    // adds nothing.
    encode_segment(text.substr(segment, at - segment), segment, out);
    out.push_back({match->id, at, at + match->content.size()});
    at += match->content.size();
    segment = at;
  }
  encode_segment(text.substr(segment), segment, out);
  return out;
}

// Works in up to three passes: a character-by-character pass that cleans, spaces ideographs and
// decomposes, then the removal of marks, then lower-casing. Characters made from one source
// character all carry its full byte range, and base turns offsets in this stretch into offsets in
// the whole text.
std::vector<BertTokenizer::Traced> BertTokenizer::normalize(std::string_view text, std::size_t base) const {
  std::vector<Traced> chars;
  chars.reserve(text.size());
  std::u32string expanded;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    // The text is well-formed: every read yields a code point.
    const char32_t c = core::text::next_code_point(text, offset).value_or(U'\uFFFD');
    const Traced source{c, base + start, base + offset};
    if (normalizer_.clean_text) {
      // Tab, line feed and carriage return are control characters too; without this exception they
      // would be dropped and the words on either side would join.
      const bool spacing = c == U'\t' || c == U'\n' || c == U'\r';
      // A dropped character does not end a word: "a", byte 0x01, "a" gives the word "aa", whose
      // range still spans all three bytes.
      if (c == 0 || c == 0xFFFD || (!spacing && core::text::is_other_category(c))) continue;
      if (is_separator(c)) {
        chars.push_back({U' ', source.start, source.end});
        continue;
      }
    }
    if (normalizer_.handle_chinese_chars && is_cjk_ideograph(c)) {
      // The spaces borrow the ideograph's range, which never shows in the output because white
      // space produces no token.
      chars.push_back({U' ', source.start, source.end});
      chars.push_back(source);
      chars.push_back({U' ', source.start, source.end});
      continue;
    }
    if (!normalizer_.strip_accents) {
      chars.push_back(source);
      continue;
    }
    expanded.clear();
    core::text::append_canonical_decomposition(c, expanded);
    // A precomposed é at bytes 3 to 5 becomes "e" and an accent, both with range 3 to 5; when the
    // accent goes, the "e" still covers both bytes.
    for (const char32_t piece : expanded) chars.push_back({piece, source.start, source.end});
  }

  if (normalizer_.strip_accents) {
    // Canonical order: runs of combining marks sorted by their class, then
    // the non-spacing marks dropped.
    for (std::size_t i = 0; i < chars.size();) {
      // Class 0 characters end a run and must not move, so sorting is confined to the marks
      // between them.
      if (core::text::combining_class(chars[i].c) == 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < chars.size() && core::text::combining_class(chars[end].c) != 0) ++end;
      // Marks of equal class keep their written order, as canonical ordering requires. The sort
      // shows in the result only through marks that survive the removal below.
      std::stable_sort(chars.begin() + static_cast<std::ptrdiff_t>(i), chars.begin() + static_cast<std::ptrdiff_t>(end),
                       [](const Traced& a, const Traced& b) {
                         return core::text::combining_class(a.c) < core::text::combining_class(b.c);
                       });
      i = end;
    }
    // An accent written as a character of its own leaves with its bytes: "cafe" followed by U+0301
    // ends at byte 4, not 6.
    std::erase_if(chars, [](const Traced& t) { return core::text::is_nonspacing_mark(t.c); });
  }

  if (normalizer_.lowercase) {
    std::vector<Traced> lowered;
    lowered.reserve(chars.size());
    for (const Traced& t : chars) {
      expanded.clear();
      core::text::append_lower_case(t.c, expanded);
      for (const char32_t piece : expanded) lowered.push_back({piece, t.start, t.end});
    }
    chars = std::move(lowered);
  }
  return chars;
}

void BertTokenizer::encode_segment(std::string_view text, std::size_t base, std::vector<EncodedToken>& out) const {
  if (text.empty()) return;
  const std::vector<Traced> chars = normalize(text, base);
  // Words: runs between white space; every punctuation character is a word of its own.
  std::size_t word = 0;
  // Runs one step past the last character so that a word reaching the end is still emitted. For
  // "Hello, WORLD!" the comma at 5 emits 0 to 5 and itself, the space at 6 finds no open word, and
  // "!" at 12 emits 7 to 12 and itself.
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    const bool at_end = i == chars.size();
    if (!at_end && !core::text::is_white_space(chars[i].c) && !is_punctuation(chars[i].c)) continue;
    if (word < i) encode_word(chars, word, i, out);
    if (!at_end && is_punctuation(chars[i].c)) encode_word(chars, i, i + 1, out);
    word = i + 1;
  }
}

// Needs first < last, which both calls in encode_segment ensure; the unknown token reads the first
// and last character of the range.
void BertTokenizer::encode_word(const std::vector<Traced>& chars, std::size_t first, std::size_t last,
                                std::vector<EncodedToken>& out) const {
  std::string word;
  // The character each byte of the word belongs to.
  std::vector<std::size_t> owner;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t before = word.size();
    core::text::append_utf8(word, chars[i].c);
    owner.insert(owner.end(), word.size() - before, i);
  }
  std::vector<core::text::WordPiece> pieces;
  // A word that cannot be split, or is longer than the limit in code points after normalisation,
  // becomes one unknown token over its whole range.
  if (!vocabulary_.split(word, {word_limit_, core::text::LengthUnit::code_points}, pieces)) {
    out.push_back({unknown_id_, chars[first].start, chars[last - 1].end});
    return;
  }
  std::size_t at = 0;
  for (const core::text::WordPiece& piece : pieces) {
    const std::string& text = vocabulary_.tokens()[static_cast<std::size_t>(piece.id)];
    // Vocabulary text includes the "##" of a continuation piece, but the word does not. For
    // "unaffable", "##aff" counts 5 - 2 = 3 bytes, so it covers word bytes 2 to 4 and ends at
    // source byte 5.
    const std::size_t length = text.size() - (piece.continuation ? kContinuation.size() : 0);
    out.push_back({static_cast<std::uint32_t>(piece.id), chars[owner[at]].start, chars[owner[at + length - 1]].end});
    at += length;
  }
}

}  // namespace zelvan::text_tokenizer
