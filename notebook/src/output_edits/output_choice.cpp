/*
 * Stores and loads one output choice per document as a sealed JSON payload in
 * document_output_choices. Storing encodes the record, seals it and writes the row; loading undoes
 * those steps in reverse and then checks that the record names the document asked for.
 */
#include "output_edits/output_choice.h"

#include <string>
#include <utility>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "sql/run.h"
#include "vault/vault.h"

namespace zelvan::output_edits {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::domain::format_uuid;

// A missing revision_id is accepted, a missing document_id is not, and members not listed here are
// ignored when reading.
constexpr auto kChoiceRecord = core::json::record<OutputChoice>(
    core::json::Form{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    field::required("document_id", &OutputChoice::document_id, kind::uuid),
    field::optional("revision_id", &OutputChoice::revision_id, kind::uuid));

}  // namespace

core::json::Decoded<OutputChoice> read_output_choice(const core::json::Value& value) {
  return kChoiceRecord.read(value);
}
core::json::Value output_choice_to_value(const OutputChoice& choice) { return kChoiceRecord.write(choice); }

EngineResult<std::optional<OutputChoice>> load_output_choice(NotebookStore& store,
                                                             const core::domain::Uuid& document_id) {
  const std::string document_text = format_uuid(document_id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db,
                                    sql::Sql("SELECT payload FROM document_output_choices WHERE document_id=?1"),
                                    {document_text})));
  // No row is a normal result, an empty optional, and not an error.
  if (!row) return std::optional<OutputChoice>{};
  // This label must equal the one store_output_choice seals with, prefix and id text included.
  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, "document-output-choice:" + document_text, std::get<0>(*row)));
  // The view borrows plain's bytes, so plain has to live until parsing is done.
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                                 core::json::kRecordDepth);
  if (!value) return engine_failure(EngineError::Json, "invalid JSON contract");
  auto choice = read_output_choice(*value);
  if (!choice) return engine_failure(EngineError::Json, "invalid JSON contract");
  // The id inside the payload is compared too, so a record filed under another document's row is
  // not returned.
  if (choice->document_id != document_id) {
    return engine_failure(EngineError::AuthenticationFailed, "output choice names another document");
  }
  return std::optional<OutputChoice>(std::move(*choice));
}

EngineResult<void> store_output_choice(NotebookStore& store, const OutputChoice& choice) {
  const std::string document_text = format_uuid(choice.document_id);
  auto text = core::json::write(output_choice_to_value(choice));
  if (!text) return engine_failure(EngineError::Json, "invalid JSON contract");
  ZV_TRY_ASSIGN(auto sealed,
                vault::seal_payload(*store.vault, "document-output-choice:" + document_text,
                                    {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}));
  // A second choice for the same document replaces the whole payload, so an earlier revision_id
  // does not linger.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO document_output_choices VALUES(?1,?2) ON CONFLICT(document_id) DO "
                               "UPDATE SET payload=excluded.payload"),
                      {document_text, std::move(sealed)}));
  return {};
}

}  // namespace zelvan::output_edits
