// The values of the library's note list: the notebook filter it shows and
// the rows it draws.
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QThreadPool>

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

// The worker thread long lists of rows are freed on, the application's
// own: the shared workers are the painter's, which waits for them.
inline QThreadPool& rowsReleasePool() {
  static QPointer<QThreadPool> pool;
  if (!pool) {
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setMaxThreadCount(1);
  }
  return *pool;
}

// Lets go of a list of rows. Where this is its last hold, the list is
// freed on `rowsReleasePool`: freeing thousands of records is no work for
// the interface to wait for.
inline void letGo(std::shared_ptr<const Records> rows) {
  if (!rows || rows.use_count() > 1) return;
  class Release final : public QRunnable {
   public:
    explicit Release(std::shared_ptr<const Records> rows) : rows_(std::move(rows)) {}
    void run() override { rows_.reset(); }

   private:
    std::shared_ptr<const Records> rows_;
  };
  rowsReleasePool().start(new Release(std::move(rows)));
}

}  // namespace zelvan::ui
