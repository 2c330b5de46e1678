// The library destination of the home screen: the list of notes with their
// notebooks on one side and the open note on the other. The view composes
// the screen from its state (documents_workspace_state.h) and its panes for
// wide and narrow windows.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "json/value.h"
#include "notes/documents_workspace_state.h"
#include "notes/sliding_transcript_panel.h"
#include "notes/workspace_shell.h"
#include "widgets/reading_order.h"

class QMenu;
class QVBoxLayout;

namespace zelvan::ui {

class LibraryPane;

// The screen: redrawn from its state on every change and on every resize;
// the note list alone follows a change of its rows.
class DocumentsWorkspace final : public QWidget {
  Q_OBJECT

 public:
  DocumentsWorkspace(DocumentsWorkspaceInputs inputs, const WorkspaceShell& shell = WorkspaceShell::plain(),
                     QWidget* parent = nullptr);
  ~DocumentsWorkspace() override;

  DocumentsWorkspaceState& state() { return *state_; }
  void setInputs(DocumentsWorkspaceInputs inputs);

  // How the last redraw laid the workspace out.
  bool wide() const { return wide_; }
  bool inFront() const;
  // True exactly when the layout is narrow, the workspace is in front and
  // a note or the notebook overview is open.
  bool showsNarrowDetail() const { return narrowDetail_; }

  // The card of one block of a note record.
  QWidget* block(const core::json::Value& block, const core::json::Value& record, QWidget* parent);

  // The open note's detail as last laid out: its width, whether the
  // transcript is docked and whether the tabs scroll.
  bool wideDetail() const { return wideDetail_; }
  int detailWidth() const { return detailWidth_; }
  bool transcriptDocked() const { return docked_; }
  bool tabsScroll() const { return tabsScroll_; }
  // How many times the workspace has been built.
  int builds() const { return builds_; }
  // Opens the note sheet of the open note, unless one is open.
  void showNoteSheet(bool processing = false);
  // Widgets kept by their key while the key is in use.
  QWidget* keyedWidget(const QString& key) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Escape and Alt+Left on the narrow note view go back to the library.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Without an owner's own, related passages are asked in the dialog over
  // this workspace.
  DocumentsWorkspaceInputs withRelatedPassages(DocumentsWorkspaceInputs inputs);
  void build();
  // The note list shows the state's rows again, in the pane it shows them
  // in; the workspace is built anew where that pane cannot.
  void showRows();
  // A notebook was chosen: the pane shows it chosen and the detail beside
  // it shows what follows, in place where the wide layout shows both; the
  // workspace is built anew elsewhere.
  void showNotebook();
  // The kept views whose keys went out of use go; the others stay, parked
  // hidden where the content does not show them.
  void dropUnusedViews();
  // Takes the home's processing selector out of `leaving`, which goes.
  void keepSelector(QWidget* leaving);
  // The chrome's section or sidebar changed: the workspace is built anew
  // only where what it shows changed with them.
  void followPanels();
  // What follows from the workspace being in front or not: whether it
  // shows the narrow detail, the note sheet.
  void followSection();
  // Whether the detail shows the chosen notebook's overview.
  bool showsOverview() const;
  // Brings the open note's blocks of these ids into view in their list.
  void revealBlocks(const QStringList& ids);
  void revealAddControls();
  // The keyboard to the passage a search hit opened, else the open note's tabs.
  void focusOpenedNote(const QString& id);
  // Gives the focus to the shown control of that object name; false when
  // none is shown.
  bool focusShown(const QString& objectName);
  // The views kept across redraws that load by the inputs' revision take
  // the new one.
  void followRevision();
  // The controls that follow whether a recording may start or runs,
  // processing runs or export is allowed take the inputs' new states in
  // place.
  void followControls();
  QWidget* library(QWidget* parent);
  // The selected notebook's overview in the detail area, kept by the
  // notebook's id.
  QWidget* notebookDetail(QWidget* parent);
  // The overview shown takes the list revision as its refresh tick.
  void followListLoads();
  // The open note's header: the wide one, or the narrow bar.
  QWidget* noteHeader(bool wide, QWidget* parent);
  QMenu* noteMenu(bool wide, QWidget* parent);
  QWidget* detail(bool wide, QWidget* parent);
  QWidget* blocksDetail(bool files, bool mobile, bool summary, QWidget* parent);
  QWidget* outputSection(const QString& key, QWidget* parent);
  QWidget* sectionPage(const QString& key, QWidget* parent);
  QWidget* summaryArea(bool mobile, QWidget* page);
  QWidget* addControls(bool files, QWidget* page);
  // The widget under `key`, made once while the key stays in use.
  QWidget* keyed(const QString& key, const std::function<QWidget*()>& make);
  // The note's transcript view with the current inputs; `inPanel` when it
  // sits in the sliding panel.
  QWidget* transcriptView(const QString& id, bool inPanel);
  // The "Action items" page of a note: its task board.
  QWidget* actionItems(const QString& id);
  void showSourceBlock(const core::json::Value& block, const core::json::Value& record);
  // The detail inside the open note's translation surface.
  QWidget* translated(QWidget* detail, QWidget* parent);
  static QWidget* placeholderPage(const QString& name, const QString& text);
  // The side panel's width for a detail width: 0.43 of it, 300 to 430.
  static qreal panelWidth(int width);
  int availableDetailWidth() const;
  // What a resize may change of the detail's layout.
  std::tuple<bool, bool, bool> detailLayout(int width) const;

  const WorkspaceShell& shell_;
  std::unique_ptr<DocumentsWorkspaceState> state_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  bool wide_ = false;
  bool narrowDetail_ = false;
  // Whether the sidebar was folded at the last build.
  bool builtCollapsed_ = false;
  QPointer<LibraryPane> pane_;
  // The detail beside the pane in the wide layout, and the keys the pane
  // uses.
  QPointer<QWidget> detail_;
  std::set<QString> paneKeys_;
  bool wideDetail_ = false;
  int detailWidth_ = 0;
  int builds_ = 0;
  // The focus of a control drawn off (its work runs), held on the view
  // until a redraw draws it on again.
  FocusHold heldFocus_;
  bool docked_ = false;
  bool tabsScroll_ = false;
  std::map<QString, QPointer<QWidget>> keyed_;
  // Holds the kept views that the content does not show, hidden for good:
  // a view parked in the workspace itself while the workspace is hidden
  // (or one a layout was about to show) would show with it, outside any
  // layout, at its top left.
  QWidget* parked_ = nullptr;
  std::set<QString> usedKeys_;
  // The selected tab and the block lists' scroll positions, by key.
  std::map<QString, int> tabIndex_;
  std::map<QString, int> scrollOf_;
  // The open note when the library pane was last made.
  std::optional<QString> libraryOpenNote_;
  QPointer<SlidingTranscriptPanel> panel_;
  QString panelNote_;
};

}  // namespace zelvan::ui