/*
 * Shows one section of a note's generated output as cards with links to their sources, lets a
 * person correct the section as plain text, and lists the saved versions to choose from. The view
 * takes the items from the output's draft and pairs each with the sources at the same index. An
 * edit joins the items into one text; saving splits it into paragraphs again and sends them with
 * the items the edit started from. The version dialog goes from loading to a list or a failure,
 * redrawing its body at each change, and reports a choice through a slot that outlives it.
 */
#include "notes/note_output_view.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "json/write.h"
#include "notes/workspace_shell.h"
#include "records/note.h"
#include "translation/translation_widgets.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr int kHistoryWidth = 560;
constexpr int kHistoryHeight = 440;
constexpr int kCardMargin = 12;
constexpr int kSummaryLines = 4;
constexpr int kChipIconSize = 16;
constexpr int kEditIconSize = 20;

// Gives a shared null value when the map is not an object or lacks the key, so lookups can be
// nested without checks in between. Otherwise the result refers into `map`, which has to outlive
// it.
const Value& outputMember(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

QString outputText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

// The section's items; none counts as an empty list.
Value sectionItems(const std::optional<Value>& output, const QString& section) {
  if (!output) return Value::array();
  const Value& items = outputMember(outputMember(*output, "draft"), section.toStdString());
  return items.is_array() ? items : Value::array();
}

// Both members are needed: the recording to open and the place in it. A source with only one of
// them counts as a transcript passage nowhere in the view.
bool transcriptSource(const Value& source) {
  return outputMember(source, "recording_id").is_string() && outputMember(source, "start_ms").is_integer();
}

std::int64_t sourceStart(const Value& source) {
  return outputMember(source, "start_ms").to_i64().value_or(0);
}

QCoro::Task<> saveCorrection(Documents* documents, QString documentId, QString section, Value before,
                             QString text) {
  // Thrown inside the coroutine, so a null workspace reaches the editor as a failed save, the same
  // way as an error of editOutput.
  if (!documents) throw std::runtime_error("the workspace has closed");
  co_await documents->editOutput(std::move(documentId), std::move(section), std::move(before),
                                 NoteOutputView::paragraphs(text));
}

NoteTextEditor::Save correctionSave(Documents* documents, QString documentId, QString section, Value before) {
  // The captures are copied into each call and not moved out, so the same function can be called
  // again after a save that failed.
  return [documents, documentId, section, before](QString text) {
    return saveCorrection(documents, documentId, section, before, std::move(text));
  };
}

}  // namespace

