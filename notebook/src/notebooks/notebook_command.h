// The command of op "notebooks" and its handler: list the folders with the
// number of documents filed in each (a folder whose row cannot be read is
// left out), create, rename and delete a folder, and file documents into a
// folder (or unfile them) in one transaction.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/document_command.h"
#include "documents/folders.h"
#include "json/fields.h"
#include "store/notebook_store.h"

namespace zelvan::notebooks {

inline constexpr std::string_view kNotebookActionNames[] = {"list", "create", "rename", "delete", "assign"};
// The most documents one "assign" files.
inline constexpr std::size_t kMaxAssignChanges = 256;

namespace notebook_action {
struct List {
  bool operator==(const List&) const = default;
};
struct Create {
  std::string name;
  std::int64_t now_ms = 0;
  bool operator==(const Create&) const = default;
};
struct Rename {
  Uuid id{};
  std::uint64_t expected_version = 0;
  std::string name;
  std::int64_t now_ms = 0;
  bool operator==(const Rename&) const = default;
};
struct Delete {
  Uuid id{};
  std::uint64_t expected_version = 0;
  std::int64_t now_ms = 0;
  bool operator==(const Delete&) const = default;
};
struct Assign {
  std::vector<documents::NotebookMembershipChange> changes;
  std::optional<Uuid> notebook_id;  // none files the documents nowhere
  std::int64_t now_ms = 0;
  bool operator==(const Assign&) const = default;
};
}  // namespace notebook_action

struct NotebookCommand {
  std::variant<notebook_action::List, notebook_action::Create, notebook_action::Rename, notebook_action::Delete,
               notebook_action::Assign>
      action;
};

// Object or array form, the action by name or position; members no field
// names are ignored; a repeated or missing member fails.
core::json::Decoded<NotebookCommand> decode_notebook_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a NotebookCommand.
core::json::Decoded<std::any> read_notebook_command(const core::json::Value& command);

JsonResult run_command(NotebookStore& store, const NotebookCommand& command);

// Validates, seals and writes a folder in its own transaction: inserted when
// new, else over the row still at `expected_version` (conflict otherwise).
// invalid_config for version 0 or a name empty after trimming or over 1,024
// bytes; capture_priority when the gate moved before the commit.
EngineResult<void> save_folder(NotebookStore& store, const NotebookFolder& folder, bool is_new,
                               std::uint64_t expected_version, const CaptureGate& gate);

// The library's order: Unicode lower-cased names byte by byte, then ids.
bool compare_folders(const NotebookFolder& a, const NotebookFolder& b);

}  // namespace zelvan::notebooks
