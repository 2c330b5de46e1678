// Notebook folders, the folders of the library: a sealed record per folder
// in notebook_folders, keyed "notebook-folder:<id>", whose `version`
// repeats the row's. A document is filed in a folder by its organization's
// `notebook_id`; a deleted folder keeps its record with "deleted" set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::notebooks {

using core::domain::Uuid;

struct NotebookFolder {
  Uuid id{};
  std::uint64_t version = 1;
  std::string name;
  bool deleted = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  core::json::Object extra;  // written back after the known members, in byte order
};

core::json::Value folder_to_value(const NotebookFolder& folder);
core::json::Decoded<NotebookFolder> decode_folder(const core::json::Value& value);
std::string folder_associated_data(const Uuid& id);

// The rule a folder record is held to wherever it is written, read or
// received: a version above 0 and a name of at most 1024 bytes, its white
// space counted, that is not only white space (`core::text::is_white_space`).
bool folder_is_valid(const NotebookFolder& folder);

// The stored folder: not_found (no row), json (undecodable),
// authentication_failed (its id or version disagrees with its row),
// invalid_config (not `folder_is_valid`); vault and database failures pass
// through. The record is decoded once while the row holds the same payload
// (`NotebookStore::kept_folders`).
EngineResult<NotebookFolder> load_folder(NotebookStore& store, const Uuid& id);
// After a load of every folder row: drops the kept records of the rows it
// did not see.
void forget_unlisted_folders(NotebookStore& store);
// A folder that exists and is not deleted; conflict when it is deleted.
EngineResult<void> require_open_folder(NotebookStore& store, const Uuid& id);
// The folder a document is filed in, as shown: none for none or a deleted
// folder, the id itself for a live folder or one that is not found.
EngineResult<std::optional<Uuid>> load_optional_folder(NotebookStore& store, const std::optional<Uuid>& id);

}  // namespace zelvan::notebooks
