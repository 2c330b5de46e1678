/*
 * Decodes an extraction command into a typed variant. The tag picks one of five record readers,
 * and that reader checks the members and fills the action's struct. The readers, the action names
 * and the variant's alternatives share one order, because an action may also be given by its
 * index.
 */
#include "attachments/extraction_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::attachment_extraction {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = extraction_action;

// Every action but "capabilities" refuses members it does not declare.
constexpr Form kStrict{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};

constexpr auto kCapabilities =
    core::json::record<action::Capabilities>(Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore});
constexpr auto kStatus = core::json::record<action::Status>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse, .min_elements = 1},
    field::required("asset_id", &action::Status::asset_id, kind::uuid));
// An object may leave out the language, and the "eng" set in action::Step then stands.
constexpr auto kStep = core::json::record<action::Step>(
    kStrict, field::required("asset_id", &action::Step::asset_id, kind::uuid),
    field::defaulted("language", &action::Step::language, kind::text));
constexpr auto kReset = core::json::record<action::Reset>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse, .min_elements = 1},
    field::required("asset_id", &action::Reset::asset_id, kind::uuid));
// The order of these fields is a contract: the array form is read by it, and read_import_page_key
// returns positions in it.
constexpr auto kImportPage = core::json::record<action::ImportPage>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse, .min_elements = 7},
    field::required("asset_id", &action::ImportPage::asset_id, kind::uuid),
    field::required("sha256", &action::ImportPage::sha256, kind::text),
    field::required("language", &action::ImportPage::language, kind::text),
    field::required("total_pages", &action::ImportPage::total_pages, kind::u32),
    field::required("page", &action::ImportPage::page, kind::u32),
    field::required("text", &action::ImportPage::text, kind::text),
    field::required("method", &action::ImportPage::method, kind::text));

}  // namespace

// Index 4 and the name "import_page" both lead to kImportPage, so a new action needs the same
// place in the names and in this list. An unknown tag fails here, before any reader runs.
Decoded<ExtractionCommand> decode_extraction_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kExtractionActionNames, /*by_index=*/true));
  return core::json::read_chosen<ExtractionCommand>(tagged, kCapabilities, kStatus, kStep, kReset, kImportPage);
}

Decoded<std::any> read_extraction_command(const Value& command) {
  ZV_TRY_ASSIGN(ExtractionCommand typed, decode_extraction_command(command));
  return std::any(std::move(typed));
}

// Searches the record's own names, so it follows the declaration. The match is exact: "Page" and
// the tag "action" give none.
std::optional<std::size_t> read_import_page_key(std::string_view key) {
  const auto names = kImportPage.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace zelvan::attachment_extraction
