/*
 * Converts folder records to and from JSON and reads them from notebook_folders by way of decoded
 * copies kept in the store. load_folder does the reading: it fetches the row, takes the kept or
 * newly opened record, compares it with the row, then tests its validity. The two checks on a
 * document's folder build on it and differ in how they answer a deleted or missing folder.
 */
#include "documents/folders.h"

#include "json/record.h"
#include "sql/run.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::notebooks {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::domain::format_uuid;

constexpr std::size_t kMaxNameBytes = 1024;

// Members not named here land in `extra`, so writing a record back does not lose them.
constexpr auto kFolderRecord = core::json::record<NotebookFolder>(
    core::json::Form{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    field::required("id", &NotebookFolder::id, kind::uuid),
    field::required("version", &NotebookFolder::version, kind::u64),
    field::required("name", &NotebookFolder::name, kind::text),
    field::defaulted("deleted", &NotebookFolder::deleted, kind::boolean),
    field::required("created_at_unix_ms", &NotebookFolder::created_at_unix_ms, kind::i64),
    field::required("updated_at_unix_ms", &NotebookFolder::updated_at_unix_ms, kind::i64),
    field::kept(&NotebookFolder::extra, core::json::kept_object));

// What a kept folder's texts are wiped of when it is dropped.
void wipe_texts(NotebookFolder& folder) {
  core::text::wipe(folder.name);
  core::json::wipe_strings(folder.extra);
}

}  // namespace

core::json::Value folder_to_value(const NotebookFolder& folder) { return kFolderRecord.write(folder); }
core::json::Decoded<NotebookFolder> decode_folder(const core::json::Value& value) { return kFolderRecord.read(value); }
std::string folder_associated_data(const Uuid& id) { return "notebook-folder:" + format_uuid(id); }

bool folder_is_valid(const NotebookFolder& folder) {
  // The trimmed name only answers whether anything is left; the limit counts the untrimmed bytes.
  // A name of 1022 letters and three spaces is 1025 bytes and is refused.
  return folder.version != 0 && !core::text::trim_white_space(folder.name).empty() &&
         folder.name.size() <= kMaxNameBytes;
}

EngineResult<NotebookFolder> load_folder(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::uint64_t, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,payload FROM notebook_folders WHERE id=?1"),
                                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  // Made by the first load that finds a row, so the pointer can still be null elsewhere.
  if (!store.kept_folders) store.kept_folders = std::make_shared<store::KeptRecords<NotebookFolder>>(wipe_texts);
  ZV_TRY_ASSIGN(NotebookFolder folder, store.kept_folders->get(id_text, std::get<1>(*row), [&] {
    return vault::open_json_as(*store.vault, folder_associated_data(id), std::get<1>(*row), decode_folder);
  }));
  // The columns may change while the payload stays: checked on every read.
  if (folder.id != id || folder.version != std::get<0>(*row)) {
    // A row at version 3 whose payload says 2 ends here, even when the payload itself opened
    // without error.
    return engine_failure(EngineError::AuthenticationFailed, "folder record disagrees with its row");
  }
  if (!folder_is_valid(folder)) return engine_failure(EngineError::InvalidConfig);
  return folder;
}

void forget_unlisted_folders(NotebookStore& store) {
  if (store.kept_folders) store.kept_folders->drop_unread();
}

EngineResult<void> require_open_folder(NotebookStore& store, const Uuid& id) {
  // A missing row leaves as NotFound, so Conflict tells the caller that the record exists.
  ZV_TRY_ASSIGN(const NotebookFolder folder, load_folder(store, id));
  if (folder.deleted) return engine_failure(EngineError::Conflict, "notebook folder deleted");
  return {};
}

EngineResult<std::optional<Uuid>> load_optional_folder(NotebookStore& store, const std::optional<Uuid>& id) {
  if (!id) return std::optional<Uuid>{};
  auto folder = load_folder(store, *id);
  if (!folder) {
    // Not an error here: the id comes back as for a live folder, and the caller cannot tell the
    // two apart.
    if (folder.error().variant == EngineError::NotFound) return id;
    return core::fail(std::move(folder).error());
  }
  if (folder->deleted) return std::optional<Uuid>{};
  return id;
}

}  // namespace zelvan::notebooks
