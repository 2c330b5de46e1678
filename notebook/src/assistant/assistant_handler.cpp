/*
 * Routes an assistant command to its handler: grants are managed without a token, while the client
 * actions first turn a token into a stored grant. A call then goes through a fixed order of token,
 * tool arguments, permission and capture gate before it reaches a reading or a writing tool.
 * Reading tools build one page from the store and check the gate again before they answer. A
 * writing tool first looks for a receipt under its request id and replays it, or else makes its
 * change and a new receipt inside one savepoint, so both are kept or neither is.
 */
#include "assistant/assistant_handler.h"

#include <utility>

#include "assistant/catalogue.h"
#include "assistant/clients.h"
#include "common/overloaded.h"
#include "exports/chunked_text.h"
#include "exports/content_walk.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "search/search_command.h"
#include "sql/run.h"
#include "tasks/task_actions.h"
#include "tasks/task_store.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"

namespace zelvan::assistant {
namespace {

using core::domain::format_uuid;
using core::json::Value;
namespace action = assistant_action;

// Shared by read_pages and list_tasks, which refuse 0 and 51 rather than clamping them.
constexpr std::uint64_t kMaxPage = 50;
constexpr std::uint64_t kMaxReadOffset = 1000000;
// Must equal the LIMIT written in the query of list_tasks: reaching this count is how that
// function knows the query was cut off and rows may remain.
constexpr std::int64_t kTaskRowsPerCall = 200;
// Counted in bytes, on the title as sent, before any trimming.
constexpr std::size_t kMaxTitleBytes = 16384;

// A view into the token's own memory, so no plain copy of the token is made; it must not outlive
// the SecureString.
std::string_view text_of(const core::text::SecureString& token) { return {token.data(), token.size()}; }

// The tool a client named, read after its token is checked.
EngineResult<AssistantTool> read_tool(std::string_view name, const Value& arguments) {
  auto tool = tool_from_call(name, arguments);
  if (!tool) return engine_failure(EngineError::Json, tool.error().detail);
  return std::move(*tool);
}

// ---- Reading tools ------------------------------------------------------------

// The title an assistant sees: the recording's while the user has set none.
EngineResult<std::string> shown_title(NotebookStore& store, const documents::Document& document) {
  // A title the user set wins. A document without a recording has only its own title, and a
  // recording that cannot be read fails the whole read.
  if (document.title_overridden || !document.legacy_recording_id) return document.title;
  ZV_TRY_ASSIGN(note_record::NotebookNote note, recordings::get_note(store, format_uuid(*document.legacy_recording_id)));
  return std::move(note.title);
}

// Serves both read_note and read_transcript: they differ only in the sections and the optional
// recording they pass. Offset and limit count text pieces, not bytes.
JsonResult read_pages(NotebookStore& store, const AssistantGrant& grant, const Uuid& document_id,
                      const std::optional<Uuid>& recording_id, std::vector<exports::ExportSection> sections,
                      std::uint64_t offset, std::uint64_t limit, const CaptureGate& snapshot) {
  if (limit < 1 || limit > kMaxPage || offset > kMaxReadOffset) return engine_failure(EngineError::InvalidConfig);
  // Besides checking the grant's reach, this gives the document record that shown_title needs.
  ZV_TRY_ASSIGN(const documents::Document document, check_document_reach(store, grant, document_id));
  ZV_TRY_ASSIGN(std::string title, shown_title(store, document));
  exports::ExportSelection selection;
  selection.document_id = document_id;
  selection.sections = std::move(sections);
  selection.recording_id = recording_id;
  selection.format = exports::ExportFormat::Json;
  selection.timestamps = true;
  selection.speakers = true;
  selection.source_links = true;
  exports::TextChunks page(offset, limit);
  ZV_TRY(exports::collect_document_content(store, selection, snapshot, page));
  // Checked once more after the content is collected, so a capture that began meanwhile gets an
  // error and not the page.
  ZV_TRY(snapshot.check());
  const std::uint64_t pieces = page.chunks().size();
  Value out = Value::object();
  out.set("document_id", format_uuid(document_id));
  out.set("title", std::move(title));
  out.set("content", Value(page.chunks()));
  // A page that is not full is the last one. With three pieces and limit 2, offset 0 answers
  // next_offset 2, and offset 2 finds one piece and answers null. With exactly two pieces the
  // first page is full, so the client makes one more call and gets an empty page with null.
  out.set("next_offset", pieces < limit ? Value(nullptr) : Value(offset + pieces));
  return out;
}

// The hits are passed on as found, with no second filter here, so what the grant may see rests on
// the kinds and document ids set in the query.
JsonResult search_notes(NotebookStore& store, const AssistantGrant& grant, const SearchArgs& args,
                        const CaptureGate& snapshot) {
  search::search_action::Query query;
  query.text = args.query;
  query.limit = args.limit;
  query.offset = args.offset;
  query.filter.scope = query::SearchScope::Library;
  query.filter.kinds = assistant_search_kinds(grant.permissions);
  if (args.document_id) query.filter.document_id = format_uuid(*args.document_id);
  query.filter.document_ids = core::scope_document_ids(grant.scope);
  ZV_TRY_ASSIGN(const Value found, search::run_command(store, search::SearchCommand{std::move(query)}));
  ZV_TRY(snapshot.check());
  // These pointers look into `found`, which must live until the answer is built. A missing field
  // gives an empty list, null or false instead of an error.
  const Value* hits = found.find("hits");
  const Value* next = found.find("next_offset");
  const Value* status = found.find("status");
  const Value* building = status != nullptr ? status->find("building") : nullptr;
  Value out = Value::object();
  out.set("hits", hits != nullptr ? *hits : Value::array());
  out.set("next_offset", next != nullptr ? *next : Value(nullptr));
  out.set("index_building", building != nullptr && building->is_bool() && building->as_bool());
  return out;
}

// Walks tasks in rowid order with the last examined rowid as cursor. The query only picks
// candidates; the loaded task and the reach of its note decide what is listed.
JsonResult list_tasks(NotebookStore& store, const AssistantGrant& grant, const ListTasksArgs& args,
                      const CaptureGate& snapshot) {
  if (args.limit < 1 || args.limit > kMaxPage) return engine_failure(EngineError::InvalidConfig);
  const std::optional<std::string> document =
      args.document_id ? std::optional(format_uuid(*args.document_id)) : std::nullopt;
  std::optional<std::string> scope;
  // An empty scope is written as [], which matches no row; only an unset scope drops the condition
  // from the query.
  if (const auto ids = core::scope_document_ids(grant.scope)) {
    Value listed = Value::array();
    for (const std::string& id : *ids) listed.push(Value(id));
    scope = core::json::write(listed);
  }
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT rowid,id FROM tasks WHERE rowid>?1 AND document_id IS NOT NULL "
                                                "AND (?2 IS NULL OR document_id=?2) AND (?3 IS NULL OR document_id IN "
                                                "(SELECT value FROM json_each(?3))) ORDER BY rowid LIMIT 200")));
  ZV_TRY(sql::bind_parameters(statement, {args.after.value_or(0), document, scope}));
  Value listed = Value::array();
  std::int64_t examined = 0;
  std::int64_t last_rowid = 0;
  while (true) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    // Taken before the row is filtered, so skipped rows move the cursor too. If 200 rows are all
    // skipped, the answer is an empty list whose next is the 200th rowid, and the client can go on
    // from there.
    ZV_TRY_ASSIGN(last_rowid, row.integer(0));
    ZV_TRY_ASSIGN(const std::string id_text, row.text(1));
    ++examined;
    // SQLite keeps a read open on a statement that was left before its end, so the early exits
    // below reset it first.
    const auto stop = [&]() { sql::reset(statement); };
    if (auto checked = snapshot.check(); !checked) {
      stop();
      return core::fail(std::move(checked).error());
    }
    const std::optional<Uuid> id = core::domain::parse_uuid(id_text);
    if (!id) {
      stop();
      return engine_failure(EngineError::InvalidIdentifier, "stored task id");
    }
    // Decided on the loaded task rather than on the table's columns; one that does not load, is
    // archived or has no document is passed over without an error.
    auto task = tasks::load_task(store, *id);
    if (!task || task->archived || !task->document_id) continue;
    // The scope in the query compares ids only; this also drops tasks whose note can no longer be
    // reached, such as an archived one.
    if (!check_document_reach(store, grant, *task->document_id)) continue;
    Value entry = Value::object();
    entry.set("id", format_uuid(task->id));
    entry.set("document_id", format_uuid(*task->document_id));
    entry.set("title", task->title);
    entry.set("owner", task->owner ? Value(*task->owner) : Value(nullptr));
    entry.set("due_date", task->due_date ? Value(*task->due_date) : Value(nullptr));
    entry.set("status", Value(core::tasks::kTaskStatusNames[static_cast<std::size_t>(task->status)]));
    listed.push(std::move(entry));
    if (listed.as_array().size() >= args.limit) {
      stop();
      break;
    }
  }
  // True means that more may follow, not that more exists: if the last task fills the page, the
  // next call answers an empty list and null.
  const bool more = examined == kTaskRowsPerCall || listed.as_array().size() >= args.limit;
  Value out = Value::object();
  out.set("tasks", std::move(listed));
  out.set("next", more ? Value(last_rowid) : Value(nullptr));
  return out;
}

