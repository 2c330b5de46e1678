// The passages of one note's own material (its text, its files and its
// transcript) that relate to a text. The text is cut into queries of at most
// 512 UTF-8 bytes, each searched in turn within the note; the pages of all
// queries are merged in turns, each passage shown once. The panel is the
// content, which a screen embeds (a tapped passage goes to the owner's
// action); the dialog shows it with a title and "Close", and a tapped
// passage is its result.
//
// Every run takes a number when it starts and changes the view only while
// the view exists and the number is still the newest.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "json/value.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace zelvan::ui {

class LocalSearchService;

// The queries a text is searched by: the text itself when it is at most
// 512 UTF-8 bytes, else its sentences and lines packed into chunks of at
// most 512 bytes, never cutting a character.
QStringList passageQueryChunks(const QString& text);

// The key under which two hits are the same passage: the JSON text of their
// "document_id", "kind", "source_id", "anchor", "start_ms" and "end_ms".
QString passageHitKey(const core::json::Value& hit);

// `shown` followed by the hits of `pages` taken in turns (the first of every
// page, then the second...), each passage once.
std::vector<core::json::Value> mergePassagePages(std::vector<core::json::Value> shown,
                                                 const std::vector<std::vector<core::json::Value>>& pages);

struct RelatedPassagesInputs {
  LocalSearchService* search = nullptr;
  // The note whose material is searched.
  QString documentId;
  // The starting text of the query field.
  QString text;
  // Opens a tapped passage (the dialog's own: it closes with the passage as
  // its result).
  std::function<void(const core::json::Value& hit)> onOpenPassage;
};

// The content: a part of the screen that holds it, no window of its own.
class RelatedPassagesPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::int64_t kPageSize = 40;

  explicit RelatedPassagesPanel(RelatedPassagesInputs inputs, QWidget* parent = nullptr);
  ~RelatedPassagesPanel() override;

  // Searches the field's text from the first pages, or, with `more`, asks
  // the further pages of the queries that have them.
  QCoro::Task<> run(bool more = false);
  bool hasMore() const;
  bool busy() const { return busy_; }
  const std::vector<core::json::Value>& results() const { return results_; }

 private:
  struct PassageQuery {
    QString text;
    std::optional<std::int64_t> nextOffset;
    std::optional<QString> snapshot;
  };

  void build();
  void openPassage(const core::json::Value& hit);
  void fail(std::uint64_t run);

  RelatedPassagesInputs inputs_;
  QLineEdit* field_ = nullptr;
  QLabel* status_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* error_ = nullptr;
  bool busy_ = false;
  std::optional<QString> errorMessage_;
  std::vector<core::json::Value> results_;
  std::vector<PassageQuery> queries_;
  std::uint64_t runs_ = 0;
};

// The panel in a dialog titled "Related passages" with "Close"; the
// `onOpenPassage` of its inputs is its own.
class RelatedPassagesDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit RelatedPassagesDialog(RelatedPassagesInputs inputs, QWidget* parent = nullptr);

  RelatedPassagesPanel& panel() const { return *panel_; }
  // The tapped passage.
  const std::optional<core::json::Value>& chosen() const { return chosen_; }

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  RelatedPassagesPanel* panel_ = nullptr;
  std::optional<core::json::Value> chosen_;
};

// Shows the dialog over `parent` and answers the passage tapped, or none
// when it was closed.
QCoro::Task<std::optional<core::json::Value>> askRelatedPassages(QWidget* parent, LocalSearchService& search,
                                                                 QString documentId, QString text);

}  // namespace zelvan::ui
