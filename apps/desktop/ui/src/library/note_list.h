// The values of the library's note list: the notebook filter it shows and
// the rows it draws.
#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine_record.h"
#include "json/value.h"

namespace zelvan::ui {

// The library's notebook filter.
struct NotebookSelection {
  enum class Kind { all, unfiled, notebook };
  Kind kind = Kind::all;
  QString notebookId;  // with Kind::notebook

  static NotebookSelection of(QString id) { return {Kind::notebook, std::move(id)}; }
  bool operator==(const NotebookSelection&) const = default;
};

// Rows of the note list: the loaded summaries, shared with the list that
// shows them, and the places of those shown.
struct NoteRows {
  std::shared_ptr<const Records> all = std::make_shared<const Records>();
  std::vector<std::size_t> shown;

  std::size_t size() const { return shown.size(); }
  bool empty() const { return shown.empty(); }
  const core::json::Value& operator[](std::size_t row) const { return (*all)[shown[row]]; }
};

}  // namespace zelvan::ui
