// A fresh notebook for the overview: folders and filed documents made
// through the engine's own operations, versions stored as a notebook job
// stores them, and the overview commands run as the engine runs them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/decode.h"
#include "command/dispatch.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "generation_store/overview_store.h"
#include "json/testing/json_text.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::test_support {

class OverviewTest : public ::testing::Test {
 protected:
  using Value = core::json::Value;
  using Uuid = core::domain::Uuid;

  void SetUp() override { store_ = open_notebook(folder_.path()); }
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
  }

  // The answer of a request; a request that does not read is Json.
  JsonResult run(std::string_view request) {
    auto command = decode_command(request);
    if (!command) return engine_failure(EngineError::Json, command.error().detail);
    return dispatch_command(*store_, std::move(*command));
  }
  JsonResult overview(std::string_view command) {
    return run(R"({"op":"notebook_overview","command":)" + std::string(command) + "}");
  }
  Value ok(const JsonResult& result) {
    EXPECT_TRUE(result) << (result ? "" : std::string(error_code(result.error())) + " " + result.error().detail);
    return result ? *result : Value();
  }
  static std::optional<EngineError::Variant> error_of(const JsonResult& result) {
    if (result) return std::nullopt;
    return result.error().variant;
  }
  static std::string text_of(const Value& value) { return core::json::testing::written(value); }
  static Value json(std::string_view text) { return core::json::testing::parsed(text); }
  static std::string id_text(const Uuid& id) { return core::domain::format_uuid(id); }

  // A new notebook folder; its id.
  Uuid notebook(const std::string& name) {
    const Value folder = ok(run(R"({"op":"notebooks","command":{"action":"create","name":")" + name +
                                R"(","now_ms":5}})"));
    return *core::domain::parse_uuid(folder.find("id")->as_string());
  }
  // A document filed in the notebook (or nowhere).
  documents::Document document(const std::string& title, std::optional<Uuid> notebook_id, std::int64_t now = 10) {
    auto made = documents::create_document(*store_, title, now, notebook_id);
    EXPECT_TRUE(made);
    return made ? *made : documents::Document{};
  }
  // A generated output of the document, in force while it is the newest.
  document_generation::DocumentGeneration generation(const documents::Document& owner, std::uint8_t tag,
                                                     std::string_view draft) {
    document_generation::DocumentGeneration made;
    made.id = owner.id;
    made.id[0] ^= 0x5a;
    made.id[15] = tag;
    made.document_id = owner.id;
    made.job_id = made.id;
    made.created_at_unix_ms = 100 + tag;
    made.draft = *note_record::read_draft_notes(json(draft));
    EXPECT_TRUE(document_generation::save_generation(*store_, made));
    return made;
  }
  // An overview version of the notebook, stored as a job stores it.
  notebook_overview::Overview version(const Uuid& notebook_id, std::uint8_t tag, std::uint64_t number,
                                      std::string_view origin, std::string_view draft, core::json::Array inputs = {},
                                      std::int64_t created = 1000) {
    notebook_overview::Overview made;
    made.id = notebook_id;
    made.id[0] ^= 0xa5;
    made.id[15] = tag;
    made.notebook_id = notebook_id;
    made.job_id = made.id;
    made.version = number;
    made.created_at_unix_ms = created;
    made.origin = std::string(origin);
    made.model_id = "model-a";
    made.inputs = std::move(inputs);
    made.draft = *note_record::read_draft_notes(json(draft));
    made.changes = json(R"({"tasks_added":0,"tasks_done":0,"topics_added":0,"questions_answered":0})");
    EXPECT_TRUE(notebook_overview::save_output(*store_, made));
    return made;
  }
  // The stored overview rows, to show that a refusal changed none.
  std::string rows() {
    return dump_rows(store_->db, {sql::Sql("SELECT id||'|'||hex(payload) FROM notebook_outputs ORDER BY id"),
                                  sql::Sql("SELECT notebook_id||'|'||hex(payload) FROM notebook_output_choices"),
                                  sql::Sql("SELECT notebook_id||'|'||enabled FROM notebook_overview_settings")});
  }

  TempFolder folder_{"overview"};
  std::unique_ptr<NotebookStore> store_;
};

}  // namespace zelvan::test_support
