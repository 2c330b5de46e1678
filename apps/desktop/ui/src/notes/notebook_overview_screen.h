// The screen of one notebook: its current overview in six tabs (the
// overview with its controls card, the overview's mind map, the to-dos,
// the decisions, the open questions and the input notes). On the user's
// own notebook it creates or updates the overview on this device, corrects
// a section, pins a version, exports the overview and searches inside the
// notebook; a notebook that another account shares is shown read-only.
//
// The screen keeps only the last overview reply. Reads are ordered by a
// counter: a reply is used only when no newer read started meanwhile and
// the screen still exists. Bursts of change notices give one read at most
// every 500 ms, and none while a generation, processing or a recording
// runs (`blocked`). A notice or a read that changes nothing the screen
// shows leaves its controls as they are.
#pragma once

#include <QCoro/QCoroTask>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/change_signal.h"
#include "json/value.h"

class QButtonGroup;
class QEvent;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace zelvan::ui {

class ContentLanguage;
class FileDialogs;
class LocalSearchService;
class MindMapView;
class NotebookMapApi;
class NotebookOverview;
class TasksBoard;
class WorkspaceShell;

// What the host gives the screen; fixed for one screen, but for the
// refresh tick.
struct NotebookOverviewScreenInputs {
  std::shared_ptr<NotebookApi> backend;
  channel::Clock* clock = nullptr;
  // The notebook's id; for a shared notebook the shared document's id.
  QString notebookId;
  // Creates or updates the overview and completes when it is done.
  std::function<QCoro::Task<>(QString notebookId)> onGenerate;
  // Opens a note, at a passage or a search hit when one is given.
  std::function<void(QString documentId, std::optional<core::json::Value> passage)> onOpen;
  // The host's chooser of where processing runs, and the line that says it.
  // Given the chooser it made before, it gives that one the host's present
  // state and returns it, or returns another.
  std::function<QWidget*(QWidget* parent, QWidget* current)> processingChoice;
  std::function<std::optional<QString>()> processingDescription;
  // Processing or another foreground operation runs; a capture runs.
  std::function<bool()> busy;
  std::function<bool()> recording;
  // Whether the overview may be exported now. Required: without it
  // nothing is exported.
  std::function<bool()> exportAllowed;
  // Its `changed()` signal tells of every change of the notebook.
  QPointer<ChangeSignal> changes;
  // Passed on to the search page; without it the notebook is not searched.
  LocalSearchService* search = nullptr;
  FileDialogs* fileDialogs = nullptr;
  const WorkspaceShell* shell = nullptr;
  // Present only for a notebook that another account shares: the screen is
  // read-only then and reads the share again at every reload.
  std::optional<core::json::Value> sharedOverview;
  std::optional<QString> ownerAccount;
  std::function<void()> onBack;
  // A new value reloads the screen.
  int refreshTick = 0;
};

// "12:05" for a passage 725,400 ms into its recording.
QString overviewChipTime(std::int64_t startMs);
// The local calendar date of Unix milliseconds as "YYYY-MM-DD"; empty for a
// value that is not a number.
QString overviewDate(const core::json::Value* unixMs);
// The sources an item cites, in order, one per note (the first found wins).
std::vector<core::json::Value> overviewSources(const core::json::Value& output, const core::json::Value& item);

class NotebookOverviewScreen final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMergeMs = 500;
  static constexpr int kColumnWidth = 960;
  static constexpr int kBarHeight = 80;
  static constexpr int kTabsHeight = 64;
  enum Tab { overviewTab, mindMapTab, todosTab, decisionsTab, questionsTab, notesTab, tabCount };

  // Listens to the changes and starts the first read at once.
  explicit NotebookOverviewScreen(NotebookOverviewScreenInputs inputs, QWidget* parent = nullptr);
  ~NotebookOverviewScreen() override;

  // The host's new inputs: another refresh tick reloads.
  void setInputs(NotebookOverviewScreenInputs inputs);
  const NotebookOverviewScreenInputs& inputs() const { return inputs_; }

