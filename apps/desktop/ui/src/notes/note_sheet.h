// The bottom sheet of the narrow note: the note's details or its note
// generation. It belongs to the note it was opened for and follows the
// sheet revision.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace zelvan::ui {

class DocumentsWorkspaceState;

class NoteSheet final : public QDialog {
 public:
  // Over the window of `view`, the workspace that shows the note.
  NoteSheet(QWidget& view, DocumentsWorkspaceState& state, QString noteId, bool processing);
  ~NoteSheet() override;

  const QString& noteId() const { return noteId_; }
  bool processing() const { return processing_; }

  // Anchored to the bottom edge of its window, at most 80 % of its height.
  void place();
  void done(int result) override;

 private:
  bool current() const;
  // The processing selector belongs to the note detail; it goes back to
  // the workspace before the sheet lets it go.
  void releaseSelector();
  // Closes the sheet, then runs the action while the note is still open.
  void closeThen(std::function<void()> action);
  void build();

  QPointer<QWidget> view_;
  QPointer<DocumentsWorkspaceState> state_;
  QString noteId_;
  bool processing_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QWidget> selector_;
};

}  // namespace zelvan::ui