// ---- Writing tools ------------------------------------------------------------

// A writing tool's answer and the document it touched.
struct Written {
  Value answer;
  // Kept in the receipt, so that a replay can check the note's reach again.
  Uuid document_id{};
};

// Relies on the caller's savepoint: a failure after the document is created leaves it to
// run_write_tool to undo.
EngineResult<Written> create_note(NotebookStore& store, const StoredGrant& client, const CreateNoteArgs& args,
                                  std::int64_t now_ms) {
  // Trimming is only for the check for an empty title; the note keeps the title as it was sent.
  if (core::text::trim_white_space(args.title).empty() || args.title.size() > kMaxTitleBytes) {
    return engine_failure(EngineError::InvalidConfig, "note title");
  }
  ZV_TRY_ASSIGN(const documents::Document document,
                documents::create_document(store, args.title, now_ms, std::nullopt));
  ZV_TRY(documents::add_text_block(store, document.id, args.text, now_ms));
  // A grant limited to listed notes would not reach the note it just made, so the new id joins its
  // list. With 999 ids the note becomes the 1000th; with 1000 the call fails and the new document
  // is rolled back.
  if (!client.grant.scope.all_notes) {
    if (client.grant.scope.ids.size() >= kMaxScopeDocuments) {
      return engine_failure(EngineError::ObjectTooLarge, "the grant lists 1000 documents");
    }
    // Only the stored grant changes; `client` keeps the old scope for the rest of this call.
    StoredGrant joined = client;
    joined.grant.scope.ids.push_back(document.id);
    ZV_TRY(save_client(store, joined));
  }
  Written out{Value::object(), document.id};
  out.answer.set("document_id", format_uuid(document.id));
  out.answer.set("created", true);
  return out;
}

