// A note's generated notes, one section at a time: a heading with its edit
// control, one card per item with chips that open the item's sources, and
// the correction of the whole section in the note text editor. The saved
// versions dialog lists the model drafts and the user's corrections and
// selects one, or goes back to following the newest model draft.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "json/value.h"
#include "notes/documents.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class WorkspaceShell;

class NoteOutputView final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    Documents* documents = nullptr;
    QString documentId;
    // The output map; none when the note has no current output.
    std::optional<core::json::Value> output;
    QString section;
    // After a saved correction.
    std::function<void()> onChanged;
    // Opens a source reference of an item.
    std::function<void(const core::json::Value& source)> onOpenSource;
  };

  NoteOutputView(Inputs inputs, const WorkspaceShell& shell, QWidget* parent = nullptr);

  // The label of a section key; a key outside the table is its own label.
  static QString label(const QString& section);
  // An item's text: a map's "text", else its "task", else empty; anything
  // else as text.
  static QString text(const core::json::Value& item);
  // The sources of item `index` worth a chip: transcript sources with a
  // text "recording_id" and an integer "start_ms", block sources with a
  // text "block_id", ordered by "start_ms" (none counting as 0).
  static std::vector<core::json::Value> sources(const core::json::Value& output, const QString& section,
                                                std::size_t index);
  // The paragraphs of a correction: split at a line break, optional white
  // space and a second line break; trimmed; empty ones dropped.
  static QStringList paragraphs(const QString& text);

  // Opens the correction of the whole section.
  QCoro::Task<> edit();

 private:
  QWidget* card(const core::json::Value& item, std::size_t index);

  Inputs inputs_;
  const WorkspaceShell& shell_;
};

// The saved versions of a note's output.
class OutputHistory final : public QDialog {
  Q_OBJECT

 public:
  OutputHistory(Documents& documents, QString documentId, std::optional<QString> selectedId,
                QWidget* parent = nullptr);
  ~OutputHistory() override;

  // Selects a version, or none to follow the newest model draft.
  QCoro::Task<> select(std::optional<QString> id);
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  // True after a selection; none otherwise.
  std::optional<bool> answer() const { return *answer_; }
  std::shared_ptr<std::optional<bool>> answerSlot() const { return answer_; }

  // The creation time as the list shows it: local "yyyy-MM-dd HH:mm:ss".
  static QString createdText(std::int64_t unixMs);
  // The summary a card shows: its "draft"."summary" items, one a line.
  static QString summaryText(const core::json::Value& version);

  void reject() override;

 private:
  QCoro::Task<> load();
  void redraw();

  Documents& documents_;
  QString documentId_;
  std::optional<QString> selectedId_;
  enum class Phase { loading, failed, listing } phase_ = Phase::loading;
  core::json::Value versions_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::shared_ptr<std::optional<bool>> answer_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* close_ = nullptr;
};

// Shows the saved versions over `parent`; true when a version was selected.
QCoro::Task<std::optional<bool>> showOutputHistory(QWidget* parent, Documents& documents, QString documentId,
                                                   std::optional<QString> selectedId);

}  // namespace zelvan::ui
