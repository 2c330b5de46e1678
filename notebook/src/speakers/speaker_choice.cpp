/*
 * Stores a note's speaker choice as JSON text and reads it back, both ways through one record
 * description, so member names and order have a single source. Reading parses the text to a tree
 * and then reads the record from it; an error in either step is returned.
 */
#include "speakers/speaker_choice.h"

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace zelvan::speakers {
namespace {

namespace json = core::json;

// Unnamed members are passed over; the array form holds both values.
constexpr auto kChoiceRecord = json::record<Choice>(
    {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore, .min_elements = 2},
    json::field::optional("revision_id", &Choice::revision_id, json::kind::text),
    json::field::required("pinned", &Choice::pinned, json::kind::boolean));

}  // namespace

core::json::Decoded<Choice> decode_choice(std::string_view text) {
  auto value = json::parse(text, json::kRecordDepth);
  if (!value) return json::decode_failure(std::move(value).error().detail);
  return kChoiceRecord.read(*value);
}

std::string encode_choice(const Choice& choice) {
  return json::write(kChoiceRecord.write(choice), json::MemberOrder::Declared).value_or(std::string());
}

}  // namespace zelvan::speakers
