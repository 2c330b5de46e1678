// The notebook dialogs: the picker at the top of the library pane, the
// "Notebooks" manager, the dialog that adds library notes to a notebook,
// the one that moves a note, and the name dialog of a notebook.
//
// The dialogs send their requests through the `Notebooks` client or through
// actions their owner gives; a failed request changes nothing shown and its
// message stays in the dialog. While a dialog runs its change it cannot be
// closed in any way.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "library/note_list.h"
#include "library/notebooks.h"
#include "widgets/guarded_dialog.h"
#include "widgets/icons.h"

class QAction;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zelvan::ui {

// A note's notebook id, none when unfiled.
std::optional<QString> notebookOf(const core::json::Value& note);
// The same id as the record holds it, none when unfiled.
const std::string* notebookIdOf(const core::json::Value& note);

// The folder of `id` among `folders`, if any.
const NotebookFolder* folderById(const std::vector<NotebookFolder>& folders, const std::optional<QString>& id);

// "1 note", "N notes" and the like: the count, a blank and the noun.
QString countedNoun(std::int64_t count, const QString& one, const QString& many);

// The name dialog of a notebook: "New notebook" without `notebook`, else
// "Rename notebook" starting from its name. The name is sent as typed; a
// refusal stays in the dialog. Completes with the saved folder, or none.
QCoro::Task<std::optional<NotebookFolder>> editNotebookName(QWidget* parent, Notebooks& notebooks,
                                                            std::optional<NotebookFolder> notebook = std::nullopt);

// A notebook's entry in the picker's menu: a folder icon, the name on at
// most two lines cut with an ellipsis, the count beside it and, for the
// chosen notebook, a check mark, in the menu's inks. The menu keeps the
// focus and the keys (Up and Down highlight the entry, Return takes it) and
// tells a screen reader the entry's action, the whole name with its count;
// the mouse highlights and takes it here as the menu does its own entries.
class NotebookMenuEntry final : public QWidget {
 public:
  NotebookMenuEntry(QMenu* menu, QAction* action, const NotebookFolder& folder);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The name as drawn at the entry's width, its lines joined with "\n".
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QFont textFont() const;
  // The width the menu gives its entries: its own, inside its frame.
  int entryWidth() const;
  static int nameLeft();
  int nameRoom(int width) const;
  std::vector<QString> shownLines(int width) const;

  QMenu* menu_;
  QAction* action_;
  QString name_;
  QString count_;
  bool pressed_ = false;
  // Where the pointer stood as the menu was filled to show, and its
  // motions over this entry since.
  QPoint shownAt_;
  int motions_ = 0;
};

// The notebook chooser at the top of the library pane, built anew from its
// inputs.
class NotebookPicker final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::vector<NotebookFolder> folders;
    NotebookSelection selection;
    std::function<void(NotebookSelection)> onSelect;
    std::function<void()> onCreate;
    std::function<void()> onManage;
    bool showList = false;
    // The sharing status control of the chosen notebook.
    std::function<QWidget*(const QString& notebookId, QWidget* parent)> sharingStatus;
  };

  explicit NotebookPicker(Inputs inputs, QWidget* parent = nullptr);

  // The menu button's label and the menu's current value ("@all",
  // "@unfiled" or the notebook id).
  static QString label(const std::vector<NotebookFolder>& folders, const NotebookSelection& selection);
  static QString value(const NotebookSelection& selection);
  QMenu* menu() const { return menu_; }
  // Acts as choosing the menu entry of this value.
  void choose(const QString& value);
  // Shows `selection` chosen in place: the menu's check, the button's
  // label, the rows' chosen one and the chosen notebook's sharing status.
  // False, changing nothing, where the notebooks are not the ones shown.
  bool showChosen(const NotebookSelection& selection, const std::vector<NotebookFolder>& folders);

 private:
  // Marks the rows and the menu entries of `current` chosen.
  void markChosen(const QString& current);
  // Checks the menu's entry of `current`.
  void checkEntry(const QString& current);
  // The menu's entries, the notebooks' `drawn` on two lines.
  void fillMenu(bool drawn);
  // The sharing status of the chosen notebook, where it has one.
  void placeStatus();

  Inputs in_;
  QMenu* menu_ = nullptr;
  QToolButton* button_ = nullptr;
  QPointer<QWidget> status_;
  // The list of the notebooks, where it shows.
  QListView* list_ = nullptr;
};