EngineResult<Written> create_task(NotebookStore& store, const CreateTaskArgs& args, std::int64_t now_ms) {
  tasks::task_action::Create create;
  create.document_id = args.document_id;
  create.title = args.title;
  create.owner = args.owner;
  create.due_date = args.due_date;
  create.now_ms = now_ms;
  ZV_TRY_ASSIGN(const tasks::TaskRecord task, tasks::create_task(store, create));
  Written out{Value::object(), args.document_id};
  out.answer.set("document_id", format_uuid(args.document_id));
  out.answer.set("id", format_uuid(task.id));
  out.answer.set("created", true);
  return out;
}

EngineResult<Written> update_task(NotebookStore& store, const UpdateTaskArgs& args, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const tasks::TaskRecord task, tasks::apply_patch(store, args.id, args.patch, now_ms));
  // The patch has already been applied at this point; the error makes run_write_tool roll it back.
  if (!task.document_id) return engine_failure(EngineError::AuthenticationFailed, "task without a document");
  Written out{Value::object(), *task.document_id};
  out.answer.set("document_id", format_uuid(*task.document_id));
  out.answer.set("id", format_uuid(args.id));
  out.answer.set("updated", true);
  return out;
}

// The writers do not check permissions, so the tool must have passed authorize_tool first, as
// call() ensures. The last branch takes the reading tools, because an exact argument type is
// preferred over the generic one.
EngineResult<Written> run_writing(NotebookStore& store, const StoredGrant& client, const AssistantTool& tool,
                                  std::int64_t now_ms) {
  return std::visit(
      core::Overloaded{
          [&](const CreateNoteArgs& a) { return create_note(store, client, a, now_ms); },
          [&](const CreateTaskArgs& a) { return create_task(store, a, now_ms); },
          [&](const UpdateTaskArgs& a) { return update_task(store, a, now_ms); },
          [&](const auto&) -> EngineResult<Written> { return engine_failure(EngineError::InvalidConfig); },
      },
      tool);
}

