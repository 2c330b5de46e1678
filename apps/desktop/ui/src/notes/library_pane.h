// The note list of the documents workspace: the library's title, its
// notebook picker, filters and sort, and the rows of the visible notes,
// drawn from the workspace state.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "library/note_list.h"

class QLabel;
class QListView;
class QScrollArea;
class QScrollBar;
class QMenu;
class QVBoxLayout;
class QLayout;

namespace zelvan::ui {

class DocumentsWorkspaceState;
class NotebookPicker;

class LibraryPane final : public QWidget {
  Q_OBJECT

 public:
  // Where a part of the pane was scrolled: the position to start from, and
  // who hears where it went.
  struct KeptScroll {
    int value = 0;
    std::function<void(int)> moved;
  };
  // `list` and `topKept` are the kept positions of the note list and of the
  // top part; with `revealOpen`, the open note's row is brought into view
  // (a note opened from elsewhere).
  LibraryPane(DocumentsWorkspaceState& state, bool wide, QWidget* themeSwitch, KeptScroll list, KeptScroll topKept,
              bool revealOpen, QWidget* parent);
  // The list and its model read the rows: they go before them.
  ~LibraryPane() override;

  QListView* list() const { return list_; }
  // The "Organize <title>" menu of a visible row.
  QMenu* organizeMenu(int row);

  // The note of a row's control, or of the list's current row when
  // `control` is the list; none for the pane's other controls.
  std::optional<QString> noteOf(const QWidget* control) const;
  // Gives the focus to the row of note `id`: to its menu button when
  // `menu` and the row is in view, else to the row in the list. False when
  // no row shows that note.
  bool focusNote(const QString& id, bool menu);
  // Gives the focus to the list on row `row`, or on its last row when it
  // has fewer: the row that took the place of a row that left. False when
  // the list shows no rows.
  bool focusRow(int row);
  // The row of the note `id`, if it is listed.
  std::optional<int> rowOf(const QString& id) const;
  // Lists the state's visible notes in place of the rows it lists (the
  // title filter changed, or the list came back): the field, the list and
  // its place stay. False, changing nothing, where the pane is to be made
  // anew: the list comes or goes, or the focused row's note leaves it.
  bool showRows();
  // Shows the state's notebook selection in place, with no note open: the
  // picker's chosen notebook and the controls of a chosen notebook; the
  // rows stay until their list comes. False, changing nothing, where the
  // pane is to be made anew.
  bool showNotebook();

  // The share of the pane's height the top part may take.
  static constexpr qreal kTopShare = 0.65;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Caps the top part at its share of the height, at the end of its last
  // whole line when it scrolls.
  void fitTop();
  // Scrolls the top part back to where it was kept, then to the chip of
  // the filter that is on (any but "All") when it is out of view.
  void showChosenChip();
  // Tells `moved` where the person scrolled `bar`.
  void keepScroll(QScrollBar* bar, const std::function<void(int)>& moved);
  // Makes or takes out the controls shown only while a notebook is chosen
  // ("Notebook overview", "Add existing notes").
  void placeNotebookControls();

  DocumentsWorkspaceState& state_;
  QScrollArea* top_ = nullptr;
  QListView* list_ = nullptr;
  QPointer<QWidget> chosenChip_;
  QLabel* count_ = nullptr;
  NotebookPicker* picker_ = nullptr;
  QVBoxLayout* topLayout_ = nullptr;
  QLayout* countRow_ = nullptr;
  QWidget* shared_ = nullptr;
  QWidget* sort_ = nullptr;
  QPointer<QWidget> overview_;
  QPointer<QWidget> addNotes_;
  bool loadingShown_ = false;
  KeptScroll topScroll_;
  KeptScroll listScroll_;
  NoteRows rows_;
};

}  // namespace zelvan::ui
