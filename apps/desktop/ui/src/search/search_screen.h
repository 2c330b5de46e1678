// Finds a thought across the notebook: notes, transcripts, summaries, tasks,
// files, mind maps and speakers, through the one search service. The screen
// adds the filters (kind, source device, meaning), a debounce of typing,
// paging, a search again when the index changes, one hit per note, and the
// list of hits; a tapped hit goes to the owner.
//
// Every run takes a number when it starts and changes the screen only while
// the screen exists and the number is still the newest.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "channel/src/clock.h"
#include "engine/change_notifier.h"
#include "json/value.h"
#include "search/search_service.h"

class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zelvan::ui {

struct SearchScreenInputs {
  LocalSearchService* search = nullptr;
  // The timers of typing and of index changes.
  channel::Clock* clock = nullptr;
  // Opens a hit (a copy of its record, every key kept).
  std::function<void(const core::json::Value& hit)> onOpenHit;
  // The screen is the visible tab of its host.
  bool active = true;
  // Every request is limited to this notebook.
  std::optional<QString> notebookId;
};

class SearchScreen final : public QWidget {
  Q_OBJECT

 public:
  using Records = std::vector<core::json::Value>;

  static constexpr std::int64_t kPageSize = 40;
  static constexpr std::chrono::milliseconds kTypingPause{250};
  static constexpr std::chrono::milliseconds kIndexPause{350};
  static constexpr int kWideWidth = 600;

  explicit SearchScreen(SearchScreenInputs inputs, QWidget* parent = nullptr);
  ~SearchScreen() override;

  // New inputs from the host.
  void update(SearchScreenInputs inputs);

  // A new search from the first page, or with `more` the next page.
  QCoro::Task<> run(bool more = false);
  QCoro::Task<> loadDevices(bool more = false);
  // Opens the filter sheet of the narrow layout.
  void showFilters();

  const Records& results() const { return results_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& errorMessage() const { return error_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static std::function<void(const core::json::Value&)> lexicalSink(QPointer<SearchScreen> screen,
                                                                   std::uint64_t run,
                                                                   std::shared_ptr<const Records> base);
  void apply(std::uint64_t run, const Records& base, const core::json::Value& reply);
  void fail(std::uint64_t run, const QString& message);
  void typed();
  void chooseKind(const QString& kind);
  void chooseDevice(const QString& device);
  void chooseMatchMeaning(bool on);
  void searchChanged();
  void listen();
  void queueIndexRefresh();
  void indexRefreshDue();
  void stopTimers();
  void readRevision();
  bool hasQuery() const;
  core::json::Value filter() const;
  int filterCount() const;

  void build();
  void buildControls();
  // What the controls show of the search service: meaning search ready,
  // chosen, and its status line.
  std::tuple<bool, bool, QString> serviceShown() const;
  void buildResults();
  void focusResult();
  void placeMore();
  QWidget* filterControls();
  QPushButton* card(const core::json::Value& hit);

  SearchScreenInputs inputs_;
  QVBoxLayout* top_ = nullptr;
  QLabel* heading_ = nullptr;
  QLineEdit* field_ = nullptr;
  QToolButton* filtersButton_ = nullptr;
  QVBoxLayout* controls_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QWidget* viewport_ = nullptr;
  QPointer<QDialog> sheet_;
  QVBoxLayout* sheetBody_ = nullptr;
  std::optional<bool> wide_;

  std::optional<channel::Clock::TimerId> typingTimer_;
  std::optional<channel::Clock::TimerId> refreshTimer_;
  std::optional<QString> revision_;
  bool refreshPending_ = false;
  std::uint64_t filterRevision_ = 0;
  // What the controls last built show of serviceShown().
  std::optional<std::tuple<bool, bool, QString>> shownService_;
  std::uint64_t runs_ = 0;
  QString kind_ = QStringLiteral("all");
  QString device_ = QStringLiteral("all");
  Records devices_;
  std::optional<std::int64_t> devicesNext_;
  bool loadingDevices_ = false;
  std::optional<QString> snapshot_;
  std::optional<std::int64_t> nextOffset_;
  std::optional<QString> error_;
  bool busy_ = false;
  Records results_;
  // What the cards show, kept while a refresh finds the same hits (the
  // index at work), so that the card the keyboard is on stays.
  struct ShownHits {
    Records hits;
    std::optional<QString> notebookId;
    bool more = false;
  };
  std::optional<ShownHits> shown_;
  std::vector<QPointer<QPushButton>> cards_;
  QPointer<QPushButton> more_;
  // The hit (its key) or row the keyboard is to go back to once the new
  // cards show; the row after the last card stands for "More results".
  struct ResultFocus {
    std::optional<QString> hit;
    std::size_t row = 0;
  };
  std::optional<ResultFocus> resultFocus_;
  // The screen's listener of its search service, removed when the screen
  // goes or hears another service.
  ListenerGuard listening_;
};

}  // namespace zelvan::ui
