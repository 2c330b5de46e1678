/*
 * Gathers the parts of a generation request while counting the bytes its JSON text will take, so a
 * request that grows too large is refused at the part that does it. begin measures the frame, the
 * add methods measure one part, pass its cost through grow and then store it, and finish moves the
 * parts out in sorted order. The free functions below read attachment ids, tell PDF and text files
 * apart and describe omitted blocks.
 */
#include "generation_inputs/skeleton.h"

#include <algorithm>

#include "generation/job_records/job_records.h"
#include "json/write.h"

namespace zelvan::generation_inputs {

using core::json::Member;
using core::json::Object;
using core::json::Value;

EngineResult<std::uint64_t> written_size(const Value& value) {
  const std::optional<std::string> text = core::json::write(value);
  if (!text) return engine_failure(EngineError::Json, "input does not write as JSON");
  return text->size();
}

EngineResult<Skeleton> Skeleton::begin(std::uint64_t limit, Object fixed_members) {
  Object empty = fixed_members;
  empty.push_back(Member{"chunks", Value::array()});
  empty.push_back(Member{"omissions", Value::array()});
  empty.push_back(Member{"sources", Value::object()});
  // The frame is written once with empty containers, so later parts add just their own bytes and
  // separators. With no fixed members it is {"chunks":[],"omissions":[],"sources":{}}, 41 bytes.
  ZV_TRY_ASSIGN(const std::uint64_t size, written_size(Value(std::move(empty))));
  Skeleton skeleton(limit, std::move(fixed_members), size);
  // Adds nothing but runs the limit check, so fixed members that are too long by themselves fail
  // here.
  ZV_TRY(skeleton.grow(0));
  return skeleton;
}

EngineResult<void> Skeleton::grow(std::uint64_t added, std::uint64_t removed) {
  // removed must have been counted before, or the unsigned size wraps. The size moves before the
  // check, so after a refusal it counts a part that was not stored.
  size_ = size_ - removed + added;
  if (size_ > limit_) return engine_failure(EngineError::ObjectTooLarge, "generation inputs past the object limit");
  return {};
}

EngineResult<void> Skeleton::add_chunk(Value chunk) {
  chunk = generation_jobs::sorted_members(chunk);
  ZV_TRY_ASSIGN(const std::uint64_t size, written_size(chunk));
  // From the second chunk on, one more byte pays for the comma: a 7-byte chunk costs 7 when first
  // and 8 later.
  ZV_TRY(grow(size + (chunks_.empty() ? 0 : 1)));
  chunks_.push_back(std::move(chunk));
  return {};
}

EngineResult<void> Skeleton::add_omission(Value omission) {
  omission = generation_jobs::sorted_members(omission);
  ZV_TRY_ASSIGN(const std::uint64_t size, written_size(omission));
  ZV_TRY(grow(size + (omissions_.empty() ? 0 : 1)));
  omissions_.push_back(std::move(omission));
  return {};
}

EngineResult<void> Skeleton::add_source(const std::string& id, Value descriptor) {
  descriptor = generation_jobs::sorted_members(descriptor);
  // "id":descriptor
  ZV_TRY_ASSIGN(const std::uint64_t key, written_size(Value(id)));
  ZV_TRY_ASSIGN(const std::uint64_t value, written_size(descriptor));
  const auto found = sources_.find(id);
  if (found != sources_.end()) {
    // Key, colon and comma are already counted, so just the descriptor's bytes change: 50
    // replacing 30 adds 20.
    ZV_TRY(grow(value, found->second.second));
    found->second = {std::move(descriptor), value};
    return {};
  }
  // A new id ab with a 30-byte descriptor costs 4 for the quoted key, 1 for the colon and 30, so
  // 35, or 36 when a comma is needed.
  ZV_TRY(grow(key + 1 + value + (sources_.empty() ? 0 : 1)));
  sources_.emplace(id, std::pair{std::move(descriptor), value});
  return {};
}

Value Skeleton::finish() && {
  Object sources;
  sources.reserve(sources_.size());
  for (auto& [id, entry] : sources_) sources.push_back(Member{id, std::move(entry.first)});
  Object out = std::move(fixed_);
  out.push_back(Member{"chunks", Value(core::json::Array(std::make_move_iterator(chunks_.begin()),
                                                         std::make_move_iterator(chunks_.end())))});
  out.push_back(Member{"omissions", Value(core::json::Array(std::make_move_iterator(omissions_.begin()),
                                                            std::make_move_iterator(omissions_.end())))});
  out.push_back(Member{"sources", Value(std::move(sources))});
  // Orders the top level, where fixed members and the three containers mix; values inside the
  // fixed members stay as begin received them.
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  return Value(std::move(out));
}

EngineResult<documents::Uuid> block_asset_id(const documents::NoteBlock& block) {
  const Value* asset = block.data.is_object() ? block.data.find("asset_id") : nullptr;
  if (asset == nullptr || !asset->is_string()) {
    return engine_failure(EngineError::InvalidEvidence, "block without an attachment id");
  }
  const std::optional<documents::Uuid> id = core::domain::parse_uuid(asset->as_string());
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "attachment id is not a UUID");
  return *id;
}

namespace {
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

bool is_pdf(const documents::Attachment& attachment) {
  return attachment.media_type == "application/pdf" || ascii_lower(attachment.file_name).ends_with(".pdf");
}

bool is_text_file(const documents::Attachment& attachment) {
  if (attachment.media_type.starts_with("text/")) return true;
  const std::string_view name = attachment.file_name;
  const std::size_t dot = name.rfind('.');
  // NOTES.MD gives md; a file named just TXT, with no dot, gives txt and counts as text.
  const std::string extension = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  return extension == "md" || extension == "txt" || extension == "csv" || extension == "tsv";
}

Value omission(const documents::NoteBlock& block, std::string_view reason) {
  Value out = Value::object();
  out.set("block_id", core::domain::format_uuid(block.id));
  out.set("kind", block.kind);
  out.set("reason", reason);
  return out;
}

}  // namespace zelvan::generation_inputs
