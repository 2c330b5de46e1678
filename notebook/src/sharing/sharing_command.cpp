/*
 * Carries out decoded share commands against the notebook store. run_command makes sure the tables
 * exist and lets a visitor pick the handler for the command's type. Authorize, accept and revoke
 * meet in the grant stored under the share id: its revoked flag and generation decide what a later
 * command for that id may do. Authorize and accept pass the export guard and need a session before
 * they look at a grant, while revoke skips the guard and asks for the session only after it has
 * found one. The reading commands are handed on to the modules that hold shared copies and media.
 */
#include "sharing/sharing_command.h"

#include <limits>

#include "documents/documents.h"
#include "documents/folders.h"
#include "exports/export_guard.h"
#include "sharing/media_store.h"
#include "sharing/received_media.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "text/unicode.h"

namespace zelvan::sharing {
namespace {

core::json::Value answer(std::string_view key) {
  core::json::Value data = core::json::Value::object();
  data.set(key, true);
  return data;
}

// The match is exact, so "Note" and "folder" are both refused. Accept checks the kind's name only
// and looks up no local resource, unlike authorize.
bool is_shareable_kind(std::string_view kind) { return kind == "notebook" || kind == "note"; }

// Proves that the resource exists before a grant names it. A note is loaded just for its success
// or failure; the document itself is dropped.
EngineResult<void> require_resource(NotebookStore& store, const actions::Authorize& command) {
  if (command.resource_kind == "notebook") return notebooks::require_open_folder(store, command.resource_id);
  if (command.resource_kind == "note") {
    ZV_TRY(documents::load_document(store, command.resource_id));
    return {};
  }
  return engine_failure(EngineError::InvalidConfig, "only notes and notebooks are shared");
}

JsonResult authorize(NotebookStore& store, const actions::Authorize& command) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const auto session, load_account_session(store));
  ZV_TRY(require_resource(store, command));
  const std::string email = core::text::lower_case(core::text::trim_white_space(command.recipient_email));
  if (auto found = load_grant(store, command.share_id)) {
    const Grant& grant = *found;
    // A revoked grant never counts as the same, so a revoked share id cannot be authorized again,
    // even with identical fields.
    const bool same = grant.owner && !grant.revoked && grant.account == session.account_id &&
                      grant.resource_kind == command.resource_kind && grant.resource_id == command.resource_id &&
                      grant.include_media == command.include_media && grant.recipient_email == email;
    if (!same) return engine_failure(EngineError::Conflict, "the share is granted otherwise");
    return answer("authorized");
  }
  // A grant that cannot be loaded counts as absent and is written over.
  ZV_TRY(store_grant(store, Grant{command.share_id, session.account_id, session.account_id, command.resource_kind,
                                  command.resource_id, email, 1, true, false, command.include_media,
                                  session.endpoint_id}));
  return answer("authorized");
}

JsonResult accept(NotebookStore& store, const actions::Accept& command) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const auto session, load_account_session(store));
  // Owner grants start at generation 1, so 0 names no grant. An account cannot accept a share from
  // itself.
  if (command.generation == 0 || command.owner_account == session.account_id ||
      !is_shareable_kind(command.resource_kind)) {
    return engine_failure(EngineError::AuthenticationFailed, "not a share this account may accept");
  }
  if (auto found = load_grant(store, command.share_id)) {
    const Grant& grant = *found;
    // The generation may repeat or rise but not fall: with 5 stored, 5 and 9 pass and 4 is
    // refused. No generation, however high, reopens a revoked grant.
    const bool same = !grant.revoked && grant.account == session.account_id &&
                      grant.owner_account == command.owner_account && grant.resource_id == command.resource_id &&
                      grant.resource_kind == command.resource_kind && grant.include_media == command.include_media &&
                      command.generation >= grant.generation;
    if (!same) return engine_failure(EngineError::AuthenticationFailed, "the share was accepted otherwise");
  }
  // Written on a repeat too, which is how a higher generation gets stored. The values go by
  // position in Grant's field order; the two false values are owner and revoked.
  ZV_TRY(store_grant(store, Grant{command.share_id, session.account_id, command.owner_account, command.resource_kind,
                                  command.resource_id, std::string(), command.generation, false, false,
                                  command.include_media, std::nullopt}));
  return answer("accepted");
}

JsonResult revoke(NotebookStore& store, const actions::Revoke& command) {
  // Existence is asked apart from loading, so a grant that is there but does not load fails below
  // instead of being answered as revoked.
  ZV_TRY_ASSIGN(const bool exists, grant_exists(store, command.share_id));
  if (!exists) return answer("revoked");
  ZV_TRY_ASSIGN(Grant grant, load_grant(store, command.share_id));
  ZV_TRY_ASSIGN(const auto session, load_account_session(store));
  if (grant.account != session.account_id) {
    return engine_failure(EngineError::AuthenticationFailed, "the grant belongs to another account");
  }
  ZV_TRY(shared_media::remove_share_media(store, command.share_id));
  // The row is kept and marked instead of deleted, since it is what makes later authorize and
  // accept calls for this id fail.
  grant.revoked = true;
  // Stops at the largest value; wrapping to 0 would put the generation below every earlier one.
  if (grant.generation < std::numeric_limits<std::uint64_t>::max()) ++grant.generation;
  ZV_TRY(store_grant(store, grant));
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_outgoing WHERE id=?1"), {command.share_id}));
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_incoming WHERE id=?1"), {command.share_id}));
  return answer("revoked");
}

// Has one overload for each alternative of SharedCommand; std::visit does not compile if an
// alternative has none.
struct Runner {
  NotebookStore& store;

  JsonResult operator()(const actions::Authorize& c) const { return authorize(store, c); }
  JsonResult operator()(const actions::Accept& c) const { return accept(store, c); }
  JsonResult operator()(const actions::Revoke& c) const { return revoke(store, c); }
  JsonResult operator()(const actions::MediaList& c) const {
    return shared_media::list_received_media(store, c.share_id, c.document_id, c.after, c.expected_version);
  }
  JsonResult operator()(const actions::MediaRead& c) const {
    return shared_media::read_received_media(store, c.share_id, c.document_id, c.id, c.part, c.expected_version);
  }
  JsonResult operator()(const actions::List&) const { return list_shared(store); }
  JsonResult operator()(const actions::Get& c) const { return get_shared(store, c.owner_account, c.document_id); }
  JsonResult operator()(const actions::Transfer&) const {
    return engine_failure(EngineError::AuthenticationFailed, "shared transfers run through the family direct");
  }
};

}  // namespace

JsonResult run_command(NotebookStore& store, const SharedCommand& command) {
  ZV_TRY(ensure_tables(store));
  return std::visit(Runner{store}, command);
}

}  // namespace zelvan::sharing
