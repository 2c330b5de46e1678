/*
 * Keeps overview versions and each notebook's choice as sealed payloads in two tables, and lists
 * the documents filed in a notebook. Seal keys are built from the ids of the row, and the payload
 * repeats those ids, so a load opens the payload under its row's key and then compares what is
 * inside. Saving a version runs from free space check to JSON text, size check, sealing and
 * insert. The version in force comes from the stored choice, or without one from the sorted list
 * of versions.
 */
#include "generation_store/overview_store.h"

#include <algorithm>
#include <span>
#include <string>

#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "documents/folders.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::notebook_overview {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Both ids are part of the key, so a payload moved to another notebook's row no longer opens.
std::string output_key(std::string_view notebook_id, std::string_view id) {
  return "notebook-output:" + std::string(notebook_id) + ":" + std::string(id);
}
std::string choice_key(const Uuid& notebook_id) { return "notebook-output-choice:" + format_uuid(notebook_id); }

// A view without a copy, valid only as long as `plain` lives.
std::string_view text_of(const core::text::SecureBytes& plain) {
  return {reinterpret_cast<const char*>(plain.data()), plain.size()};
}
// Takes the text by value so that it owns the buffer it wipes; a caller should move its string in,
// or its own copy stays behind. The wipe comes before the result is looked at, so it also happens
// when sealing fails.
EngineResult<std::vector<std::uint8_t>> seal_text(NotebookStore& store, std::string_view key, std::string text) {
  auto sealed = vault::seal_record(*store.vault, key, text);
  core::text::wipe(text);
  return sealed;
}

}  // namespace

// The id decides last, so versions with different ids never tie. Time goes before number: version
// 9 made at -1 comes before version 1 made at 0.
bool version_before(const Overview& a, const Overview& b) {
  if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
  if (a.version != b.version) return a.version < b.version;
  return a.id < b.id;
}

EngineResult<std::vector<std::shared_ptr<const documents::Document>>> share_folder_documents(NotebookStore& store,
                                                                                          const Uuid& notebook_id) {
  ZV_TRY(notebooks::require_open_folder(store, notebook_id));
  // Begun once for the whole walk and checked again at each row, so a long listing can stop midway
  // when a recording takes priority.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  std::vector<std::shared_ptr<const documents::Document>> filed;
  ZV_TRY(documents::for_each_document_row(
      store,
      [&](std::string_view text, std::uint64_t version, std::span<const std::uint8_t> payload) -> EngineResult<void> {
        ZV_TRY(gate.check());
        const auto id = core::domain::parse_uuid(text);
        if (!id) return engine_failure(EngineError::InvalidIdentifier, "document id");
        ZV_TRY_ASSIGN(auto document, documents::share_document_row(store, *id, version, payload));
        const documents::Organization& organization = document->organization;
        // The folder is known only from the document itself, so rows of other notebooks are loaded
        // too, and one of them that does not load also ends this listing.
        if (organization.notebook_id == notebook_id && !organization.archived && !organization.trashed) {
          filed.push_back(std::move(document));
        }
        return {};
      }));
  // Sorting by id makes the result independent of the order in which rows arrive;
  // list_folder_documents and current_note_entries inherit this order.
  std::sort(filed.begin(), filed.end(),
            [](const auto& a, const auto& b) { return a->id < b->id; });
  return filed;
}

EngineResult<std::vector<documents::Document>> list_folder_documents(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const auto shared, share_folder_documents(store, notebook_id));
  std::vector<documents::Document> filed;
  filed.reserve(shared.size());
  for (const auto& document : shared) filed.push_back(*document);
  return filed;
}

Value note_entry(const documents::Document& document, const std::optional<Uuid>& output_revision_id) {
  return Value(core::json::Object{
      {"created_at_unix_ms", Value(document.created_at_unix_ms)},
      {"document_id", Value(format_uuid(document.id))},
      {"output_revision_id", output_revision_id ? Value(format_uuid(*output_revision_id)) : Value()},
      {"title", Value(document.title)},
  });
}

EngineResult<core::json::Array> current_note_entries(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const auto filed, share_folder_documents(store, notebook_id));
  // Read once before the loop and then asked for each document.
  ZV_TRY_ASSIGN(const auto outputs, document_generation::OutputsInForce::read(store));
  core::json::Array entries;
  entries.reserve(filed.size());
  for (const auto& document : filed) {
    ZV_TRY_ASSIGN(const auto current, outputs.of(store, document->id));
    entries.push_back(note_entry(*document, current ? std::optional<Uuid>(current->id) : std::nullopt));
  }
  return entries;
}

EngineResult<Overview> load_output(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  // The notebook id is taken from the row because the seal key needs it and the caller gives only
  // the version's id.
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                                    store.db, sql::Sql("SELECT notebook_id,payload FROM notebook_outputs WHERE id=?1"),
                                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  const std::string& notebook_text = std::get<0>(*row);
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, output_key(notebook_text, id_text), std::get<1>(*row)));
  ZV_TRY_ASSIGN(Overview overview, read_overview_record(text_of(plain)));
  // The record inside must name the same ids as its row. The notebook is compared as text, so the
  // column has to hold exactly what format_uuid writes.
  if (overview.id != id || format_uuid(overview.notebook_id) != notebook_text) {
    return engine_failure(EngineError::AuthenticationFailed, "overview version disagrees with its row");
  }
  return overview;
}

