// The request skeleton of a document's generation inputs while it is
// gathered: its chunks, the source descriptor of every item or image id and
// the omitted blocks, with the compact JSON size of the finished skeleton
// kept up to date as parts are added, so that a document that would make a
// request past the object limit stops as soon as it passes it, before the
// rest of it is built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "documents/documents.h"
#include "json/value.h"

namespace zelvan::generation_inputs {

class Skeleton {
 public:
  // `limit` is the largest compact JSON text allowed; `fixed_members` the
  // members the finished skeleton holds besides "chunks", "sources" and
  // "omissions" (document id and prompts), counted from the start.
  static EngineResult<Skeleton> begin(std::uint64_t limit, core::json::Object fixed_members);

  // Objects are kept with their members in ascending byte order, at every
  // depth. object_too_large as soon as the skeleton would pass the limit.
  EngineResult<void> add_chunk(core::json::Value chunk);
  // A later descriptor under the same id replaces the earlier one.
  EngineResult<void> add_source(const std::string& id, core::json::Value descriptor);
  EngineResult<void> add_omission(core::json::Value omission);

  bool empty_chunks() const { return chunks_.empty(); }
  std::uint64_t size() const { return size_; }

  // The skeleton, its members in ascending byte order; the finished text
  // is still measured by the caller.
  core::json::Value finish() &&;

 private:
  Skeleton(std::uint64_t limit, core::json::Object fixed, std::uint64_t size)
      : limit_(limit), fixed_(std::move(fixed)), size_(size) {}
  EngineResult<void> grow(std::uint64_t added, std::uint64_t removed = 0);

  std::uint64_t limit_;
  core::json::Object fixed_;
  std::uint64_t size_;
  std::vector<core::json::Value> chunks_;
  std::map<std::string, std::pair<core::json::Value, std::uint64_t>> sources_;  // with its member size
  std::vector<core::json::Value> omissions_;
};

// The compact JSON size of a value; invalid_request when it does not write.
EngineResult<std::uint64_t> written_size(const core::json::Value& value);

// The attachment a "file" or "image" block shows: its "data"."asset_id"
// must be a string (else invalid_evidence) holding a UUID (else an invalid
// identifier).
EngineResult<documents::Uuid> block_asset_id(const documents::NoteBlock& block);

// A PDF: media type exactly "application/pdf", or a file name ending in
// ".pdf" after ASCII lower-casing.
bool is_pdf(const documents::Attachment& attachment);

// A text file: a media type starting "text/", or the extension (after the
// last ".", ASCII lower-cased; the whole name without one) md, txt, csv or
// tsv.
bool is_text_file(const documents::Attachment& attachment);

// {"block_id", "kind", "reason"}.
core::json::Value omission(const documents::NoteBlock& block, std::string_view reason);

}  // namespace zelvan::generation_inputs