NoteOutputView::NoteOutputView(Inputs inputs, const WorkspaceShell& shell, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), shell_(shell) {
  // The parameter has been moved from by now, so the section is read from inputs_.
  setObjectName(QStringLiteral("output-") + inputs_.section);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QString name = label(inputs_.section);

  auto* heading = new QHBoxLayout;
  auto* title = new QLabel(name, this);
  title->setObjectName(QStringLiteral("sectionTitle"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setBold(true);
  title->setFont(titleFont);
  heading->addWidget(title, 1);
  if (inputs_.output) {
    auto* edit = new QToolButton(this);
    setThemedIcon(edit, Icon::pencil);
    edit->setIconSize(QSize(kEditIconSize, kEditIconSize));
    const QString tip = QStringLiteral("Edit ") + name.toLower();
    edit->setToolTip(tip);
    edit->setAccessibleName(tip);
    // The explicit this-> is needed because the local button `edit` hides the method of the same
    // name.
    connect(edit, &QToolButton::clicked, this, [this] { runDetached(this->edit()); });
    heading->addWidget(edit);
  }
  column->addLayout(heading);

  const Value items = sectionItems(inputs_.output, inputs_.section);
  // An empty section has two readings: with an output, this version has nothing here; without one,
  // nothing has been generated yet. The second case also has no edit button.
  if (items.as_array().empty()) {
    const int gap = static_cast<int>(shell_.gap(*this, 16));
    column->addSpacing(gap);
    auto* empty = new QLabel(inputs_.output
                                 ? QStringLiteral("No ") + name.toLower() + QStringLiteral(" in this saved version.")
                                 : QStringLiteral("Generate notes from the text, transcript and supported files in "
                                                  "this note."),
                             this);
    empty->setObjectName(QStringLiteral("emptySection"));
    empty->setWordWrap(true);
    column->addWidget(empty);
    column->addSpacing(gap);
    return;
  }
  // The position in the draft is passed on with the item because the card looks up its sources by
  // it; skipping or reordering items here would have to keep the original index.
  for (std::size_t i = 0; i < items.as_array().size(); ++i) {
    column->addSpacing(static_cast<int>(shell_.gap(*this, 12)));
    column->addWidget(card(items.as_array()[i], i));
    column->addSpacing(static_cast<int>(shell_.gap(*this, 20)));
  }
}

QString NoteOutputView::label(const QString& section) {
  if (section == QLatin1String("summary")) return QStringLiteral("Summary");
  if (section == QLatin1String("decisions")) return QStringLiteral("Decisions");
  if (section == QLatin1String("questions")) return QStringLiteral("Open questions");
  if (section == QLatin1String("actions")) return QStringLiteral("Action items");
  // An unknown section is shown under its own key instead of being left without a title.
  return section;
}

QString NoteOutputView::text(const Value& item) {
  if (item.is_object()) {
    const Value& text = outputMember(item, "text");
    // A "text" that is present and not null wins over "task", even when it is an empty string. A
    // value that is not a string is shown as JSON, so the number 42 reads "42".
    if (!text.is_null()) return text.is_string() ? outputText(text) : QString::fromStdString(*core::json::write(text));
    const Value& task = outputMember(item, "task");
    if (!task.is_null()) return task.is_string() ? outputText(task) : QString::fromStdString(*core::json::write(task));
    // An object with neither member gives an empty text, and its card is still shown.
    return QString();
  }
  if (item.is_string()) return outputText(item);
  return QString::fromStdString(*core::json::write(item));
}

std::vector<Value> NoteOutputView::sources(const Value& output, const QString& section, std::size_t index) {
  std::vector<Value> kept;
  const Value& lists = outputMember(outputMember(output, "resolved_sources"), section.toStdString());
  // The source lists run parallel to the draft's items, but may be shorter or missing; an item
  // beyond their end simply has no sources.
  if (!lists.is_array() || index >= lists.as_array().size()) return kept;
  const Value& list = lists.as_array()[index];
  if (!list.is_array()) return kept;
  for (const Value& source : list.as_array()) {
    if (!source.is_object()) continue;
    // Keeps what a chip can stand for: a transcript passage, or a source that names a block.
    if (transcriptSource(source) || outputMember(source, "block_id").is_string()) kept.push_back(source);
  }
  // Sources without a start time count as 0 and come first, and the stable sort keeps equal starts
  // in their given order. Starts of 5000, none and 2000 come out as none, 2000, 5000.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Value& a, const Value& b) { return sourceStart(a) < sourceStart(b); });
  return kept;
}

QStringList NoteOutputView::paragraphs(const QString& text) {
  // A run of blank lines, with or without spaces in it, is one separator, and the Unicode option
  // lets a no-break space count as blank. "One\n \n\nTwo\nline\n\n" gives "One" and "Two\nline": a
  // single line break stays inside its paragraph, and the empty piece at the end is dropped.
  static const QRegularExpression blankLine(QStringLiteral("\\n\\s*\\n"),
                                            QRegularExpression::UseUnicodePropertiesOption);
  QStringList out;
  for (const QString& paragraph : text.split(blankLine)) {
    const QString trimmed = paragraph.trimmed();
    if (!trimmed.isEmpty()) out << trimmed;
  }
  return out;
}

QWidget* NoteOutputView::card(const Value& item, std::size_t index) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("outputItem"));
  card->setFrameShape(QFrame::StyledPanel);
  card->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(card);
  const int margin = static_cast<int>(shell_.gap(*this, 20));
  column->setContentsMargins(margin, margin, margin, margin);
  auto* body = new ContentText(text(item), true, card);
  body->setFont(shell_.readingFont(*this));
  column->addWidget(body);

  const std::vector<Value> found = inputs_.output ? sources(*inputs_.output, inputs_.section, index)
                                                  : std::vector<Value>();
  // A card without sources ends with its text, so no gap or empty row of chips follows it.
  if (found.empty()) return card;
  column->addSpacing(static_cast<int>(shell_.gap(*this, 12)));
  auto* chips = new QWidget(card);
  auto* row = new FlowLayout(chips, 8);
  QFont mono(QStringLiteral("IBMPlexMono"));
  mono.setPixelSize(12);
  mono.setWeight(QFont::Medium);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Value& source = found[i];
    auto* chip = new QToolButton(chips);
    chip->setObjectName(QStringLiteral("sourceChip"));
    chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    chip->setAutoRaise(true);
    chip->setIconSize(QSize(kChipIconSize, kChipIconSize));
    QString tip;
    if (transcriptSource(source)) {
      setThemedIcon(chip, Icon::play, QPalette::Highlight);
      chip->setText(formatTime(sourceStart(source)));
      chip->setFont(mono);
      // The number counts all the item's sources, not just the passages: a passage that follows an
      // image in a list of three reads "2 of 3".
      tip = found.size() == 1 ? QStringLiteral("Open the related transcript passage")
                              : QStringLiteral("Open related passage %1 of %2").arg(i + 1).arg(found.size());
    } else {
      setThemedIcon(chip, Icon::openInNew, QPalette::Highlight);
      // The kind is asked first, so an image that also has an asset is called "Image" and not
      // "File"; a source with neither is "Text".
      chip->setText(outputText(outputMember(source, "kind")) == QLatin1String("image") ? QStringLiteral("Image")
                    : outputMember(source, "asset_id").is_string()                     ? QStringLiteral("File")
                                                                                       : QStringLiteral("Text"));
      tip = QStringLiteral("Open related source");
    }
    chip->setToolTip(tip);
    chip->setAccessibleName(tip);
    // The click comes long after `found` is gone, so the handler keeps its own copy of the source.
    const Value copy = source;
    connect(chip, &QToolButton::clicked, this, [this, copy] {
      if (inputs_.onOpenSource) inputs_.onOpenSource(copy);
    });
    row->addWidget(chip);
  }
  column->addWidget(chips);
  return card;
}

