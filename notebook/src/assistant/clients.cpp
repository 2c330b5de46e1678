#include "assistant/clients.h"

#include <array>
#include <utility>

#include "assistant/catalogue.h"
#include "capture_gate/capture_gate.h"
#include "common/overloaded.h"
#include "exports/export_guard.h"
#include "platform/random.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "tasks/task_store.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"

namespace zelvan::assistant {
namespace {

using core::domain::format_uuid;
using core::json::Value;

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenCharacters = 43;

std::string client_key(const Uuid& id) { return "assistant-client:" + format_uuid(id); }

EngineResult<void> refused() { return engine_failure(EngineError::AuthenticationFailed); }

}  // namespace

EngineResult<void> check_grant_settings(const AssistantScope& scope, const AssistantPermissions& permissions) {
  if (!scope.all_notes && scope.ids.size() > kMaxScopeDocuments) {
    return engine_failure(EngineError::InvalidConfig, "too many documents");
  }
  if (permissions.create_notes && !permissions.write) return engine_failure(EngineError::InvalidConfig);
  if ((permissions.transcript || permissions.personal) && !permissions.read) {
    return engine_failure(EngineError::InvalidConfig);
  }
  return {};
}

EngineResult<StoredGrant> load_client(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::string, sql::Bytes>(
                    store.db, sql::Sql("SELECT token_hash,payload FROM assistant_clients WHERE id=?1"), {id_text})));
  if (!row) return engine_failure(EngineError::AuthenticationFailed, "no such client");
  ZV_TRY_ASSIGN(Value opened, vault::open_json(*store.vault, client_key(id), std::get<1>(*row)));
  auto stored = read_stored_grant(opened);
  core::json::wipe_strings(opened);
  if (!stored) return engine_failure(EngineError::Json, stored.error().detail);
  if (stored->grant.id != id || stored->token_hash != std::get<0>(*row)) {
    return engine_failure(EngineError::AuthenticationFailed, "client row and record disagree");
  }
  return std::move(*stored);
}

EngineResult<void> save_client(NotebookStore& store, const StoredGrant& stored) {
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_json(*store.vault, client_key(stored.grant.id), stored_grant_to_value(stored)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO assistant_clients VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {format_uuid(stored.grant.id), stored.token_hash, sealed}));
  return {};
}

EngineResult<StoredGrant> authenticate(NotebookStore& store, std::string_view token) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY(CaptureGate::begin(true));
  if (token.size() != kTokenCharacters) return engine_failure(EngineError::AuthenticationFailed, "token length");
  const std::optional<core::text::SecureBytes> bytes = core::text::decode_base64url_secure(token);
  if (!bytes || bytes->size() != kTokenBytes) {
    return engine_failure(EngineError::AuthenticationFailed, "token form");
  }
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string>(
                                    store.db, sql::Sql("SELECT id FROM assistant_clients WHERE token_hash=?1"),
                                    {core::text::sha256_hex(*bytes)})));
  if (!row) return engine_failure(EngineError::AuthenticationFailed, "unknown token");
  const std::optional<Uuid> id = core::domain::parse_uuid(std::get<0>(*row));
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "stored client id");
  ZV_TRY_ASSIGN(StoredGrant stored, load_client(store, *id));
  if (!stored.grant.enabled) return engine_failure(EngineError::AuthenticationFailed, "client disabled");
  return stored;
}

EngineResult<documents::Document> check_document_reach(NotebookStore& store, const AssistantGrant& grant,
                                                       const Uuid& document_id) {
  if (!core::scope_allows(grant.scope, document_id)) return engine_failure(EngineError::AuthenticationFailed, "scope");
  auto document = documents::load_document(store, document_id);
  if (!document) return engine_failure(EngineError::AuthenticationFailed, "document does not load");
  if (document->organization.archived || document->organization.trashed) {
    return engine_failure(EngineError::AuthenticationFailed, "document archived or trashed");
  }
  return std::move(*document);
}