// Sealing and opening must both use this exact name; a changed format would no longer match the
// receipts already stored.
std::string receipt_key(const Uuid& client_id, const Uuid& request_id) {
  return "assistant-receipt:" + format_uuid(client_id) + ":" + format_uuid(request_id);
}

// The answer of an earlier call under the same request id, when it was the
// same call and its document is still within the grant's reach.
JsonResult replay(NotebookStore& store, const StoredGrant& client, const Uuid& request_id, const std::string& digest,
                  std::span<const std::uint8_t> sealed) {
  ZV_TRY_ASSIGN(Value opened, vault::open_json(*store.vault, receipt_key(client.grant.id, request_id), sealed));
  auto receipt = read_receipt(opened);
  // Wiped before the outcome is examined, so the opened strings are cleared on the failing path as
  // well.
  core::json::wipe_strings(opened);
  if (!receipt) return engine_failure(EngineError::Json, receipt.error().detail);
  // The ids inside the sealed record must agree with the row it was found under.
  if (receipt->client_id != client.grant.id || receipt->request_id != request_id) {
    return engine_failure(EngineError::AuthenticationFailed, "receipt of another call");
  }
  if (receipt->digest != digest) return engine_failure(EngineError::Conflict, "request id used for another call");
  // Reach is judged by the grant as it is now, not as it was at the first call. A repeated
  // create_note still passes on a limited grant, because the first call added the new note to the
  // stored scope.
  ZV_TRY(check_document_reach(store, client.grant, receipt->document_id));
  return std::move(receipt->result);
}

// The write and its receipt, inside the open savepoint.
JsonResult write_with_receipt(NotebookStore& store, const StoredGrant& client, const Uuid& request_id,
                              const std::string& digest, const AssistantTool& tool, std::int64_t now_ms,
                              const CaptureGate& snapshot) {
  ZV_TRY(snapshot.check());
  ZV_TRY_ASSIGN(Written written, run_writing(store, client, tool, now_ms));
  const Receipt receipt{client.grant.id, request_id, digest, written.document_id, written.answer};
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_json(*store.vault, receipt_key(client.grant.id, request_id),
                                                    receipt_to_value(receipt)));
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO assistant_receipts VALUES(?1,?2,?3)"),
                      {format_uuid(client.grant.id), format_uuid(request_id), sealed}));
  // The last check comes after both writes but before the savepoint is released, so a capture that
  // started in between undoes the change and its receipt together.
  ZV_TRY(snapshot.check());
  return std::move(written.answer);
}

// ---- Actions --------------------------------------------------------------------

JsonResult tools(NotebookStore& store, const action::Tools& command) {
  ZV_TRY_ASSIGN(const StoredGrant client, authenticate(store, text_of(command.token)));
  Value out = Value::object();
  out.set("tools", assistant_tools(client.grant.permissions));
  return out;
}

// Goes through the same three checks as call(), in the same order, but runs no tool and stores no
// receipt.
JsonResult authorize(NotebookStore& store, const action::Authorize& command) {
  ZV_TRY_ASSIGN(const StoredGrant client, authenticate(store, text_of(command.token)));
  ZV_TRY_ASSIGN(const AssistantTool tool, read_tool(command.tool, command.arguments));
  ZV_TRY(authorize_tool(store, client.grant, tool));
  Value out = Value::object();
  out.set("allowed", true);
  return out;
}

