/*
 * Converts an ImageSource to and from JSON through one field table, so reading and writing can't
 * drift apart.
 */
#include "generation_inputs/image_source.h"

#include "json/record.h"

namespace zelvan::generation_inputs {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Write;

// The order below is the stored format: it sets the written key order and what each array position
// means, so moving a field would misread arrays already kept. The minimum of 10 counts the
// required fields; page must stay last, because a ten-value array simply ends before it.
constexpr auto kImageSource = core::json::record<ImageSource>(
    {.shapes = core::json::Shapes::ObjectOrArray, .unknown = core::json::Unknown::Refuse, .min_elements = 10},
    field::required("source_id", &ImageSource::source_id, kind::uuid),
    field::required("document_id", &ImageSource::document_id, kind::uuid),
    field::required("asset_id", &ImageSource::asset_id, kind::uuid),
    field::required("block_id", &ImageSource::block_id, kind::uuid),
    field::required("block_version", &ImageSource::block_version, kind::u64),
    field::required("sha256", &ImageSource::sha256, kind::text),
    field::required("mime_type", &ImageSource::mime_type, kind::text),
    field::required("bytes", &ImageSource::bytes, kind::u64),
    field::required("width", &ImageSource::width, kind::u64),
    field::required("height", &ImageSource::height, kind::u64),
    field::optional("page", &ImageSource::page, kind::u32, Write::OmitWhenNone));

}  // namespace

core::json::Decoded<ImageSource> read_image_source(const core::json::Value& value) { return kImageSource.read(value); }

core::json::Value image_source_to_value(const ImageSource& source) { return kImageSource.write(source); }

}  // namespace zelvan::generation_inputs
