// The mind map's dialogs: the text editor of a topic or a connection label,
// the topic dialog with the topic's full text, actions and sources, and the
// choice among topics.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "json/value.h"
#include "mind_maps/mind_map.h"
#include "mind_maps/mind_map_outline.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zelvan::ui {

// A source offset as minutes and seconds, both at least two digits; the
// minutes are not wrapped at an hour.
QString mapClockText(std::int64_t ms);

// The one dialog for a topic's text or a connection's label. A save carries
// the text as it was when editing began; when the engine answers that the
// saved text changed meanwhile, the dialog shows the saved text and saves
// again only after the user has reviewed it.
class MapTextEditor final : public QDialog {
  Q_OBJECT

 public:
  // The text as currently saved; none when it cannot be read.
  using Reload = std::function<QCoro::Task<std::optional<QString>>()>;
  // Stores (baseline, text); completes on success, fails otherwise.
  using Save = std::function<QCoro::Task<>(QString before, QString text)>;

  MapTextEditor(QString title, QString initialText, bool labelOptional, Reload reload, Save save,
                QWidget* parent = nullptr);
  ~MapTextEditor() override;

  QCoro::Task<> save();
  // Takes the currently saved text as the new baseline.
  void keepAfterReview();

  QString text() const;
  const QString& baseline() const { return before_; }
  bool saving() const { return saving_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<QString>& currentlySaved() const { return currentlySaved_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refresh();

  bool labelOptional_;
  Reload reload_;
  Save save_;
  QString before_;
  bool saving_ = false;
  std::optional<QString> message_;
  std::optional<QString> currentlySaved_;
  QPlainTextEdit* field_ = nullptr;
  QLabel* messageText_ = nullptr;
  QLabel* savedText_ = nullptr;
  QPushButton* review_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

// What the topic dialog shows and offers.
struct MapSourcesInputs {
  QString text;
  bool fromSubtopics = false;
  // Whether there is anything to ask the engine for.
  bool loads = false;
  std::function<QCoro::Task<SourceAttribution>()> loader;
  std::vector<MapMenuItem> actions;
  bool offerEdits = true;
  std::function<void(const core::json::Value&)> openSource;
  std::function<void(const core::json::Value&)> play;
  std::function<void(const QString&)> findRelated;
  std::function<QWidget*(QWidget*, const QString&)> relatedPanel;
};

// How the topic dialog closed: with an action value or none, and what the
// host does once it has closed.
struct MapSourcesOutcome {
  std::optional<QString> chosen;
  std::function<void()> after;
};

// The topic dialog; it deletes itself once closed.
QDialog* makeMapSourcesDialog(MapSourcesInputs inputs, std::shared_ptr<MapSourcesOutcome> outcome, QWidget* parent);

// A dialog titled `title` with one button per option, or `empty` without
// any; the chosen option's result, none when the dialog was dismissed.
QCoro::Task<std::optional<QString>> chooseMapOption(QWidget* parent, QString title,
                                                    std::vector<std::pair<QString, QString>> options,
                                                    QString empty = {});

}  // namespace zelvan::ui
