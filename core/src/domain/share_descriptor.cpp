/*
 * Checks a share scope rule by rule and refuses at the first rule that fails, without saying
 * which. Ids and the address are compared with their own normalized form and are not rewritten.
 */
#include "domain/share_descriptor.h"

#include <cstdint>
#include <string_view>

#include "domain/ids.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace core::domain {
namespace {

constexpr std::uint64_t kMaxGeneration = static_cast<std::uint64_t>(INT64_MAX);

// Parses as a UUID and is its 36-character lower-case hyphenated form.
bool is_canonical_uuid(std::string_view text) {
  const std::optional<Uuid> id = parse_uuid(text);
  return id && format_uuid(*id) == text;
}

bool is_valid_recipient_email(std::string_view email) {
  // Counts bytes, not characters: a letter such as ü uses up two of the 200.
  if (email.size() > 200) return false;
  if (email.find('@') == std::string_view::npos) return false;
  if (!text::is_free_of_controls(email)) return false;
  return text::lower_case(text::trim_white_space(email)) == email;
}

}  // namespace

bool validate_share_descriptor(const sharing::SharedScope& scope) {
  // Generations travel as signed 64-bit values to the account service.
  if (scope.generation < 1 || scope.generation > kMaxGeneration) return false;
  for (const std::string* id : {&scope.share_id, &scope.owner_account, &scope.recipient_account,
                                &scope.owner_device, &scope.recipient_device}) {
    if (!is_canonical_uuid(*id)) return false;
  }
  if (!is_valid_recipient_email(scope.recipient_email)) return false;
  // Both ids are canonical by now, so unequal text means unequal accounts; two spellings of one
  // UUID would otherwise pass as different.
  if (scope.owner_account == scope.recipient_account) return false;
  if (scope.resource_kind != "notebook" && scope.resource_kind != "note") return false;
  if (!text::is_lower_hex_digest(scope.owner_endpoint) ||
      !text::is_lower_hex_digest(scope.recipient_endpoint)) {
    return false;
  }
  return scope.owner_endpoint != scope.recipient_endpoint;
}

}  // namespace core::domain