EngineResult<void> authorize_tool(NotebookStore& store, const AssistantGrant& grant, const AssistantTool& tool) {
  const AssistantPermissions& allowed = grant.permissions;
  const auto reach = [&](const Uuid& id) -> EngineResult<void> {
    ZV_TRY(check_document_reach(store, grant, id));
    return {};
  };
  const auto reach_if = [&](const std::optional<Uuid>& id) -> EngineResult<void> {
    return id ? reach(*id) : EngineResult<void>{};
  };
  return std::visit(
      core::Overloaded{
          [&](const SearchArgs& a) { return allowed.read ? reach_if(a.document_id) : refused(); },
          [&](const ReadArgs& a) { return allowed.read ? reach(a.document_id) : refused(); },
          [&](const TranscriptArgs& a) {
            return allowed.read && allowed.transcript ? reach(a.document_id) : refused();
          },
          [&](const ListTasksArgs& a) { return allowed.read ? reach_if(a.document_id) : refused(); },
          [&](const CreateNoteArgs&) { return allowed.write && allowed.create_notes ? EngineResult<void>{} : refused(); },
          [&](const CreateTaskArgs& a) { return allowed.write ? reach(a.document_id) : refused(); },
          [&](const UpdateTaskArgs& a) -> EngineResult<void> {
            if (!allowed.write) return refused();
            auto task = tasks::load_task(store, a.id);
            if (!task || task->archived || !task->document_id) return refused();
            return reach(*task->document_id);
          },
      },
      tool);
}

JsonResult grant_client(NotebookStore& store, const assistant_action::Grant& command) {
  ZV_TRY(check_grant_settings(command.scope, command.permissions));
  if (core::text::trim_white_space(command.name).empty() || command.name.size() > kMaxNameBytes) {
    return engine_failure(EngineError::InvalidConfig, "client name");
  }
  core::text::SecureBytes token(kTokenBytes);
  if (!core::platform::random_bytes(token)) return engine_failure(EngineError::RandomUnavailable);
  StoredGrant stored;
  ZV_TRY_ASSIGN(stored.grant.id, documents::new_uuid());
  stored.grant.name = command.name;
  stored.grant.scope = command.scope;
  stored.grant.permissions = command.permissions;
  stored.grant.enabled = command.enabled;
  stored.token_hash = core::text::sha256_hex(token);
  ZV_TRY(save_client(store, stored));
  Value out = Value::object();
  out.set("grant", grant_to_value(stored.grant));
  out.set("token", core::text::encode_base64url(token));
  return out;
}

JsonResult update_client(NotebookStore& store, const assistant_action::Update& command) {
  ZV_TRY(check_grant_settings(command.scope, command.permissions));
  ZV_TRY_ASSIGN(StoredGrant stored, load_client(store, command.id));
  stored.grant.scope = command.scope;
  stored.grant.permissions = command.permissions;
  stored.grant.enabled = command.enabled;
  ZV_TRY(save_client(store, stored));
  return grant_to_value(stored.grant);
}

JsonResult revoke_client(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM assistant_clients WHERE id=?1"), {id_text}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM assistant_receipts WHERE client_id=?1"), {id_text}));
    return {};
  }));
  Value out = Value::object();
  out.set("revoked", true);
  return out;
}

JsonResult list_clients(NotebookStore& store) {
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM assistant_clients ORDER BY rowid")));
  Value grants = Value::array();
  std::uint64_t unreadable = 0;
  for (const std::string& text : ids) {
    const std::optional<Uuid> id = core::domain::parse_uuid(text);
    EngineResult<StoredGrant> stored =
        id ? load_client(store, *id) : EngineResult<StoredGrant>(engine_failure(EngineError::InvalidIdentifier));
    if (!stored) {
      ++unreadable;
      continue;
    }
    grants.push(grant_to_value(stored->grant));
  }
  Value out = Value::object();
  out.set("grants", std::move(grants));
  out.set("unreadable", unreadable);
  return out;
}

}  // namespace zelvan::assistant
