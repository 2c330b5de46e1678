// The "extraction" command family: what can be extracted, how far an
// attachment's text has come, a step of the on-device extractor, a reset,
// and the import of one page extracted elsewhere.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/ids.h"
#include "json/fields.h"

namespace zelvan::attachment_extraction {

inline constexpr std::array<std::string_view, 5> kExtractionActionNames = {"capabilities", "status", "step", "reset",
                                                                           "import_page"};

namespace extraction_action {
using core::domain::Uuid;
struct Capabilities {};
struct Status { Uuid asset_id{}; };
struct Step {
  Uuid asset_id{};
  std::string language = "eng";
};
struct Reset { Uuid asset_id{}; };
struct ImportPage {
  Uuid asset_id{};
  std::string sha256;
  std::string language;
  std::uint32_t total_pages = 0;
  std::uint32_t page = 0;
  std::string text;
  std::string method;
};
}  // namespace extraction_action

struct ExtractionCommand {
  std::variant<extraction_action::Capabilities, extraction_action::Status, extraction_action::Step,
               extraction_action::Reset, extraction_action::ImportPage>
      action;
};

// Tagged by "action" (its name or index), or the array form. "capabilities"
// passes over further members; the other actions refuse undeclared ones.
core::json::Decoded<ExtractionCommand> decode_extraction_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds an ExtractionCommand.
core::json::Decoded<std::any> read_extraction_command(const core::json::Value& command);
// The position (0 to 6) of a key of "import_page", none for another key.
std::optional<std::size_t> read_import_page_key(std::string_view key);

}  // namespace zelvan::attachment_extraction
