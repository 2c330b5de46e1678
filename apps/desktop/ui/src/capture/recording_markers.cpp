/*
 * Shows one recording's markers as rows in a collapsible section and passes changes to them on to
 * the callbacks in its inputs. The view is redrawn whole from the held markers, the last error and
 * the choice between current and removed rows, so a change to one of these needs a rebuild to be
 * seen. A row's menu leads through choose() to a rename or a removal; neither touches the held
 * list, which changes only when a load after the edit reads it back. Loads can overlap, and the
 * newest one wins.
 */
#include "capture/recording_markers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

using core::json::Value;

namespace marker_parts {

const QString kTitle = QStringLiteral("Markers · ");
const QString kEmpty = QStringLiteral("Markers you add while recording appear here.");
const QString kPlay = QStringLiteral("Play from marker");
const QString kOptions = QStringLiteral("Marker options: ");
const QString kRename = QStringLiteral("Rename marker");
const QString kRemove = QStringLiteral("Remove marker");
const QString kRestore = QStringLiteral("Restore marker");
const QString kRemovedChip = QStringLiteral("Removed markers");
const QString kRetry = QStringLiteral("Retry");

// A missing key or a value of another type reads as an empty string, so such a marker still gets a
// row.
QString text(const Value& marker, std::string_view key) {
  const Value* found = marker.find(key);
  return found && found->is_string() ? QString::fromStdString(found->as_string()) : QString();
}

// A marker without a boolean flag counts as current.
bool removed(const Value& marker) {
  const Value* found = marker.find("removed");
  return found && found->is_bool() && found->as_bool();
}

// Whole milliseconds, the rest cut off: 1'234'567'890 ns gives 1'234. A missing or unreadable time
// gives 0.
std::int64_t atMs(const Value& marker) {
  const Value* found = marker.find("at_ns");
  const std::int64_t ns = found ? found->to_i64().value_or(0) : 0;
  return ns / 1'000'000;
}

// The dialog's save action: the marker with its new label.
NoteTextEditor::Save renameSave(RecordingMarkersInputs::Edit edit, Value marker) {
  // The lambda returns the edit's task and is no coroutine itself, so no suspended frame of its
  // own refers to its captures. The empty last argument marks an edit of the label alone.
  return [edit = std::move(edit), marker = std::move(marker)](QString label) -> QCoro::Task<> {
    return edit(marker, std::move(label), std::nullopt);
  };
}

}  // namespace marker_parts

// Member order matters here: title() counts markers_ while section_ is being initialised, and
// body_ takes its content from section_, so markers_ must be declared before section_, and
// section_ before body_.
RecordingMarkers::RecordingMarkers(RecordingMarkersInputs inputs, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      section_(new ExpandableGroup(title(), QString(), true, this)),
      body_(section_->content()) {
  setObjectName(QStringLiteral("markers-") + inputs_.recordingId);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  setThemedIcon(section_->header(), Icon::bookmarkAdd);
  layout->addWidget(section_);
  rebuild();
  runDetached(load());
}

RecordingMarkers::~RecordingMarkers() = default;

void RecordingMarkers::setInputs(RecordingMarkersInputs inputs) {
  // Compared before the move below overwrites the old inputs.
  const bool sameRecording = inputs.recordingId == inputs_.recordingId;
  const bool sameRevision = inputs.revision == inputs_.revision;
  inputs_ = std::move(inputs);
  // Callbacks or the enabled flag may still differ, so the rows are redrawn, but without a new
  // read.
  if (sameRecording && sameRevision) {
    rebuild();
    return;
  }
  // Another recording's markers must not stand under the new one while its read runs. A new
  // revision of the same recording keeps its old rows until the read replaces them.
  if (!sameRecording) {
    setObjectName(QStringLiteral("markers-") + inputs_.recordingId);
    markers_.clear();
    loadError_.reset();
    showRemoved_ = false;
  }
  rebuild();
  runDetached(load());
}

QString RecordingMarkers::title() const { return marker_parts::kTitle + QString::number(currentCount()); }

int RecordingMarkers::currentCount() const {
  int count = 0;
  for (const Value& marker : markers_) count += marker_parts::removed(marker) ? 0 : 1;
  return count;
}

bool RecordingMarkers::anyRemoved() const { return currentCount() != static_cast<int>(markers_.size()); }

// Finds only rows drawn by the last rebuild; a marker that the current view leaves out gives null.
QMenu* RecordingMarkers::menuOf(const QString& markerId) const {
  for (const auto& [id, menu] : menus_) {
    if (id == markerId) return menu.data();
  }
  return nullptr;
}

// --- Loading and changes ---

QCoro::Task<> RecordingMarkers::load() {
  // Each load takes the next number, and its result counts only while that number is the latest:
  // if load 5 starts while load 4 still reads, what 4 brings is dropped.
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, [this, generation] { return generation_ == generation; });
  // A copy, because setInputs() may replace inputs_ while the read is suspended.
  RecordingMarkersInputs::Read read = inputs_.readMarkers;
  std::vector<Value> found;
  std::exception_ptr failure;
  try {
    if (!read) throw StorageFailure(QStringLiteral("unavailable"), kLoadFailed);
    found = co_await life(read());
  } catch (...) {
    // Kept for later, so that an outdated load's failure is dropped by the same check as its
    // result.
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure) {
    // The markers read earlier stay, and the error appears below them.
    loadError_ = storageFailureMessage(failure, kLoadFailed);
  } else {
    markers_ = std::move(found);
    // With nothing removed the chip is not drawn, so a view left on removed markers would be empty
    // with no way back.
    if (!anyRemoved()) showRemoved_ = false;
    loadError_.reset();
  }
  rebuild();
}