// The "Notebooks" dialog: the notebooks with their counts; share, rename,
// delete and create them.
class NotebookManager final : public GuardedDialog {
  Q_OBJECT

 public:
  NotebookManager(Notebooks& notebooks, std::function<void(QString notebookId)> onSharing, QWidget* parent);

  // Loads the list again.
  QCoro::Task<> refresh();
  // The name dialog for a notebook (none: a new one), then the list again.
  QCoro::Task<> edit(std::optional<NotebookFolder> notebook);
  // Asks first; on confirmation deletes the notebook as it was read.
  QCoro::Task<> remove(NotebookFolder notebook);

  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const std::vector<NotebookFolder>& folders() const { return folders_; }
  // The menu of one notebook's row.
  QMenu* menuOf(const QString& notebookId) const;

 protected:
  bool locked() const override { return busy_; }

 private:
  void build();

  Notebooks& notebooks_;
  std::function<void(QString)> onSharing_;
  std::vector<NotebookFolder> folders_;
  bool loading_ = true;
  bool busy_ = false;
  std::optional<QString> error_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* create_ = nullptr;
  std::map<QString, QPointer<QMenu>> menus_;
};

// Moves chosen library notes into one notebook.
class AddNotesToNotebook final : public AnsweringDialog {
  Q_OBJECT

 public:
  static constexpr std::size_t kMostNotes = 256;

  AddNotesToNotebook(NotebookFolder notebook, std::vector<NotebookFolder> folders,
                     std::function<QCoro::Task<Records>()> loadNotes,
                     std::function<QCoro::Task<>(std::vector<core::json::Value>)> addNotes, QWidget* parent);

  QCoro::Task<> load();
  // Hands the chosen notes (also those the find text hides) to the action.
  QCoro::Task<> add();
  void setFindText(const QString& text);
  void setChosen(const QString& id, bool chosen);

  const std::set<QString>& chosen() const { return chosen_; }
  const Records& candidates() const { return candidates_; }

 protected:
  // Loads the candidates.
  void opened() override;
  void redraw() override { refreshControls(); }

 private:
  void build();
  void refreshControls();

  NotebookFolder notebook_;
  std::vector<NotebookFolder> folders_;
  std::function<QCoro::Task<Records>()> loadNotes_;
  std::function<QCoro::Task<>(std::vector<core::json::Value>)> addNotes_;
  Records candidates_;
  std::set<QString> chosen_;
  QString find_;
  bool loading_ = true;
  QLineEdit* findField_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* limit_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QWidget* rowsArea_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* main_ = nullptr;
};

// Moves one note to another notebook, to Unfiled or to a new notebook.
class MoveToNotebook final : public AnsweringDialog {
  Q_OBJECT

 public:
  MoveToNotebook(std::vector<NotebookFolder> folders, std::optional<QString> notebookId,
                 std::function<QCoro::Task<>(std::optional<QString>)> onMove,
                 std::function<QCoro::Task<std::optional<NotebookFolder>>()> onCreate, QWidget* parent);

  QCoro::Task<> move(std::optional<QString> target);
  QCoro::Task<> createAndMove();

  const std::vector<NotebookFolder>& folders() const { return folders_; }

 protected:
  void redraw() override { build(); }
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  // Scrolls the list to the current choice, which shows whole.
  void showCurrentRow();

  std::vector<NotebookFolder> folders_;
  std::optional<QString> current_;
  QPointer<QWidget> currentRow_;
  std::function<QCoro::Task<>(std::optional<QString>)> onMove_;
  std::function<QCoro::Task<std::optional<NotebookFolder>>()> onCreate_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace zelvan::ui