  QCoro::Task<> refresh();
  // The handler of change notices.
  void changed();
  bool blocked() const;
  QCoro::Task<> generate();
  QCoro::Task<> edit(QString section);
  QCoro::Task<> versions();
  QCoro::Task<> exportOverview();
  // Pushes the notebook's search page; its bar's back button pops it.
  void openSearch();
  void showTab(Tab tab);

  bool shared() const { return inputs_.sharedOverview.has_value(); }
  const core::json::Value& data() const { return data_; }
  bool loading() const { return loading_; }
  bool generating() const { return generating_; }
  const std::optional<QString>& error() const { return error_; }
  // The data's "output" when it is a map.
  std::optional<core::json::Value> output() const;
  // The records of a list, each copied; empty for anything else.
  static std::vector<core::json::Value> rows(const core::json::Value* value);
  // "text", else "task", else empty.
  static QString itemText(const core::json::Value& item);
  MindMapView* mindMap() const;
  TasksBoard* board() const;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the page shows beside the data.
  struct Shown {
    bool loading = true;
    bool generating = false;
    std::optional<QString> error;
    bool blocked = false;
    bool recording = false;
    std::optional<QString> processing;
    bool wide = false;
    qreal gap = 1;
    QFont reading;
    bool back = false;
    bool search = false;
    bool generate = false;
    bool choice = false;
    bool operator==(const Shown&) const = default;
  };
  Shown shown() const;
  bool current(int counter) const;
  QCoro::Task<> setAutoUpdate(bool enabled);
  // Draws the page again when what it shows changed since it was drawn;
  // otherwise only the host's chooser follows the host.
  void redraw();
  // Draws the page again whatever it showed.
  void redrawAll();
  void followChoice();
  // Follows the content language of the place: a change draws the texts
  // taken from it (the chips' labels) again.
  void followLanguage();
  void redrawPage(int tab);
  void drawTitleBar();
  // A page, made in its place: made elsewhere and moved into the window,
  // its whole tree would be styled again.
  QWidget* section(const QString& key, QWidget* parent);
  QWidget* controlsCard(const std::optional<core::json::Value>& output);
  // Adds an item's lines to the section's column, whose widget owns them.
  void sectionItem(QVBoxLayout* column, const QString& key, const core::json::Value& item,
                   const core::json::Value& output);
  QWidget* sourceChip(const core::json::Value& source, bool contextOnly, QWidget* parent);
  void openSource(const core::json::Value& source);
  QWidget* mindMapPage();
  QWidget* todosPage();
  QWidget* notesPage(QWidget* parent);
  qreal gap(qreal value) const;
  bool desktop() const;
  NotebookOverview& api();
  NotebookMapApi& mapApi();

  NotebookOverviewScreenInputs inputs_;
  core::json::Value data_ = core::json::Value::object();
  bool loading_ = true;
  bool generating_ = false;
  std::optional<QString> error_;
  int counter_ = 0;
  std::optional<channel::Clock::TimerId> timer_;
  std::unique_ptr<NotebookOverview> api_;
  std::unique_ptr<NotebookMapApi> mapApi_;

  QStackedWidget* stack_ = nullptr;
  QWidget* main_ = nullptr;
  QWidget* searchPage_ = nullptr;
  QVBoxLayout* bar_ = nullptr;
  QButtonGroup* tabs_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QLabel* countLine_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  std::array<QWidget*, tabCount> pageHosts_{};
  std::array<bool, tabCount> pageDirty_{};
  QPointer<MindMapView> mindMap_;
  std::optional<QString> mapRevision_;
  QPointer<TasksBoard> board_;
  bool boardPaused_ = false;
  bool wide_ = false;
  // What the page was drawn with; the data drawn are `data_` while
  // `dataDrawn_` holds.
  std::optional<Shown> drawn_;
  bool dataDrawn_ = false;
  QPointer<QWidget> choice_;
  QPointer<ContentLanguage> language_;
};

}  // namespace zelvan::ui