QCoro::Task<> RecordingMarkers::setRemoved(Value marker, bool removed) {
  const Lifetime life(this);
  RecordingMarkersInputs::Edit edit = inputs_.edit;
  std::exception_ptr failure;
  try {
    if (!edit) throw StorageFailure(QStringLiteral("unavailable"), kChangeFailed);
    co_await life(edit(std::move(marker), std::nullopt, removed));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  // The reload is skipped, since a successful one would clear this message at once.
  if (failure) {
    loadError_ = storageFailureMessage(failure, kChangeFailed);
    rebuild();
    co_return;
  }
  co_await load();
}

QCoro::Task<> RecordingMarkers::rename(Value marker) {
  if (!inputs_.edit) co_return;
  const Lifetime life(this);
  // Read before the marker is moved into the save action.
  const QString label = marker_parts::text(marker, "label");
  NoteTextEditor::Save save = marker_parts::renameSave(inputs_.edit, std::move(marker));
  QString heading = marker_parts::kRename;
  const std::optional<bool> saved =
      co_await life(NoteTextEditor::ask(this, std::move(heading), label, false, std::move(save)));
  if (saved.value_or(false)) co_await load();
}

// The values are those addRow() gives its menu entries. Both coroutines take the marker by value,
// so they don't depend on the row that started them.
void RecordingMarkers::choose(const Value& marker, const QString& value) {
  if (value == QLatin1String("rename")) {
    runDetached(rename(marker));
  } else if (value == QLatin1String("remove")) {
    runDetached(setRemoved(marker, true));
  } else if (value == QLatin1String("restore")) {
    runDetached(setRemoved(marker, false));
  }
}

// --- The view ---

void RecordingMarkers::rebuild() {
  section_->header()->setText(title());
  section_->header()->setAccessibleName(title());
  column_ = body_.begin();
  menus_.clear();
  QWidget* body = column_->parentWidget();
  // The hint is for a list with no markers at all; when all are removed, the chip appears instead.
  if (markers_.empty() && !loadError_) column_->addWidget(wrappedLabel(marker_parts::kEmpty, "small", body));
  for (const Value& marker : markers_) {
    if (marker_parts::removed(marker) == showRemoved_) addRow(marker);
  }
  if (anyRemoved()) {
    QPushButton* chip = choiceChip(marker_parts::kRemovedChip, body);
    // Set before the signal is connected: otherwise checking the chip would call rebuild(), which
    // would make and check another chip, without end.
    chip->setChecked(showRemoved_);
    connect(chip, &QPushButton::toggled, this, [this](bool on) {
      showRemoved_ = on;
      rebuild();
    });
    column_->addWidget(chip, 0, Qt::AlignLeft);
  }
  if (loadError_) {
    auto* row = new QHBoxLayout;
    QLabel* message = wrappedLabel(*loadError_, nullptr, body);
    message->setObjectName(QStringLiteral("markers-error"));
    row->addWidget(message, 1);
    QPushButton* retry = themedButton(marker_parts::kRetry, "text", body);
    // Reads the list again, also after a failed edit; the edit itself is not repeated.
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    row->addWidget(retry);
    column_->addLayout(row);
  }
  body_.end();
}

void RecordingMarkers::addRow(const Value& marker) {
  QWidget* body = column_->parentWidget();
  const QString label = marker_parts::text(marker, "label");
  const std::int64_t ms = marker_parts::atMs(marker);
  auto* row = new QHBoxLayout;

  auto* play = new QToolButton(body);
  setThemedIcon(play, Icon::play);
  play->setToolTip(marker_parts::kPlay);
  play->setAccessibleName(marker_parts::kPlay);
  play->setEnabled(inputs_.enabled && !showRemoved_);
  connect(play, &QToolButton::clicked, this, [this, ms] {
    if (inputs_.onPlay) inputs_.onPlay(ms);
  });
  row->addWidget(play);

  auto* lines = new QVBoxLayout;
  QLabel* name = styledLabel(label, "title", body);
  name->setObjectName(QStringLiteral("marker-label"));
  lines->addWidget(name);
  QLabel* at = styledLabel(formatTime(ms), "small", body);
  at->setObjectName(QStringLiteral("marker-time"));
  lines->addWidget(at);
  row->addLayout(lines, 1);

  auto* options = new QToolButton(body);
  options->setText(QStringLiteral("⋮"));
  options->setToolTip(marker_parts::kOptions + label);
  options->setAccessibleName(marker_parts::kOptions + label);
  options->setPopupMode(QToolButton::InstantPopup);
  options->setEnabled(inputs_.enabled);
  auto* menu = new QMenu(options);
  const auto entry = [this, menu, &marker](const QString& text, const QString& value) {
    QAction* action = menu->addAction(text);
    action->setData(value);
    // The handler holds its own copy of the marker, as the reference points into markers_, which a
    // load may replace while the row's menu is open.
    connect(action, &QAction::triggered, this, [this, marker, value] { choose(marker, value); });
  };
  if (showRemoved_) {
    entry(marker_parts::kRestore, QStringLiteral("restore"));
  } else {
    entry(marker_parts::kRename, QStringLiteral("rename"));
    entry(marker_parts::kRemove, QStringLiteral("remove"));
  }
  options->setMenu(menu);
  menus_.emplace_back(marker_parts::text(marker, "id"), menu);
  row->addWidget(options);
  column_->addLayout(row);
}

}  // namespace zelvan::ui
