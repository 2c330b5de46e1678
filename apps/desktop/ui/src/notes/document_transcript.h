// The transcripts of a note's voice recordings, one recording after the
// other: every segment with its time, a play button, its speaker names and
// its text. Typing in the find field filters the segments by exact words at
// once and, 250 ms after the last key, asks the search service for the
// note's matching passages (meaning matches where available). Given a source
// reference, the view shows the transcript revision the passage was taken
// from, with the passage highlighted at the top, and a switch to the current
// transcript.
//
// Replies come back late and in any order: speaker labels and searches each
// take a generation when they start and apply their result only while the
// view exists and the generation is unchanged.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"
#include "records/note.h"

class QHBoxLayout;
class QLineEdit;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace zelvan::ui {

class ContentLanguage;
class ElidedText;
class LocalSearchService;
class WorkspaceShell;

// What the host gives the view; a new set arrives with every rebuild.
struct DocumentTranscriptInputs {
  // The note's recordings, in the host's order.
  std::vector<Note> recordings;
  // Opens a recording's tools.
  std::function<void(const Note&)> toolsAction;
  // Plays a recording from a start time in ms.
  std::function<void(const Note&, std::int64_t startMs)> playAction;
  // The passage to show: "recording_id", "transcript_revision_id",
  // "segment_id", "start_ms", "end_ms". A new pointer is a new reference.
  std::shared_ptr<const core::json::Value> source;
  // Given only where the view sits in a panel that it may close.
  std::function<void()> hideAction;
  LocalSearchService* search = nullptr;
  QString documentId;
  std::shared_ptr<NotebookApi> backend;
  // The find field's delay; Qt's timers without one.
  channel::Clock* clock = nullptr;
  // Raised by the host when notebook data changed elsewhere.
  int changeCounter = 0;
};

class DocumentTranscript final : public QWidget {
  Q_OBJECT

 public:
  // Loads the speaker labels at once.
  DocumentTranscript(DocumentTranscriptInputs inputs, const WorkspaceShell& shell, QWidget* parent = nullptr);
  // Drops the running find and label load.
  ~DocumentTranscript() override;

  // New inputs, compared with the previous ones: a new source reference
  // starts the find afresh; new recordings, backend or change counter
  // reload the labels; a running find runs again on new recordings or a new
  // search service.
  void setInputs(DocumentTranscriptInputs inputs);
  const DocumentTranscriptInputs& inputs() const { return inputs_; }

  // The values the screen is drawn from.
  bool savedVersion() const;
  QString sourceStatus() const;
  bool canSearch() const;
  // The revision whose speaker labels are shown for a recording.
  std::optional<QString> transcriptRevision(const Note& recording) const;
  // The segments shown for a recording.
  Records turns(const Note& recording) const;

  // The find field's text changed.
  void changeQuery(const QString& text);
  // Engine search, from the first page or, with `more`, the next one.
  QCoro::Task<> runSearch(bool more = false);
  // Reads the speakers' names of the turns and draws them; with
  // `keepIfSame`, names as they were drawn leave the turns as they are.
  QCoro::Task<> loadSpeakerLabels(bool keepIfSame = false);
  // Between the saved source version and the current transcript.
  void toggleVersion();

  const QString& query() const { return query_; }
  bool searching() const { return searching_; }
  bool labelsFailed() const { return labelsFailed_; }
  bool showCurrent() const { return showCurrent_; }
  const std::optional<std::vector<core::json::Value>>& engineHits() const { return engineHits_; }
  // The widget of the highlighted turn, if one is shown.
  QWidget* focusedTurn() const;
  // Gives the keyboard focus to the highlighted turn's play button, placed
  // in view first; false when no such turn shows.
  bool focusPassage();
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Reply;
  class TurnColumn;
  void build();
  void buildSkeleton(bool wide);
  QWidget* header(bool wide);
  QWidget* statusLine();
  QWidget* body(bool compact);
  // A turn's play button holds its recording, shared by all its turns: a
  // copy of a long transcript's recording for each would cost every key.
  QWidget* turn(const std::shared_ptr<const Note>& recording, const core::json::Value& segment, bool focused,
                QWidget* parent);
  // How a column of turns makes a turn and estimates its height.
  std::function<QWidget*(std::size_t, QWidget*)> turnMaker(std::shared_ptr<const Note> recording,
                                                           std::shared_ptr<const Records> segments,
                                                           std::optional<std::size_t> focus);
  std::function<int(std::size_t, int)> turnEstimate(const std::shared_ptr<const Note>& recording,
                                                    std::shared_ptr<const Records> segments);
  void applyReply(std::uint64_t generation, const std::vector<core::json::Value>& base,
                  const core::json::Value& reply);
  void setSearchOpen(bool open);
  void followLanguage();
  void stopDebounce();
  // The scroll position: the highlighted turn's place when one is shown,
  // else the kept offset.
  void placeScroll();
  int focusTop() const;
  QString signature() const;
  // The source passage to highlight in a recording, if any.
  std::optional<Record> focusedPassage(const Note& recording) const;
  bool matches(const Note& recording, const core::json::Value& segment, bool byEngine) const;
  QStringList speakerNames(const Note& recording, const core::json::Value& segment) const;

  DocumentTranscriptInputs inputs_;
  const WorkspaceShell& shell_;

  QString query_;
  bool showCurrent_ = false;
  bool searchOpen_ = false;
  bool searching_ = false;
  bool labelsFailed_ = false;
  std::optional<std::vector<core::json::Value>> engineHits_;
  std::optional<std::int64_t> nextOffset_;
  std::optional<QString> snapshot_;
  std::optional<QString> statusMessage_;
  QPointer<ContentLanguage> language_;
  // The one-line advance of each text shown, in the reading font.
  QHash<QString, int> advances_;
  // Speaker names by recording id and segment id.
  std::map<QString, std::map<std::string, QStringList>> speakerLabels_;
  std::uint64_t searchGeneration_ = 0;
  std::uint64_t labelsGeneration_ = 0;
  std::optional<channel::Clock::TimerId> debounce_;
  QTimer* qtDebounce_ = nullptr;

  // The layout the skeleton was made for; none before the first build.
  std::optional<bool> wide_;
  QVBoxLayout* column_ = nullptr;
  QLineEdit* field_ = nullptr;
  // The wide header, or the narrow bar's buttons.
  QWidget* top_ = nullptr;
  QHBoxLayout* barLayout_ = nullptr;
  ElidedText* barStatus_ = nullptr;
  QWidget* status_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  // The column and row of the highlighted turn, if one is shown.
  QPointer<TurnColumn> focusColumn_;
  std::size_t focusIndex_ = 0;
  // A new source reference puts its passage at the top.
  bool newSource_ = false;
  int focusOffset_ = 0;
  int keptOffset_ = 0;
  bool placing_ = false;
};

}  // namespace zelvan::ui