QCoro::Task<> NoteOutputView::edit() {
  // The same items fill the editor and go along with the save as the state the correction was
  // based on, so they are taken once, before the wait.
  const Value before = sectionItems(inputs_.output, inputs_.section);
  QStringList texts;
  for (const Value& item : before.as_array()) texts << text(item);
  // Copied before the wait because the view may be gone when the editor closes; after it only
  // locals are used.
  const std::function<void()> changed = inputs_.onChanged;
  // Items are joined by a blank line, which is where paragraphs() splits the text again: two items
  // "A" and "B" are edited as "A\n\nB". An item with a blank line inside it therefore returns as
  // two, and an emptied text as no items.
  const std::optional<bool> answer = co_await NoteTextEditor::ask(
      this, QStringLiteral("Edit original ") + label(inputs_.section).toLower(), texts.join(QStringLiteral("\n\n")),
      true, correctionSave(inputs_.documents, inputs_.documentId, inputs_.section, before));
  // An editor closed without an answer gives no value, which does not equal true, so the owner is
  // told only of a saved correction.
  if (answer == true && changed) changed();
}

// The saved versions.

OutputHistory::OutputHistory(Documents& documents, QString documentId, std::optional<QString> selectedId,
                             QWidget* parent)
    : QDialog(parent),
      documents_(documents),
      documentId_(std::move(documentId)),
      selectedId_(std::move(selectedId)),
      answer_(std::make_shared<std::optional<bool>>()) {
  setObjectName(QStringLiteral("outputHistory"));
  setWindowTitle(QStringLiteral("Saved versions"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Saved versions"), this);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setBold(true);
  title->setFont(titleFont);
  column->addWidget(title);
  auto* area = new QWidget(this);
  // The fixed size keeps the dialog from jumping when the progress bar gives way to the list or to
  // a message.
  area->setFixedSize(kHistoryWidth, kHistoryHeight);
  body_ = new QVBoxLayout(area);
  body_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(area);
  auto* buttons = new QDialogButtonBox(this);
  close_ = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  close_->setAccessibleName(QStringLiteral("Close"));
  connect(buttons, &QDialogButtonBox::rejected, this, &OutputHistory::reject);
  column->addWidget(buttons);
  // Needs close_ and body_, so it comes after both are made. Drawing before load() starts gives
  // the dialog its progress bar while the versions are on their way.
  redraw();
  runDetached(load());
}

OutputHistory::~OutputHistory() = default;

void OutputHistory::reject() {
  // The Close button, Escape and the window's own close control all arrive here, so the dialog
  // stays open until a selection under way has succeeded or failed.
  if (busy_) return;
  QDialog::reject();
}

QCoro::Task<> OutputHistory::load() {
  const Lifetime life(this);
  Value reply;
  bool failed = false;
  try {
    reply = co_await documents_.outputs(documentId_);
  } catch (...) {
    failed = true;
  }
  // Nothing of the dialog is touched between the wait and this check, since it can be closed while
  // loading; until here the outcome is held in locals.
  life.check();
  if (failed) {
    phase_ = Phase::failed;
  } else {
    const Value& outputs = outputMember(reply, "outputs");
    // A reply without a list counts as no versions: the dialog then offers only the automatic
    // choice.
    versions_ = outputs.is_array() ? outputs : Value::array();
    phase_ = Phase::listing;
  }
  redraw();
}

// Makes `id` the chosen version, or with no id goes back to following the latest model draft.
// Success closes the dialog; a failure keeps it open with a message above the versions.
QCoro::Task<> OutputHistory::select(std::optional<QString> id) {
  if (busy_) co_return;
  const Lifetime life(this);
  // Set before the redraw, which reads it to disable the buttons while the request runs.
  busy_ = true;
  redraw();
  std::exception_ptr failure;
  try {
    co_await documents_.selectOutput(documentId_, std::move(id));
  } catch (...) {
    failure = std::current_exception();
  }
  life.check();
  // The answer is stored before accept(), because closing wakes showOutputHistory, which reads the
  // slot.
  if (!failure) {
    *answer_ = true;
    busy_ = false;
    accept();
    co_return;
  }
  // Cleared before the redraw, so the buttons come back and another version can be tried.
  busy_ = false;
  error_ = storageFailureMessage(failure, QStringLiteral("Could not select this version."));
  redraw();
}

QString OutputHistory::createdText(std::int64_t unixMs) {
  return QDateTime::fromMSecsSinceEpoch(unixMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString OutputHistory::summaryText(const Value& version) {
  // A version without a summary list gives an empty text; otherwise each item starts a new line,
  // and the card cuts the result to kSummaryLines.
  const Value& items = outputMember(outputMember(version, "draft"), "summary");
  QStringList lines;
  if (items.is_array()) {
    for (const Value& item : items.as_array()) lines << NoteOutputView::text(item);
  }
  return lines.join(u'\n');
}

void OutputHistory::redraw() {
  close_->setEnabled(!busy_);
  if (content_) {
    body_->removeWidget(content_);
    content_->hide();
    // Deleted later and not at once, because a redraw can run inside the click of a button that
    // belongs to this content. It is hidden meanwhile so that it does not show beside its
    // successor.
    content_->deleteLater();
  }
  auto* parent = body_->parentWidget();
  if (phase_ == Phase::loading) {
    auto* progress = new QProgressBar(parent);
    // An empty range makes Qt show a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading saved versions"));
    content_ = progress;
    body_->addWidget(content_, 0, Qt::AlignCenter);
    return;
  }
  if (phase_ == Phase::failed) {
    auto* text = new QLabel(QStringLiteral("Version history is unavailable. Your saved notes are retained."), parent);
    text->setWordWrap(true);
    content_ = text;
    body_->addWidget(content_, 0, Qt::AlignCenter);
    return;
  }
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(scroll);
  auto* column = new QVBoxLayout(list);
  auto* intro = new QLabel(QStringLiteral("Your corrections stay selected when a new model draft is generated. "
                                          "Choose a saved version, or follow future model drafts."),
                           list);
  intro->setWordWrap(true);
  column->addWidget(intro);
  auto* automatic = new QPushButton(QStringLiteral("Use latest model draft automatically"), list);
  automatic->setEnabled(!busy_);
  connect(automatic, &QPushButton::clicked, this, [this] { runDetached(select(std::nullopt)); });
  column->addWidget(automatic, 0, Qt::AlignLeft);
  if (error_) {
    auto* error = new QLabel(*error_, list);
    error->setObjectName(QStringLiteral("error"));
    error->setWordWrap(true);
    error->setProperty("tone", QStringLiteral("error"));
    column->addWidget(error);
  }
  for (const Value& version : versions_.as_array()) {
    auto* card = new QFrame(list);
    card->setObjectName(QStringLiteral("versionCard"));
    card->setFrameShape(QFrame::StyledPanel);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(kCardMargin, kCardMargin, kCardMargin, kCardMargin);
    // Only the exact origin "user" marks a correction; a missing or different origin is labelled
    // as a model draft.
    const bool user = outputText(outputMember(version, "origin")) == QLatin1String("user");
    auto* origin = new QLabel(user ? QStringLiteral("Your correction") : QStringLiteral("Model draft"), card);
    QFont originFont = origin->font();
    originFont.setBold(true);
    origin->setFont(originFont);
    lines->addWidget(origin);
    const std::optional<std::int64_t> created = outputMember(version, "created_at_unix_ms").to_i64();
    // A version without a readable time keeps its place in the card with an empty line.
    auto* time = new QLabel(created ? createdText(*created) : QString(), card);
    time->setObjectName(QStringLiteral("createdAt"));
    lines->addWidget(time);
    lines->addSpacing(8);
    lines->addWidget(new ElidedText(summaryText(version), kSummaryLines, card));
    const Value& id = outputMember(version, "id");
    // Without a selected id no version is marked, which leaves each of them available to choose.
    const bool selected = id.is_string() && selectedId_ == outputText(id);
    auto* use = new QPushButton(selected ? QStringLiteral("Selected version") : QStringLiteral("Use this version"),
                                card);
    use->setEnabled(!selected && !busy_);
    const QString chosen = outputText(id);
    connect(use, &QPushButton::clicked, this, [this, chosen] { runDetached(select(chosen)); });
    lines->addWidget(use, 0, Qt::AlignLeft);
    column->addWidget(card);
  }
  column->addStretch(1);
  // Handed over once its layout is filled; the scroll area then owns the list, so replacing
  // content_ removes both.
  scroll->setWidget(list);
  content_ = scroll;
  body_->addWidget(content_);
}

QCoro::Task<std::optional<bool>> showOutputHistory(QWidget* parent, Documents& documents, QString documentId,
                                                   std::optional<QString> selectedId) {
  auto* dialog = new OutputHistory(documents, std::move(documentId), std::move(selectedId), parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog deletes itself on closing, so the slot is shared beforehand and the dialog pointer
  // is not used after the wait.
  const std::shared_ptr<std::optional<bool>> answer = dialog->answerSlot();
  // Set up before the dialog opens, so that its finish cannot be missed.
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  // True after a version or the automatic choice was selected, no value when the dialog was closed
  // without one.
  co_return std::optional<bool>(*answer);
}

}  // namespace zelvan::ui
