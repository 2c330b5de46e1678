// The pure text steps of transcript post-processing: the profanity list and
// its masking, and the two final forms of a transcript. They work on UTF-8
// byte by byte; only ASCII bytes are compared, lower-cased or removed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vocet_speech::asr {

using ProfanityWords = std::unordered_set<std::string>;

// One entry per non-blank line (trimmed of spaces, tabs and line ends, ASCII
// lower-cased). An empty path or a file that cannot be read gives no entries.
ProfanityWords load_profanity_words(const std::string& path);

// Listed words keep their first character and marks around them; every
// further character becomes "*". With entries, white space is normalised to
// single spaces; without, the text comes back unchanged.
std::string mask_profanity(const ProfanityWords& words, std::string_view text);

// No space before ".,?!;:%)]}-", none after "([{-".
std::string punctuation_spacing(std::string_view text);

// Lower-case ASCII, without ".,?!;:()[]{}\"", spaces collapsed and trimmed.
std::string plain_text_form(std::string_view text);

}  // namespace vocet_speech::asr
