// Assistant clients: the grants a user made, stored one row a client in
// `assistant_clients` (id, SHA-256 hex of the token bytes, sealed
// StoredGrant under "assistant-client:<id>"), the token check that every
// client request passes first, and the check of a tool against a grant.
#pragma once

#include <string_view>

#include "assistant/assistant_records.h"
#include "base/engine_error.h"
#include "documents/documents.h"
#include "store/notebook_store.h"

namespace zelvan::assistant {

// The rules of a grant's settings (invalid_config): at most 1000 listed
// documents, transcript and personal only with read, create_notes only with
// write.
EngineResult<void> check_grant_settings(const AssistantScope& scope, const AssistantPermissions& permissions);

// The client by id: authentication_failed without a row or when the row and
// its payload disagree (id, token hash); invalid_request (json) when the
// payload does not read; vault failures pass on.
EngineResult<StoredGrant> load_client(NotebookStore& store, const Uuid& id);
// Inserts the client, or replaces only the payload of an existing one.
EngineResult<void> save_client(NotebookStore& store, const StoredGrant& stored);

// The enabled client a token belongs to, checked in order: notes kept on
// this device (local_only), capture priority, the token's form (43
// characters of URL-safe base64 for 32 bytes, canonical), its digest's row,
// the stored record, the enabled flag. The decoded bytes are wiped.
EngineResult<StoredGrant> authenticate(NotebookStore& store, std::string_view token);

// The document when the grant's scope allows it and it loads, not archived
// and not in the trash; every refusal is authentication_failed.
EngineResult<documents::Document> check_document_reach(NotebookStore& store, const AssistantGrant& grant,
                                                       const Uuid& document_id);

// Whether the grant's permissions allow the tool and every document its
// arguments name passes the reach check (for update_task: the task loads,
// is live and has such a document); authentication_failed otherwise.
EngineResult<void> authorize_tool(NotebookStore& store, const AssistantGrant& grant, const AssistantTool& tool);

// The management actions: grant (answers the grant and the one showing of
// its token), update, revoke and list.
JsonResult grant_client(NotebookStore& store, const assistant_action::Grant& command);
JsonResult update_client(NotebookStore& store, const assistant_action::Update& command);
JsonResult revoke_client(NotebookStore& store, const Uuid& id);
JsonResult list_clients(NotebookStore& store);

}  // namespace zelvan::assistant
