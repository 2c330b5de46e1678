// The speakers of one recording: have their voices identified, choose the
// revision of speaker labels in force or hide the labels, name a speaker,
// listen to each turn and give a turn to another speaker. Every correction
// is one exclusive operation of the host that changes the engine's speaker
// store, followed by a reload whatever its outcome; the panel keeps only the
// last "list" reply. Replies of a load that a newer one replaced, or that
// come after the panel went, are dropped.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/change_signal.h"
#include "json/value.h"
#include "widgets/controls.h"

class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace zelvan::ui {

class ExpandableGroup;

// What the panel reads of the speaker identification service.
struct SpeakerIdentificationStatus {
  bool running = false;
  QString recordingId;
  double progress = 0;
  QString status;
  std::optional<QString> failure;
  std::int64_t completions = 0;
  bool operator==(const SpeakerIdentificationStatus&) const = default;
};

// What the panel works through: the notebook and its services, or a fake in tests.
class SpeakerToolsHost {
 public:
  virtual ~SpeakerToolsHost() = default;
  virtual NotebookApi& backend() = 0;
  virtual channel::Clock& clock() = 0;
  virtual bool busy() const = 0;
  virtual bool processingRunning() const = 0;
  // The speaker model file of the engine settings ("rudozazirer_path").
  virtual std::optional<QString> speakerModelPath() const = 0;
  virtual SpeakerIdentificationStatus identification() const = 0;
  // Runs a change as the host's one exclusive operation; its failure is
  // the host's to show.
  virtual QCoro::Task<> perform(std::function<QCoro::Task<>()> change) = 0;
  // -1 finds the count.
  virtual QCoro::Task<> identifySpeakers(QString recordingId, int speakers) = 0;
  virtual void cancelIdentification() = 0;
  virtual void play(std::int64_t seekMs) = 0;
  // Its `changed()` signal tells of every change of the host's state.
  virtual ChangeSignal* changes() = 0;
};

// A speaker turn of the active revision.
struct SpeakerTurn {
  QString id;
  QString speakerId;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
};

// The turn rows, built only as they scroll into view.
class SpeakerTurnList final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kHeight = 320;
  static constexpr int kRowHeight = 52;
  using RowMaker = std::function<QWidget*(std::size_t index, QWidget* parent)>;

  SpeakerTurnList(std::size_t rows, RowMaker makeRow, QWidget* parent = nullptr);
  // How many rows exist so far.
  std::size_t builtRows() const { return built_.size(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildVisible();

  std::size_t rows_;
  RowMaker makeRow_;
  QWidget* canvas_;
  std::map<std::size_t, QWidget*> built_;
};

// "Name speaker": the trimmed name, or none when cancelled or blank.
class SpeakerNameDialog final : public QDialog {
  Q_OBJECT

 public:
  SpeakerNameDialog(const QString& name, QWidget* parent = nullptr);
  static QCoro::Task<std::optional<QString>> ask(QWidget* parent, QString name);
  QLineEdit* field() const { return field_; }

 private:
  QLineEdit* field_;
};

class SpeakerTools final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kLoadFailed = QStringLiteral("Speaker labels could not be loaded.");

  // `host` outlives the panel. Loads at once.
  SpeakerTools(SpeakerToolsHost& host, QString recordingId, bool hasAudio, QWidget* parent = nullptr);

  // Another recording, or a finished identification, reloads.
  void setInputs(QString recordingId, bool hasAudio);

  QCoro::Task<> load();
  QCoro::Task<> identify();
  // Sends "select" with a revision, or none to hide the labels.
  QCoro::Task<> select(std::optional<QString> revisionId);
  QCoro::Task<> rename(QString speakerId, QString name);
  QCoro::Task<> assign(QString turnId, QString speakerId);

  const std::optional<core::json::Value>& reply() const { return reply_; }
  const std::optional<QString>& error() const { return error_; }
  SpeakerTurnList* turnList() const { return turns_; }

 private:
  void hostChanged();
  QCoro::Task<> change(core::json::Value command);
  core::json::Value command(const char* action) const;
  // The reply's selected revision id, or null.
  static core::json::Value recordSelected(const core::json::Value& reply);
  void redraw();
  QWidget* turnRow(std::size_t index, QWidget* parent);

  // What the panel shows of the host's state.
  struct HostShown {
    bool busy = false;
    bool processing = false;
    bool model = false;
    bool hasAudio = false;
    SpeakerIdentificationStatus identification;
    bool operator==(const HostShown&) const = default;
  };
  HostShown hostShown() const;

  SpeakerToolsHost& host_;
  QString recordingId_;
  bool hasAudio_;
  std::optional<core::json::Value> reply_;
  std::int64_t seenCompletions_ = -1;
  int generation_ = 0;
  int chosenCount_ = -1;
  std::optional<QString> error_;
  bool turnsOpen_ = false;
  std::vector<SpeakerTurn> turnRows_;
  std::vector<std::pair<QString, QString>> speakers_;
  // The host's state the body was last drawn with.
  std::optional<HostShown> drawn_;
  RedrawnBody body_{this};
  // The column of the body being drawn.
  QVBoxLayout* column_ = nullptr;
  QPointer<SpeakerTurnList> turns_;
  ExpandableGroup* turnGroup_ = nullptr;
};

}  // namespace zelvan::ui