// The token comes first, so a caller without a grant gets the same error whatever tool it names.
// The request id matters only to writing tools.
JsonResult call(NotebookStore& store, const action::Call& command) {
  ZV_TRY_ASSIGN(const StoredGrant client, authenticate(store, text_of(command.token)));
  ZV_TRY_ASSIGN(const AssistantTool tool, read_tool(command.tool, command.arguments));
  ZV_TRY(authorize_tool(store, client.grant, tool));
  ZV_TRY_ASSIGN(const CaptureGate snapshot, CaptureGate::begin(true));
  if (!is_writing_tool(tool)) return run_read_tool(store, client, tool, snapshot);
  // The written records keep signed times: a later clock than they hold
  // stays at the latest one.
  return run_write_tool(store, client, command.request_id, tool, sql::saturated_time(command.now_ms), snapshot);
}

}  // namespace

JsonResult run_read_tool(NotebookStore& store, const StoredGrant& client, const AssistantTool& tool,
                         const CaptureGate& snapshot) {
  const AssistantGrant& grant = client.grant;
  return std::visit(
      core::Overloaded{
          [&](const SearchArgs& a) { return search_notes(store, grant, a, snapshot); },
          [&](const ReadArgs& a) {
            return read_pages(store, grant, a.document_id, std::nullopt, assistant_read_sections(grant.permissions),
                              a.offset, a.limit, snapshot);
          },
          [&](const TranscriptArgs& a) {
            // The transcript section is named outright here, so permission must have been checked
            // before; read_note instead derives its sections from the permissions.
            return read_pages(store, grant, a.document_id, a.recording_id, {exports::ExportSection::Transcript},
                              a.offset, a.limit, snapshot);
          },
          [&](const ListTasksArgs& a) { return list_tasks(store, grant, a, snapshot); },
          [&](const auto&) -> JsonResult { return engine_failure(EngineError::InvalidConfig); },
      },
      tool);
}

JsonResult run_write_tool(NotebookStore& store, const StoredGrant& client, const Uuid& request_id,
                          const AssistantTool& tool, std::int64_t now_ms, const CaptureGate& snapshot) {
  // The digest is taken from the parsed tool written back as JSON, not from the client's text. Key
  // order, letter case of ids and an explicit null therefore do not make a repeated call look like
  // another one.
  const std::optional<std::string> canonical = core::json::write(tool_to_value(tool));
  if (!canonical) return engine_failure(EngineError::Json, "call not writable");
  if (canonical->size() > kMaxCallBytes) return engine_failure(EngineError::ObjectTooLarge, "call too large");
  const std::string digest = core::text::sha256_hex(*canonical);
  ZV_TRY_ASSIGN(const auto stored,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM assistant_receipts WHERE client_id=?1 AND request_id=?2"),
                    {format_uuid(client.grant.id), format_uuid(request_id)})));
  // Answered before the savepoint opens: a replay changes nothing in the store.
  if (stored) return replay(store, client, request_id, digest, std::get<0>(*stored));

  ZV_TRY(sql::execute_batch(store.db, sql::Sql("SAVEPOINT assistant_request")));
  JsonResult answer = write_with_receipt(store, client, request_id, digest, tool, now_ms, snapshot);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow. The
  // outcome of both is ignored to keep the first error as the answer.
  if (!answer) {
    (void)sql::execute_batch(store.db, sql::Sql("ROLLBACK TO assistant_request; RELEASE assistant_request"));
    return answer;
  }
  // RELEASE can fail too, for instance when it commits as the outermost savepoint; the write is
  // then undone and the call reports the failure instead of the answer.
  if (auto released = sql::execute_batch(store.db, sql::Sql("RELEASE assistant_request")); !released) {
    (void)sql::execute_batch(store.db, sql::Sql("ROLLBACK TO assistant_request; RELEASE assistant_request"));
    return core::fail(EngineError(std::move(released).error()));
  }
  return answer;
}

// Grant, update, revoke and list are the user's own actions and take no token; the other three
// authenticate themselves.
JsonResult run_command(NotebookStore& store, const AssistantCommand& command) {
  return std::visit(
      core::Overloaded{
          [&](const action::Grant& a) { return grant_client(store, a); },
          [&](const action::Update& a) { return update_client(store, a); },
          [&](const action::Revoke& a) { return revoke_client(store, a.id); },
          [&](const action::List&) { return list_clients(store); },
          [&](const action::Tools& a) { return tools(store, a); },
          [&](const action::Authorize& a) { return authorize(store, a); },
          [&](const action::Call& a) { return call(store, a); },
      },
      command.action);
}

}  // namespace zelvan::assistant
