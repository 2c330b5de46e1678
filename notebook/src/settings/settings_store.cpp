/*
 * Reading goes from the sealed row through the vault to the settings reader; writing runs the
 * other way, with the rule check first. Loading does not apply that check, so a stored record can
 * load and still be refused when saved again. The command functions sit on these two paths, and a
 * patch uses both: load, merge as JSON, read, save, load again.
 */
#include "settings/settings_store.h"

#include <algorithm>
#include <span>

#include "settings/model_constants.h"
#include "sql/run.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan {
namespace {

// Sealing and opening must pass the same name, or the payload does not open. The SQL statements
// spell the row's name themselves.
constexpr std::string_view kSettingsRow = "settings";

core::Unexpected<EngineError> contract_failure(const core::json::DecodeError& error) {
  return engine_failure(EngineError::Json, error.detail);
}

}  // namespace

namespace store {

EngineResult<std::optional<sql::Bytes>> load_sealed_settings(NotebookStore& store) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM meta WHERE name='settings'"), {})));
  if (!row) return std::optional<sql::Bytes>();
  return std::optional<sql::Bytes>(std::move(std::get<0>(*row)));
}

EngineResult<settings::ModelSettings> open_settings(NotebookStore& store, const std::optional<sql::Bytes>& sealed) {
  // Tested before the empty case, so a store without a vault fails with Conflict even when no
  // settings were ever stored.
  if (!store.vault) return engine_failure(EngineError::Conflict, "store has no vault");
  if (!sealed) return settings::default_model_settings();
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain, vault::open_payload(*store.vault, kSettingsRow, *sealed));
  auto read = settings::read_settings_text(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!read) return contract_failure(read.error());
  return std::move(read).value();
}

EngineResult<settings::ModelSettings> load_settings(NotebookStore& store) {
  ZV_TRY_ASSIGN(const std::optional<sql::Bytes> sealed, load_sealed_settings(store));
  return open_settings(store, sealed);
}

EngineResult<void> save_settings(NotebookStore& store, settings::ModelSettings record) {
  if (!store.vault) return engine_failure(EngineError::Conflict, "store has no vault");
  // The checked record is the one to write: it can differ from the input, as retired model ids are
  // dropped from it.
  ZV_TRY_ASSIGN(const settings::ModelSettings checked, settings::check_settings(std::move(record)));
  const std::string text = settings::write_settings_text(checked);
  if (text.empty()) return engine_failure(EngineError::Json, "settings not writable");
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_record(*store.vault, kSettingsRow, text));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO meta VALUES ('settings', ?1) "
                               "ON CONFLICT(name) DO UPDATE SET payload=excluded.payload"),
                      {sealed}));
  return {};
}

}  // namespace store

namespace settings {

JsonResult settings_command(NotebookStore& store) {
  ZV_TRY_ASSIGN(const ModelSettings current, store::load_settings(store));
  return settings_to_value(current);
}

JsonResult set_settings(NotebookStore& store, ModelSettings record) {
  ZV_TRY(store::save_settings(store, std::move(record)));
  return core::json::Value(nullptr);
}

JsonResult patch_settings(NotebookStore& store, const core::json::Object& patch) {
  ZV_TRY_ASSIGN(const ModelSettings current, store::load_settings(store));
  // Merging by name lets an unknown name such as "Use_gpu" into the object, where the reader below
  // then refuses it.
  core::json::Value merged = settings_to_value(current);
  // A name the patch itself repeats keeps its last value; a repeat inside a
  // member's value refuses the patch as it would refuse the settings.
  for (const core::json::Member& member : patch) merged.set(member.name, member.value);
  auto read = read_settings_value(merged, SettingsSource::Patched);
  if (!read) return contract_failure(read.error());
  ZV_TRY(store::save_settings(store, std::move(read).value()));
  // Loads again instead of echoing the merged value, so the answer shows what the check changed.
  return settings_command(store);
}

core::json::Value validate_model(NotesModel kind, std::string_view sha256) {
  const bool well_formed = sha256.size() == 64 && std::all_of(sha256.begin(), sha256.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                           });
  // The comparison is case-sensitive: 64 times 'A' is valid for Gemma, but the pinned digest in
  // capitals is not valid for Qwen.
  const bool valid = well_formed && (kind != NotesModel::Qwen || sha256 == qwen_model_sha256());
  core::json::Value answer = core::json::Value::object();
  answer.set("valid", valid);
  return answer;
}

}  // namespace settings
}  // namespace zelvan