EngineResult<std::optional<Uuid>> load_output_choice(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM notebook_output_choices WHERE notebook_id=?1"),
                                    {format_uuid(notebook_id)})));
  // No row is a success with no id, the same answer as a stored null.
  if (!row) return std::optional<Uuid>();
  ZV_TRY_ASSIGN(const Value value, vault::open_json(*store.vault, choice_key(notebook_id), std::get<0>(*row)));
  const Value* notebook = value.is_object() ? value.find("notebook_id") : nullptr;
  if (notebook == nullptr || !notebook->is_string() || notebook->as_string() != format_uuid(notebook_id)) {
    return engine_failure(EngineError::AuthenticationFailed, "output choice of another notebook");
  }
  // A missing or null `revision_id` means the automatic choice; anything else that is not the text
  // of a UUID is an error, not a silent fallback.
  const Value* revision = value.find("revision_id");
  if (revision == nullptr || revision->is_null()) return std::optional<Uuid>();
  const auto id = revision->is_string() ? core::domain::parse_uuid(revision->as_string()) : std::nullopt;
  if (!id) return engine_failure(EngineError::Json, "output choice revision");
  return std::optional<Uuid>(*id);
}

EngineResult<std::vector<Overview>> list_outputs(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // The ids are gathered first and each version then goes through load_output with all its checks,
  // so one that does not load fails the whole list.
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM notebook_outputs WHERE notebook_id=?1"),
                                 {format_uuid(notebook_id)}));
  std::vector<Overview> versions;
  versions.reserve(ids.size());
  for (const std::string& text : ids) {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "overview version id");
    ZV_TRY_ASSIGN(Overview version, load_output(store, *id));
    versions.push_back(std::move(version));
  }
  std::stable_sort(versions.begin(), versions.end(), version_before);
  return versions;
}

EngineResult<std::optional<Overview>> selected_output(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const std::optional<Uuid> chosen, load_output_choice(store, notebook_id));
  if (chosen) {
    // A chosen version that cannot be loaded is an error; the automatic choice does not step in
    // for it.
    ZV_TRY_ASSIGN(Overview version, load_output(store, *chosen));
    // load_output compares the version only with its own row, so whether it belongs to the
    // notebook asked for is checked here.
    if (version.notebook_id != notebook_id) {
      return engine_failure(EngineError::AuthenticationFailed, "chosen overview of another notebook");
    }
    return std::optional<Overview>(std::move(version));
  }
  ZV_TRY_ASSIGN(std::vector<Overview> versions, list_outputs(store, notebook_id));
  // Walks from the newest backwards, so the first model version met is the newest one. With a
  // model version at time 0 and a user's at time 7, the user's is passed over.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->origin == kOriginModel) return std::optional<Overview>(std::move(*it));
  }
  return std::optional<Overview>();
}

EngineResult<void> save_output(NotebookStore& store, const Overview& overview) {
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(std::string text, write_overview_record(overview));
  // Measures the plain JSON text before sealing; a text of exactly the limit passes. It is wiped
  // here because this path never reaches seal_text.
  if (text.size() > store.config.max_object_bytes) {
    core::text::wipe(text);
    return engine_failure(EngineError::ObjectTooLarge);
  }
  // The same two strings go into the key and the columns, which lets load_output rebuild the key
  // from the row.
  const std::string id = format_uuid(overview.id);
  const std::string notebook = format_uuid(overview.notebook_id);
  ZV_TRY_ASSIGN(const auto sealed, seal_text(store, output_key(notebook, id), std::move(text)));
  // No conflict clause, unlike the choice below: an id that is already stored makes the insert
  // fail and its row stays as it was.
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO notebook_outputs VALUES(?1,?2,?3)"), {id, notebook, sealed}));
  return {};
}

EngineResult<void> save_output_choice(NotebookStore& store, const Uuid& notebook_id, const std::optional<Uuid>& id) {
  // Loading the version proves that it is stored, opens and belongs to this notebook before the
  // earlier choice is replaced. Returning to the automatic choice needs no such check.
  if (id) {
    ZV_TRY_ASSIGN(const Overview version, load_output(store, *id));
    if (version.notebook_id != notebook_id) {
      return engine_failure(EngineError::AuthenticationFailed, "overview version of another notebook");
    }
  }
  const std::string notebook = format_uuid(notebook_id);
  // The automatic choice is stored as a null revision and the row is kept, not deleted. The value
  // holds only strings and null, so there is no number that could fail to write.
  const Value choice(core::json::Object{{"notebook_id", notebook}, {"revision_id", id ? Value(format_uuid(*id)) : Value()}});
  ZV_TRY_ASSIGN(const auto sealed, seal_text(store, choice_key(notebook_id), *core::json::write(choice)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO notebook_output_choices VALUES(?1,?2) ON CONFLICT(notebook_id) DO UPDATE "
                               "SET payload=excluded.payload"),
                      {notebook, sealed}));
  return {};
}

EngineResult<bool> has_model_output_for_job(NotebookStore& store, const Uuid& notebook_id, const Uuid& job_id) {
  // Loads all versions, so one that does not open gives an error and not false. The origin is
  // tested as well because a user's version carries a job id too.
  ZV_TRY_ASSIGN(const std::vector<Overview> versions, list_outputs(store, notebook_id));
  return std::any_of(versions.begin(), versions.end(),
                     [&](const Overview& v) { return v.job_id == job_id && v.origin == kOriginModel; });
}

}  // namespace zelvan::notebook_overview
