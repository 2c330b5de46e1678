/*
 * Combines the heads of a forked document into one new document, or reports that it cannot. Each
 * revision is decoded from its base64 JSON payload and must agree with the base on the identifying
 * fields. Title and organization are then merged separately, and either one can stop the merge. An
 * empty result means no automatic merge, while an error means a payload could not be read.
 */
#include "direct/document_merge.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "json/parse.h"
#include "text/base64.h"
#include "text/secure.h"

namespace zelvan::direct::document_merge {
namespace {

// Members kept as read are compared as sets: another device may have
// written them in another order.
void sort_object(core::json::Object& members) {
  // sort_members works on a Value, so the members are moved into one and back without a copy.
  core::json::Value value(std::move(members));
  core::json::sort_members(value);
  members = std::move(value.as_object());
}

bool same_identity(const documents::Document& base, const documents::Document& head) {
  // The comparison of extra depends on member order and relies on decode_document having sorted
  // both sides.
  return head.id == base.id && head.created_at_unix_ms == base.created_at_unix_ms &&
         head.legacy_recording_id == base.legacy_recording_id && head.extra == base.extra;
}

}  // namespace

EngineResult<std::optional<documents::Document>> decode_document(const RecordRevision& revision) {
  if (revision.format != kRevisionFormat || !revision.row || !revision.row->payload) return std::nullopt;
  auto bytes = core::text::decode_base64_secure(*revision.row->payload);
  if (!bytes) return engine_failure(EngineError::AuthenticationFailed, "document payload base64");
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = core::json::parse(text);
  if (!value) return engine_failure(EngineError::Json, "document payload");
  auto document = documents::decode_document(*value);
  if (!document) return engine_failure(EngineError::Json, "document record");
  sort_object(document->extra);
  sort_object(document->organization.extra);
  return std::optional<documents::Document>(std::move(*document));
}

EngineResult<std::optional<documents::Document>> merge(const RecordRevision& base_revision,
                                                       std::span<const RecordRevision* const> heads) {
  ZV_TRY_ASSIGN(const auto base, decode_document(base_revision));
  if (!base) return std::nullopt;
  std::vector<documents::Document> documents;
  documents.reserve(heads.size());
  for (const RecordRevision* head : heads) {
    ZV_TRY_ASSIGN(auto document, decode_document(*head));
    if (!document || !same_identity(*base, *document)) return std::nullopt;
    documents.push_back(std::move(*document));
  }
  // Title and override flag go in as a pair, so a head that changed the text and another that
  // changed the flag contradict each other.
  const auto title = documents::merge_title(documents::title_pair(*base), documents);
  if (!title) return std::nullopt;
  auto organization = documents::merge_organization(base->organization, documents);
  if (!organization) return std::nullopt;

  std::uint64_t version = 0;
  std::int64_t updated = std::numeric_limits<std::int64_t>::min();
  for (const documents::Document& head : documents) {
    version = std::max(version, head.version);
    updated = std::max(updated, head.updated_at_unix_ms);
  }
  // Without heads there is no version or time to take, and at the highest version the + 1 below
  // would wrap to 0.
  if (documents.empty() || version == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  // Starting from the base keeps the identifying fields that the heads were found to share.
  // Versions 5 and 7 give 8, and the time is the latest among the heads rather than the clock, so
  // the result depends on the inputs alone.
  documents::Document merged = *base;
  merged.version = version + 1;
  merged.updated_at_unix_ms = updated;
  merged.title = title->title;
  merged.title_overridden = title->overridden;
  merged.organization = std::move(*organization);
  return std::optional<documents::Document>(std::move(merged));
}

}  // namespace zelvan::direct::document_merge
