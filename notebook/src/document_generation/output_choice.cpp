/*
 * Reads and writes the single record per document that says which revision the user picked. Stored
 * bytes are opened with associated data made from the document id, parsed, decoded through the
 * field table and compared with the requested document; storing goes the opposite way and ends in
 * an upsert. save_output_choice joins the two, so members without a field here outlive a changed
 * pick. Whether the picked revision exists or belongs to the document is not examined here;
 * current_generation finds that out when it follows the pick.
 */
#include "document_generation/output_choice.h"

#include <string>
#include <utility>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "sql/run.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::output_edits {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::domain::format_uuid;

// revision_id may be absent when read but is still written, so an absent key and a null one both
// come back as null.
constexpr auto kChoiceRecord = core::json::record<OutputChoice>(
    core::json::Form{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    field::required("document_id", &OutputChoice::document_id, kind::uuid),
    field::optional("revision_id", &OutputChoice::revision_id, kind::uuid),
    field::kept(&OutputChoice::others, core::json::kept_map));

// Objects inside the further members are written with their members in
// ascending byte order.
core::json::Value sorted(const core::json::Value& value) {
  // Array items keep their places, since their order is part of the value; the recursion only
  // reaches objects inside them.
  if (value.is_array()) {
    core::json::Array out;
    for (const core::json::Value& item : value.as_array()) out.push_back(sorted(item));
    return core::json::Value(std::move(out));
  }
  if (!value.is_object()) return value;
  // The map sorts the names and lets the later of repeated ones win: members b=1, a=2, b=3 come
  // out as a=2, b=3.
  std::map<std::string, core::json::Value> members;
  for (const core::json::Member& member : value.as_object()) members.insert_or_assign(member.name, sorted(member.value));
  core::json::Object out;
  for (auto& [name, member] : members) out.push_back(core::json::Member{name, std::move(member)});
  return core::json::Value(std::move(out));
}

}  // namespace

core::json::Decoded<OutputChoice> read_output_choice(const core::json::Value& value) {
  return kChoiceRecord.read(value);
}
core::json::Value output_choice_to_value(const OutputChoice& choice) {
  core::json::Value out = kChoiceRecord.write(choice);
  // The kept map orders only the outermost names, so each value is sorted as well. The ids are not
  // containers and pass through unchanged.
  for (core::json::Member& member : out.as_object()) member.value = sorted(member.value);
  return out;
}

EngineResult<std::optional<OutputChoice>> load_output_choice(NotebookStore& store,
                                                             const core::domain::Uuid& document_id) {
  const std::string document_text = format_uuid(document_id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db,
                                    sql::Sql("SELECT payload FROM document_output_choices WHERE document_id=?1"),
                                    {document_text})));
  // No row is a successful, empty answer, which current_generation takes as leave to scan.
  if (!row) return std::optional<OutputChoice>{};
  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, "document-output-choice:" + document_text, std::get<0>(*row)));
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                                 core::json::kRecordDepth);
  if (!value) return engine_failure(EngineError::Json, "invalid JSON contract");
  auto choice = read_output_choice(*value);
  if (!choice) return engine_failure(EngineError::Json, "invalid JSON contract");
  // Opening ties the payload to this document's key; this comparison ties the id written inside it
  // as well.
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
                vault::seal_record(*store.vault, "document-output-choice:" + document_text, *text));
  // One statement inserts or replaces, so the row changes as a whole.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO document_output_choices VALUES(?1,?2) ON CONFLICT(document_id) DO "
                               "UPDATE SET payload=excluded.payload"),
                      {document_text, std::move(sealed)}));
  return {};
}

EngineResult<void> save_output_choice(NotebookStore& store, const core::domain::Uuid& document_id,
                                      const std::optional<core::domain::Uuid>& revision_id) {
  auto stored = load_output_choice(store, document_id);
  OutputChoice choice{document_id, std::nullopt, {}};
  if (stored && *stored) choice = std::move(**stored);
  // Set even when empty: nullopt lifts the pin while the row and its further members stay.
  choice.revision_id = revision_id;
  return store_output_choice(store, choice);
}

}  // namespace zelvan::output_edits
