// One image of a vision part: a picture of a document, or one page of an
// attached PDF (then the whole PDF is handed out with the page number).
// Kept in the job's plan and read back when the image is handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::generation_inputs {

using core::domain::Uuid;

struct ImageSource {
  Uuid source_id{};
  Uuid document_id{};
  Uuid asset_id{};
  Uuid block_id{};
  std::uint64_t block_version = 0;
  std::string sha256;     // of the bytes handed out, 64 lower-case hexadecimal digits
  std::string mime_type;  // the attachment's media type
  std::uint64_t bytes = 0;
  std::uint64_t width = 0;   // 0 for a PDF page
  std::uint64_t height = 0;  // 0 for a PDF page
  std::optional<std::uint32_t> page;  // from 1; written only when set
  bool operator==(const ImageSource&) const = default;
};

// Read from an object (any order; every key but "page" required, "page"
// absent or null for none; an unknown or repeated key refused) or from an
// array of its 10 or 11 values in declared order. Written as an object in
// declared order.
core::json::Decoded<ImageSource> read_image_source(const core::json::Value& value);
core::json::Value image_source_to_value(const ImageSource& source);

}  // namespace zelvan::generation_inputs
