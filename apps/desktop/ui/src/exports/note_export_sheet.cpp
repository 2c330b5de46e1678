/*
 * Lets a user choose what of a note or overview to export, saves it through a file dialog and
 * shows the past exports. The state object holds the choices and runs the loading and exporting
 * coroutines; each change ends in its changed signal, and the sheet then redraws from the state.
 * Controls pass a user's choice to a setter and do not keep it themselves. Closing the state ends
 * the tokens that its coroutines test after each wait before they touch members. The dialog hosts
 * the sheet and refuses to close during an export.
 */
#include "exports/note_export_sheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_export_history.h"
#include "exports/note_export_presentation.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kExportUnfinished =
    QStringLiteral("Export could not finish. Your note is retained. Try again when the destination is available.");

// The readers below go through this, so a value that is no object, or lacks the key, reads as
// absent and does not throw. The pointer leads into the map and is good only while that map lives
// unchanged.
const Value* sheetMember(const Value& map, std::string_view key) { return map.is_object() ? map.find(key) : nullptr; }

std::optional<QString> sheetText(const Value& map, std::string_view key) {
  const Value* found = sheetMember(map, key);
  if (!found || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->as_string());
}

// An item without a text id gets the empty id, so two such items count as the same one in
// appendItem.
QString sheetId(const Value& item) { return sheetText(item, "id").value_or(QString()); }

bool sheetFlag(const Value& map, std::string_view key) {
  const Value* found = sheetMember(map, key);
  return found && found->is_bool() && found->as_bool();
}

std::optional<double> sheetNumber(const Value& map, std::string_view key) {
  const Value* found = sheetMember(map, key);
  if (!found || !found->is_number()) return std::nullopt;
  return found->to_double();
}

// Cuts toward zero, so 12.9 gives 12. A missing, non-numeric or infinite value gives 0, which lets
// callers add counts without a check.
std::int64_t sheetWhole(const Value& map, std::string_view key) {
  const std::optional<double> number = sheetNumber(map, key);
  return number && std::isfinite(*number) ? static_cast<std::int64_t>(std::trunc(*number)) : 0;
}

bool isReady(const Value& item) { return sheetText(item, "state") == QStringLiteral("ready"); }

QString recordingTitle(const Value& recording) {
  return sheetText(recording, "title").value_or(QStringLiteral("Voice recording"));
}

bool isKey(const std::vector<NoteExportSheetState::Choice>& table, const QString& key) {
  return std::any_of(table.begin(), table.end(), [&](const auto& choice) { return key == QLatin1String(choice.key); });
}

// Failures of loading the choices and of exporting both take their text from here, so a failure
// without a message of its own reads the same in either place.
QString failureMessage(std::exception_ptr failure) {
  return storageFailureMessage(std::move(failure), kExportUnfinished);
}

// Replaces items of the same id by the entry, at the end.
void appendItem(std::vector<Value>& items, const Value& entry) {
  const QString id = sheetId(entry);
  // The old item is erased before the new one is added, so a, b and a newer a give b, a. The entry
  // must not be a reference into items, since erasing would invalidate it.
  for (auto it = items.begin(); it != items.end();) it = sheetId(*it) == id ? items.erase(it) : it + 1;
  items.push_back(entry);
}

std::optional<std::int64_t> sheetCursor(const Value& page) {
  const Value* next = sheetMember(page, "next");
  // An absent, null or non-integer cursor reads as no further page, which loadOptions takes as the
  // end of the list.
  if (!next || !next->is_integer()) return std::nullopt;
  return next->to_i64();
}

Value textList(const QStringList& texts) {
  Value list = Value::array();
  for (const QString& text : texts) list.push(text.toStdString());
  return list;
}

}  // namespace

// ---- the sheet's values ----

NoteExportSheetState::NoteExportSheetState(NoteExportInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
  // An overview loads no options, so it starts out as loaded and complete. Without complete_ the
  // messages of selectionProblem() would ask the user to load a rest that does not come.
  if (in_.overview) {
    sections_ = QStringList{"summary", "actions", "decisions", "questions", "mind_map"};
    mapStyle_ = "outline";
    sourceLinks_ = true;
    loading_ = false;
    complete_ = true;
  }
}

NoteExportSheetState::~NoteExportSheetState() { close(); }

// Sets both flags without a signal: cancelRequested_ makes permitted() false for a running export,
// and closed_ ends the tokens from shown(). The sheet and this object's destructor both call it; a
// second call changes nothing.
void NoteExportSheetState::close() {
  cancelRequested_ = true;
  closed_ = true;
}

// A coroutine takes this token before its first wait and tests it after each one, since this
// object may be closed or gone by then.
Lifetime NoteExportSheetState::shown() const {
  return Lifetime(this, [this] { return !closed_; });
}

const std::vector<NoteExportSheetState::Choice>& NoteExportSheetState::formats() {
  static const std::vector<Choice> table{{"markdown", "Markdown", true},      {"pdf", "PDF", true},
                                         {"json", "JSON", false},             {"enex", "Evernote ENEX", false},
                                         {"srt", "Subtitles \u00B7 SRT", false}, {"vtt", "Subtitles \u00B7 WebVTT", false}};
  return table;
}

const std::vector<NoteExportSheetState::Choice>& NoteExportSheetState::sections() { return exportSections(); }

QString NoteExportSheetState::sectionLabel(const QString& key) { return exportSectionLabel(key); }

QString NoteExportSheetState::duration(std::optional<double> ms) {
  // Minutes are not split into hours: 65000 ms gives "1:05" and 3725000 ms gives "62:05". A
  // missing or infinite length shows as "0:00".
  const double value = ms && std::isfinite(*ms) ? *ms : 0;
  const auto seconds = static_cast<std::int64_t>(std::floor(value / 1000));
  return QString::number(seconds / 60) + ":" + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString NoteExportSheetState::audioKey(const QString& recordingId, const std::optional<QString>& trackId) {
  // The original audio of recording r1 has the key "r1/", its track t2 the key "r1/t2". Choices
  // and offered audio are matched by this key alone, so both sides must build it here.
  return recordingId + "/" + trackId.value_or(QString());
}

bool NoteExportSheetState::hasTimedTranscript(const Value& item) {
  return isReady(item) && sheetWhole(item, "timed_segments") > 0;
}

bool NoteExportSheetState::permitted() const { return !closed_ && !cancelRequested_ && allowed(); }

// The guarded service serves an export run and also stops on a cancel request. Loading options and
// the history use the other one: cancelRequested_ stays set after a cancelled run until the next
// run starts, and would block them in the meantime.
NoteExports NoteExportSheetState::api(bool guarded) const {
  // The service may outlive the sheet: a gone sheet allows nothing.
  std::function<bool()> check;
  if (guarded) {
    // The token is tested first, so that permitted() is not called on an object that is gone.
    check = [life = shown(), this] { return life && permitted(); };
  } else {
    check = [life = shown(), this] { return life && allowed(); };
  }
  return NoteExports(*in_.backend, std::move(check), *in_.clock);
}

// The items are copied, so the result stays good when a later page changes items_.
std::vector<Value> NoteExportSheetState::recordings() const {
  std::vector<Value> out;
  for (const Value& item : items_) {
    if (sheetText(item, "kind") == QStringLiteral("recording")) out.push_back(item);
  }
  return out;
}

std::vector<Value> NoteExportSheetState::attachments() const {
  std::vector<Value> out;
  for (const Value& item : items_) {
    if (sheetText(item, "kind") == QStringLiteral("attachment")) out.push_back(item);
  }
  return out;
}

bool NoteExportSheetState::subtitle() const { return format_ == "srt" || format_ == "vtt"; }

// The pointer leads into items_ and ends with the next change of that list, so it must not be kept
// across a wait.
const Value* NoteExportSheetState::recording(const QString& id) const {
  for (const Value& item : items_) {
    if (sheetText(item, "kind") == QStringLiteral("recording") && sheetId(item) == id) return &item;
  }
  return nullptr;
}

// Lists what can be chosen now, each with its key and the resource value to send. A recording that
// is not ready offers nothing. One without original audio can still offer its tracks. The original
// has a null track_id, which sets it apart from a track.
std::vector<std::pair<QString, Value>> NoteExportSheetState::offeredAudio() const {
  std::vector<std::pair<QString, Value>> offered;
  for (const Value& recording : recordings()) {
    if (!isReady(recording)) continue;
    const QString id = sheetId(recording);
    if (sheetFlag(recording, "audio_available")) {
      Value resource = Value::object();
      resource.set("recording_id", id.toStdString());
      resource.set("track_id", Value());
      offered.emplace_back(audioKey(id, std::nullopt), std::move(resource));
    }
    const Value* tracks = sheetMember(recording, "tracks");
    if (!tracks || !tracks->is_array()) continue;
    for (const Value& track : tracks->as_array()) {
      const QString trackId = sheetId(track);
      Value resource = Value::object();
      resource.set("recording_id", id.toStdString());
      resource.set("track_id", trackId.toStdString());
      offered.emplace_back(audioKey(id, trackId), std::move(resource));
    }
  }
  return offered;
}

// Chosen audio that the loaded recordings do not offer. While pages are still to come this can
// mean "not loaded yet", so callers look at complete_ before they call it unavailable.
QStringList NoteExportSheetState::unresolvedAudio() const {
  const auto offered = offeredAudio();
  QStringList out;
  for (const auto& choice : audio_) {
    const QString& key = choice.first;
    if (std::none_of(offered.begin(), offered.end(), [&](const auto& entry) { return entry.first == key; })) {
      out << key;
    }
  }
  return out;
}

QStringList NoteExportSheetState::unresolvedAttachments() const {
  const std::vector<Value> files = attachments();
  QStringList out;
  for (const QString& id : attachments_) {
    const bool resolved = std::any_of(files.begin(), files.end(), [&](const Value& file) {
      // A PDF takes only files marked as images for it. A text file chosen for ENEX is therefore
      // resolved there but becomes unresolved once the format changes to PDF, though the choice
      // itself is kept.
      return sheetId(file) == id && sheetFlag(file, "available") && isReady(file) &&
             (format_ != "pdf" || sheetFlag(file, "pdf_image"));
    });
    if (!resolved) out << id;
  }
  return out;
}

// Turns the choices into the request for the current format. Choices that the format cannot use
// are left out or replaced but stay stored, so switching to SRT and back loses nothing. For SRT
// with two sections and a file chosen, it sends just "transcript", no source links and empty
// resource lists.
Value NoteExportSheetState::selection() const {
  Value out = Value::object();
  out.set("document_id", in_.documentId.toStdString());
  if (in_.overview) {
    out.set("notebook_id", in_.documentId.toStdString());
    out.set("note_appendices", noteAppendices_);
  }
  out.set("format", format_.toStdString());
  out.set("sections", textList(subtitle() ? QStringList{"transcript"} : sections_));
  // A subtitle request names its recording even when none is chosen, as null. For other formats
  // the key is there only when the export is limited to one recording.
  if (subtitle()) {
    out.set("recording_id", subtitleRecording_ ? Value(subtitleRecording_->toStdString()) : Value());
  } else if (recordingScope_) {
    out.set("recording_id", recordingScope_->toStdString());
  }
  out.set("timestamps", timestamps_);
  out.set("speakers", speakers_);
  out.set("source_links", subtitle() ? false : sourceLinks_);
  if (format_ == "pdf" && sections_.contains("mind_map")) out.set("map_style", mapStyle_.toStdString());
  const bool resources = format_ == "enex" || format_ == "pdf";
  out.set("attachment_ids", textList(resources ? attachments_ : QStringList()));
  Value audio = Value::array();
  if (format_ == "enex") {
    for (const auto& [key, resource] : audio_) audio.push(resource);
  }
  out.set("audio_resources", std::move(audio));
  return out;
}

// Gives the first reason why the choices cannot be exported, or none. The form shows it, refresh()
// disables saving by it, and exportNote() asks again before it starts. A choice that is not found
// gets one of two messages: with pages still to load the user is asked to load them, and only a
// complete list calls it unavailable.
std::optional<QString> NoteExportSheetState::selectionProblem() const {
  if (format_ == "pdf" && attachments_.size() > 32) return QStringLiteral("Choose up to 32 images per PDF.");
  if (subtitle()) {
    if (!subtitleRecording_) return QStringLiteral("Choose a recording with a timed transcript.");
    const Value* chosen = recording(*subtitleRecording_);
    if (!chosen || !hasTimedTranscript(*chosen)) {
      return complete_ ? QStringLiteral("The previously chosen recording is unavailable. Choose a recording.")
                       : QStringLiteral("Load the remaining recordings to review your previous choice.");
    }
    return std::nullopt;
  }
  const bool resources = format_ == "enex" || format_ == "pdf";
  // An export needs something in it. Without sections, a PDF with one image passes, as does an
  // ENEX file with one file or audio choice, while Markdown or JSON has no resources to fall back
  // on.
  if (sections_.isEmpty() && (!resources || (format_ == "pdf" && attachments_.isEmpty()) ||
                              (format_ == "enex" && attachments_.isEmpty() && audio_.empty()))) {
    return resources ? QStringLiteral("Choose content or at least one resource.")
                     : QStringLiteral("Choose at least one content section.");
  }
  if (recordingScope_) {
    const Value* scoped = recording(*recordingScope_);
    if (!scoped || !isReady(*scoped)) {
      return complete_ ? QStringLiteral("The previously chosen recording is unavailable. Review the recording scope.")
                       : QStringLiteral("Load the remaining recordings to review the recording scope.");
    }
  }
  // Formats without resources may still hold file choices from an earlier format; these are not
  // sent, so they must not block the export.
  if (!resources) return std::nullopt;
  if (!unresolvedAttachments().isEmpty() || (format_ == "enex" && !unresolvedAudio().isEmpty())) {
    return complete_
               ? QStringLiteral("Some previously chosen resources are unavailable. Remove them or choose available resources.")
               : QStringLiteral("Load the remaining resources to review your previous choices.");
  }
  return std::nullopt;
}

void NoteExportSheetState::update() { emit changed(); }

// Section, file and audio choices stay as they are. The last error and result belong to the former
// format and are cleared.
void NoteExportSheetState::setFormat(const QString& format) {
  format_ = format;
  error_.reset();
  lastDelivery_.reset();
  update();
}

void NoteExportSheetState::setSection(const QString& key, bool chosen) {
  // Removing first keeps a key from being listed twice. A section ticked again goes to the end, so
  // the list follows the order of ticking and not the order of the table.
  sections_.removeAll(key);
  if (chosen) sections_ << key;
  update();
}

void NoteExportSheetState::setAttachment(const QString& id, bool chosen) {
  attachments_.removeAll(id);
  if (chosen) attachments_ << id;
  update();
}

void NoteExportSheetState::setAudio(const QString& recordingId, const std::optional<QString>& trackId, bool chosen) {
  const QString key = audioKey(recordingId, trackId);
  const auto found = std::find_if(audio_.begin(), audio_.end(), [&](const auto& entry) { return entry.first == key; });
  if (!chosen) {
    if (found != audio_.end()) audio_.erase(found);
  } else {
    Value resource = Value::object();
    resource.set("recording_id", recordingId.toStdString());
    resource.set("track_id", trackId ? Value(trackId->toStdString()) : Value());
    if (found != audio_.end()) {
      // A known key keeps its place and only its resource is replaced, so choosing the same audio
      // twice sends it once.
      found->second = std::move(resource);
    } else {
      audio_.emplace_back(key, std::move(resource));
    }
  }
  update();
}

void NoteExportSheetState::setMapStyle(const QString& style) {
  mapStyle_ = style;
  update();
}

void NoteExportSheetState::setSubtitleRecording(const QString& id) {
  if (busy_) return;
  subtitleRecording_ = id;
  update();
}

void NoteExportSheetState::clearRecordingScope() {
  recordingScope_.reset();
  update();
}

void NoteExportSheetState::setTimestamps(bool on) {
  timestamps_ = on;
  update();
}

void NoteExportSheetState::setSpeakers(bool on) {
  speakers_ = on;
  update();
}

void NoteExportSheetState::setSourceLinks(bool on) {
  sourceLinks_ = on;
  update();
}

void NoteExportSheetState::setNoteAppendices(bool on) {
  noteAppendices_ = on;
  update();
}

void NoteExportSheetState::removeUnresolvedChoices() {
  // The unresolved ids come as a list of their own, so attachments_ can change in the loop. With
  // PDF as the format this also removes chosen files that are not images for it.
  for (const QString& id : unresolvedAttachments()) attachments_.removeAll(id);
  // Worked out before erase_if, because unresolvedAudio() reads audio_, which is being rearranged
  // while the predicate runs.
  const QStringList unresolved = unresolvedAudio();
  std::erase_if(audio_, [&](const auto& entry) { return unresolved.contains(entry.first); });
  update();
}

void NoteExportSheetState::setTab(int tab) {
  if (busy_) return;
  tab_ = tab;
  update();
}

void NoteExportSheetState::requestCancel() {
  // Once finishing_ is set the file is being saved and a cancel is too late. Before that the flag
  // interrupts nothing by itself: exportNote() sees it through permitted() after its current wait,
  // and the guarded service sees it as well.
  if (!busy_ || cancelRequested_ || finishing_) return;
  cancelRequested_ = true;
  update();
}

// Replaces the whole form by an earlier selection, which may be incomplete or name things that are
// gone. Unknown formats become Markdown, and unknown or repeated sections are dropped. Files and
// audio are taken over unchecked against the list, so that selectionProblem() can name those not
// found. Ignored while an export runs.
void NoteExportSheetState::useChoices(const Value& selection) {
  if (busy_) return;
  const QString format = sheetText(selection, "format").value_or(QString());
  format_ = isKey(formats(), format) ? format : QStringLiteral("markdown");
  sections_.clear();
  if (const Value* list = sheetMember(selection, "sections"); list && list->is_array()) {
    for (const Value& key : list->as_array()) {
      const QString text = key.is_string() ? QString::fromStdString(key.as_string()) : QString();
      if (isKey(sections(), text) && !sections_.contains(text)) sections_ << text;
    }
  }
  const std::optional<QString> recordingId = sheetText(selection, "recording_id");
  // The same key has two meanings: for a subtitle format it is the recording to transcribe from,
  // otherwise the limit of the export to one recording. subtitle() reads format_, so the format
  // must have been set above.
  if (subtitle()) {
    subtitleRecording_ = recordingId;
    recordingScope_.reset();
  } else {
    subtitleRecording_.reset();
    recordingScope_ = recordingId;
  }
  timestamps_ = sheetFlag(selection, "timestamps");
  speakers_ = sheetFlag(selection, "speakers");
  sourceLinks_ = sheetFlag(selection, "source_links");
  mapStyle_ = sheetText(selection, "map_style") == QStringLiteral("diagram") ? "diagram" : "outline";
  attachments_.clear();
  if (const Value* ids = sheetMember(selection, "attachment_ids"); ids && ids->is_array()) {
    for (const Value& id : ids->as_array()) {
      if (id.is_string() && !attachments_.contains(QString::fromStdString(id.as_string()))) {
        attachments_ << QString::fromStdString(id.as_string());
      }
    }
  }
  audio_.clear();
  if (const Value* list = sheetMember(selection, "audio_resources"); list && list->is_array()) {
    for (const Value& resource : list->as_array()) {
      const std::optional<QString> recordingOf = sheetText(resource, "recording_id");
      if (!recordingOf) continue;
      const QString key = audioKey(*recordingOf, sheetText(resource, "track_id"));
      // When a resource is listed twice the later entry replaces the earlier one, which keeps each
      // key unique in audio_.
      std::erase_if(audio_, [&](const auto& entry) { return entry.first == key; });
      audio_.emplace_back(key, resource);
    }
  }
  tab_ = 0;
  error_.reset();
  lastDelivery_.reset();
  notice_ = QStringLiteral("Review these choices. Export will use the current note, including your edits.");
  update();
  // Comes after update(), because the redraw puts the former scroll position back and would undo
  // an earlier jump to the top.
  emit scrollToTop();
}

QCoro::Task<> NoteExportSheetState::loadOptions(bool more) {
  // A further page needs a cursor, and a second click while one loads must not ask for the same
  // page again.
  if (more && (loading_ || !next_)) co_return;
  loading_ = true;
  loadError_.reset();
  update();
  const Lifetime life = shown();
  NoteExports exports = api();
  std::optional<Value> page;
  std::exception_ptr failure;
  // The failure is kept and handled after the token test, so neither outcome touches members of a
  // closed sheet. exports is a local, and so lives through the wait even if this object does not.
  try {
    page = co_await exports.options(in_.documentId, more ? next_ : std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure) {
    loadError_ = failureMessage(failure);
  } else {
    // The old items go only once the new first page is here, so a failed reload leaves the list as
    // it was.
    if (!more) items_.clear();
    if (const Value* entries = sheetMember(*page, "items"); entries && entries->is_array()) {
      for (const Value& entry : entries->as_array()) {
        if (entry.is_object()) appendItem(items_, entry);
      }
    }
    next_ = sheetCursor(*page);
    complete_ = !next_;
    unreadable_ += sheetWhole(*page, "unreadable");
    // With the full list known, a single recording with a timed transcript is chosen for the user.
    // With two or more, or while pages are missing, the choice stays open, and an earlier choice
    // is not replaced.
    if (complete_ && !subtitleRecording_) {
      std::vector<QString> timed;
      for (const Value& recording : recordings()) {
        if (hasTimedTranscript(recording)) timed.push_back(sheetId(recording));
      }
      if (timed.size() == 1) subtitleRecording_ = timed.front();
    }
  }
  loading_ = false;
  update();
}

// One export run: check, prepare, ask for a path, then save, or cancel what was prepared. The
// members are set up before the first wait, and the buttons follow busy_ and finishing_ through
// update().
QCoro::Task<> NoteExportSheetState::exportNote(QWidget* dialogParent) {
  if (busy_) co_return;
  // Asks allowed() and not permitted(), since cancelRequested_ may still be set from the run
  // before and is reset only below.
  if (!allowed()) {
    error_ = QStringLiteral("Export is paused by your privacy or recording choice.");
    update();
    co_return;
  }
  if (const std::optional<QString> problem = selectionProblem()) {
    error_ = *problem;
    update();
    co_return;
  }
  // Set before the first wait, so a second click returns at the top and two runs cannot overlap.
  busy_ = true;
  cancelRequested_ = false;
  finishing_ = false;
  error_.reset();
  notice_.reset();
  lastDelivery_.reset();
  skipped_ = 0;
  update();

  const Lifetime life = shown();
  // From here on the run works with locals, as this object can go during a wait. The QPointer
  // turns null when the parent window is deleted, so the file dialog does not get a dangling
  // parent.
  const QPointer<QWidget> parentWidget(dialogParent);
  FileDialogs* dialogs = in_.dialogs;
  const QString fallbackName = "quadrel." + format_;
  NoteExports exports = api(true);
  std::optional<Value> prepared;
  bool deliveryStarted = false;
  std::exception_ptr failure;
  try {
    prepared = co_await exports.prepare(selection());
    if (life) skipped_ = sheetWhole(*prepared, "skipped_subtitle_segments");
    std::optional<ExportDelivery> delivery;
    if (life && permitted()) {
      const QString name = sheetText(*prepared, "file_name").value_or(fallbackName);
      const std::optional<QString> path =
          co_await dialogs->saveFile(parentWidget.data(), QStringLiteral("Save exported note"), name);
      // No path means the dialog was dismissed. The sheet may also have closed, or the export been
      // cancelled or disallowed, while the dialog was open, so both are asked again before a file
      // is written.
      if (!path || !life || !permitted()) {
        delivery = co_await exports.cancel(*prepared);
      } else {
        // Set before save(), so that a save which fails halfway is not followed by the cancel in
        // the failure branch below. finishing_ turns off the Cancel button at the same point.
        deliveryStarted = true;
        finishing_ = true;
        update();
        delivery = co_await exports.save(*prepared, *path);
      }
    } else {
      delivery = co_await exports.cancel(*prepared);
    }
    if (life) lastDelivery_ = delivery;
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the failure is carried out of it and
    // the cleanup waits below.
    failure = std::current_exception();
  }
  if (failure) {
    if (prepared && !deliveryStarted) {
      try {
        co_await exports.cancel(*prepared);
      } catch (...) {
        // A failing cleanup is only logged, so the user is shown the failure that ended the
        // export.
        logCaught();
      }
    }
    if (life) error_ = failureMessage(failure);
  }
  if (!life) co_return;
  busy_ = false;
  finishing_ = false;
  // Counted up after a save, a cancel and a failure alike, so that the History tab is built anew
  // and loads the list again.
  ++historyKey_;
  update();
}

// ---- the sheet ----

namespace {

QLabel* wrapped(const QString& text, const char* style = nullptr) {
  QLabel* label = style ? styledLabel(text, style) : new QLabel(text);
  label->setWordWrap(true);
  return label;
}

// A heading of the form; its label, to name the control under it.
QLabel* heading(QVBoxLayout* form, const QString& title, const QString& detail = {}) {
  auto* block = new QWidget;
  auto* lines = new QVBoxLayout(block);
  lines->setContentsMargins(0, 12, 0, 0);
  lines->setSpacing(2);
  QLabel* label = styledLabel(title, "label");
  lines->addWidget(label);
  if (!detail.isEmpty()) lines->addWidget(wrapped(detail, "small"));
  form->addWidget(block);
  return label;
}

// A row whose control comes first, with an optional second line under it.
QWidget* choiceRow(QAbstractButton* control, const QString& detail) {
  auto* row = new QWidget;
  auto* lines = new QVBoxLayout(row);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(0);
  lines->addWidget(control);
  if (!detail.isEmpty()) {
    QLabel* second = wrapped(detail, "small");
    second->setContentsMargins(24, 0, 0, 0);
    // Read once, here: the caller has to enable or disable the control before handing it over, or
    // the second line will not match it.
    second->setEnabled(control->isEnabled());
    lines->addWidget(second);
  }
  return row;
}

}  // namespace

NoteExportSheet::NoteExportSheet(NoteExportInputs inputs, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<NoteExportSheetState>(std::move(inputs))) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 16, 24, 16);

  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(styledLabel(state_->overview() ? QStringLiteral("Export overview")
                                                     : QStringLiteral("Export note"),
                                  "title"),
                      1);
  close_ = new QToolButton;
  close_->setToolTip(QStringLiteral("Close export"));
  close_->setAccessibleName(QStringLiteral("Close export"));
  setThemedIcon(close_, Icon::close);
  connect(close_, &QToolButton::clicked, this, &NoteExportSheet::closeRequested);
  titleRow->addWidget(close_);
  outer->addLayout(titleRow);

  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(0);
  exportTab_ = choiceChip(QStringLiteral("Export"));
  historyTab_ = choiceChip(QStringLiteral("History"));
  for (QPushButton* tab : {exportTab_, historyTab_}) {
    announceAsChoice(tab);
    tabs->addWidget(tab);
  }
  tabs->addStretch(1);
  // The new value of the chip is ignored on purpose of the redraw: a click on the tab already
  // shown unchecks it, and setTab() then leads to refresh(), which checks it again.
  connect(exportTab_, &QPushButton::toggled, this, [this] { state_->setTab(0); });
  connect(historyTab_, &QPushButton::toggled, this, [this] { state_->setTab(1); });
  outer->addLayout(tabs);

  paused_ = new ExportNotice(
      QStringLiteral("Export is paused by your privacy or recording choice. Your note stays on this device."));
  outer->addWidget(paused_);

  scroll_ = new QScrollArea;
  // Tab goes through the form to its controls; the area is no stop.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  // A bar that is there at all times keeps the width of the form the same, so texts do not wrap
  // anew when the form grows or shrinks.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_, 1);
  // Shares the place of the scroll area: refresh() shows one of the two, depending on the tab.
  historyHost_ = new QWidget;
  auto* hostLayout = new QVBoxLayout(historyHost_);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(historyHost_, 1);

  buttons_ = new QWidget;
  auto* bottom = new QVBoxLayout(buttons_);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(divider(Qt::Horizontal));
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = themedButton(QStringLiteral("Cancel export"), "text");
  connect(cancel_, &QPushButton::clicked, this, [this] { state_->requestCancel(); });
  row->addWidget(cancel_);
  deliver_ = themedButton(QStringLiteral("Save file"), "filled");
  deliver_->setObjectName(QStringLiteral("export-deliver"));
  setThemedIcon(deliver_, Icon::save);
  connect(deliver_, &QPushButton::clicked, this, [this] { runDetached(state_->exportNote(window())); });
  row->addWidget(deliver_);
  bottom->addLayout(row);
  outer->addWidget(buttons_);
  // Enter on a choice of the form saves, as in a dialog: set once it is in
  // the dialog, which gives the default back to it from a button that had
  // it while focused.
  deliver_->setDefault(true);

  connect(state_.get(), &NoteExportSheetState::changed, this, &NoteExportSheet::refresh);
  connect(state_.get(), &NoteExportSheetState::scrollToTop, this,
          [this] { scroll_->verticalScrollBar()->setValue(0); });
  // Draws the form once before loading, so the sheet is not empty at first. Loading then signals
  // its own changes, for which the connection above must already exist.
  refresh();
  if (!state_->overview()) runDetached(state_->loadOptions());
}

// Done before the members are destroyed, so a load or export still waiting finds its token ended
// when it resumes.
NoteExportSheet::~NoteExportSheet() { state_->close(); }

bool NoteExportSheet::focusNextPrevChild(bool next) {
  // The sheet's reading order: title, tabs, the form, then its buttons,
  // whatever order a redraw made the form's controls in.
  if (!focusInReadingOrder(this, next)) return QWidget::focusNextPrevChild(next);
  // QScrollArea scrolls to a control when it moves the focus itself. Here the focus is moved from
  // outside it, so a control out of view has to be scrolled to by hand.
  if (QWidget* focused = QApplication::focusWidget(); focused && scroll_->isAncestorOf(focused)) {
    scroll_->ensureWidgetVisible(focused);
  }
  return true;
}

void NoteExportSheet::refresh() {
  NoteExportSheetState& s = *state_;
  const bool busy = s.busy();
  close_->setEnabled(!busy);
  // The tabs follow the state here. A toggled signal at this point would call setTab() and start
  // another redraw inside this one.
  setCheckedQuietly(exportTab_, s.tab() == 0);
  setCheckedQuietly(historyTab_, s.tab() == 1);
  exportTab_->setEnabled(!busy);
  historyTab_->setEnabled(!busy);
  paused_->setVisible(!s.allowed());

  scroll_->setVisible(s.tab() == 0);
  buttons_->setVisible(s.tab() == 0);
  historyHost_->setVisible(s.tab() == 1);
  if (s.tab() == 0) {
    // The new form would start at the top, so a tick far down the form would make it jump. The
    // position is set again after setWidget().
    const int position = scroll_->verticalScrollBar()->value();
    // The form is made anew: the focus stays on the control in the place of
    // the one that had it (the box just ticked), never passing on to the
    // next control as the old form goes.
    const FocusPlace focus(scroll_->widget());
    focus.release();
    auto* content = new QWidget;
    content->setProperty("surface", "none");
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(0, 0, 12, 12);
    buildForm(form);
    form->addStretch(1);
    // takeWidget() hands over the ownership. The old form is deleted later because this redraw is
    // often started by a signal of one of its own controls, which must outlive the call.
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(content);
    scroll_->verticalScrollBar()->setValue(position);
    // A control may be unable to take the focus now, for instance because it is disabled during an
    // export. Its place is then held and tried again on a later redraw, unless the form has had
    // the focus elsewhere by then.
    const FocusPlace place = focus.empty() && formFocus_.holding() ? formFocus_.place() : focus;
    if (place.restore(content)) {
      scroll_->ensureWidgetVisible(QApplication::focusWidget());
      formFocus_.clear();
    } else if (!place.empty()) {
      formFocus_.hold(scroll_, place);
    }
  } else if (history_ && historyBuiltFor_ == s.historyKey()) {
    history_->state().allowedChanged();
  } else {
    if (history_) history_->deleteLater();
    NoteExportHistoryInputs in;
    in.exports = std::make_shared<NoteExports>(s.api());
    in.clock = s.inputs().clock;
    in.documentId = s.inputs().documentId;
    // Asked at the time of each action, not stored, so the history stops as soon as the sheet is
    // hidden or an export runs.
    in.allowed = [this] { return isVisible() && !state_->busy() && state_->allowed(); };
    in.useChoices = [this](const core::json::Value& selection) { state_->useChoices(selection); };
    history_ = new NoteExportHistory(std::move(in), historyHost_);
    historyHost_->layout()->addWidget(history_);
    historyBuiltFor_ = s.historyKey();
  }

  cancel_->setVisible(busy);
  cancel_->setText(s.cancelRequested() ? QStringLiteral("Cancelling\u2026") : QStringLiteral("Cancel export"));
  cancel_->setEnabled(!s.cancelRequested() && !s.finishing());
  deliver_->setText(!busy ? QStringLiteral("Save file")
                          : (s.finishing() ? QStringLiteral("Finishing\u2026") : QStringLiteral("Preparing\u2026")));
  // The focus waits beside "Save file" while it runs (its file chosen in a
  // dialog over the sheet) and comes back to it after.
  enableKeepingFocus(deliver_, !busy && s.allowed() && !s.selectionProblem());
}

void NoteExportSheet::buildForm(QVBoxLayout* form) {
  NoteExportSheetState& s = *state_;
  const bool busy = s.busy();
  form->addWidget(wrapped(QStringLiteral(
      "Create a copy outside your encrypted notebook. Choose only the content you want to include.")));
  if (s.notice()) form->addWidget(new ExportNotice(*s.notice()));
  // Only "saved" and "cancelled" have a sentence of their own. A warning and the omitted segments
  // are shown for any outcome.
  if (const auto& delivery = s.lastDelivery()) {
    if (delivery->outcome == "saved") {
      form->addWidget(new ExportNotice(QStringLiteral("File saved to your chosen folder."), Icon::checkCircle));
    } else if (delivery->outcome == "cancelled") {
      form->addWidget(
          new ExportNotice(QStringLiteral("Export cancelled. No file was delivered by this export."), Icon::close));
    }
    if (delivery->warning) form->addWidget(new ExportNotice(*delivery->warning));
    if (s.skippedSegments() > 0) {
      form->addWidget(new ExportNotice(NoteExportHistoryState::skippedText(s.skippedSegments())));
    }
  }
  if (s.error()) form->addWidget(new ExportNotice(*s.error(), Icon::error));

  QLabel* formatHeading = heading(form, QStringLiteral("Format"));
  auto* format = new QComboBox;
  formatHeading->setBuddy(format);
  format->setAccessibleName(QStringLiteral("File format"));
  format->setObjectName("export-format-" + s.format());
  for (const auto& choice : NoteExportSheetState::formats()) {
    // For an overview this leaves Markdown and PDF.
    if (s.overview() && !choice.inOverview) continue;
    format->addItem(QString::fromUtf8(choice.label), QString::fromLatin1(choice.key));
    if (s.format() == QLatin1String(choice.key)) format->setCurrentIndex(format->count() - 1);
  }
  format->setEnabled(!busy);
  // activated comes from a choice by the user and not from setCurrentIndex(), so filling the box
  // does not set the format again.
  connect(format, &QComboBox::activated, this,
          [this, format](int index) { state_->setFormat(format->itemData(index).toString()); });
  form->addWidget(format, 0, Qt::AlignLeft);

  if (s.subtitle()) {
    heading(form, QStringLiteral("Voice recording"),
            QStringLiteral("Each subtitle file uses one recording\u2019s original timeline and the current corrected "
                           "transcript."));
    auto* group = new QWidget;
    auto* choices = new QVBoxLayout(group);
    choices->setContentsMargins(0, 0, 0, 0);
    for (const Value& recording : s.recordings()) {
      const QString id = sheetId(recording);
      auto* radio = new QRadioButton(recordingTitle(recording));
      QString detail;
      // A usable recording shows length and count, such as "1:05 · 12 timed segments". The others
      // are listed but disabled, with the reason in the same place.
      if (NoteExportSheetState::hasTimedTranscript(recording)) {
        detail = NoteExportSheetState::duration(sheetNumber(recording, "duration_ms")) + " \u00B7 " +
                 QString::number(sheetWhole(recording, "timed_segments")) + " timed segments";
      } else if (sheetText(recording, "state") == QStringLiteral("recording")) {
        detail = QStringLiteral("Recording in progress");
      } else {
        detail = QStringLiteral("No timed transcript available");
      }
      // Checked before the signal is connected, so building the form does not call the setter.
      // Each radio button sits in a row widget of its own, where Qt's exclusion among siblings
      // does not reach the other rows; the redraw after a choice leaves just the chosen one
      // checked.
      radio->setChecked(s.subtitleRecording() == id);
      radio->setEnabled(!busy && NoteExportSheetState::hasTimedTranscript(recording));
      connect(radio, &QRadioButton::toggled, this, [this, id](bool on) {
        if (on) state_->setSubtitleRecording(id);
      });
      choices->addWidget(choiceRow(radio, detail));
    }
    form->addWidget(group);
    if (s.complete() && s.recordings().empty()) form->addWidget(new QLabel(QStringLiteral("This note has no voice recordings.")));
    buildFooter(form);
  } else {
    heading(form, QStringLiteral("Content"),
            QStringLiteral("Your current edits are included. Personal notes and transcripts stay unselected by default."));
    if (const std::optional<QString> scope = s.recordingScope()) {
      // Stays when the recording is not among the loaded ones, which can also be because its page
      // is still to come.
      QString name = QStringLiteral("Previous recording (not available yet)");
      for (const Value& recording : s.recordings()) {
        if (sheetId(recording) == *scope) name = recordingTitle(recording);
      }
      form->addWidget(new ExportNotice("Recording scope: " + name +
                                       ". Transcript and generated recording content retain this selection."));
      QPushButton* all = themedButton(QStringLiteral("Include all recordings instead"), "text");
      all->setEnabled(!busy);
      connect(all, &QPushButton::clicked, this, [this] { state_->clearRecordingScope(); });
      form->addWidget(all, 0, Qt::AlignLeft);
      buildFooter(form);
    }
    if (s.overview()) {
      auto* appendices = new QCheckBox(QStringLiteral("Include per-note appendices"));
      appendices->setChecked(s.noteAppendices());
      appendices->setEnabled(!busy);
      connect(appendices, &QCheckBox::toggled, this, [this](bool on) { state_->setNoteAppendices(on); });
      form->addWidget(appendices);
    }
    for (const auto& choice : NoteExportSheetState::sections()) {
      if (s.overview() && !choice.inOverview) continue;
      const QString key = QString::fromLatin1(choice.key);
      auto* box = new QCheckBox(QString::fromUtf8(choice.label));
      box->setObjectName("export-section-" + key);
      box->setChecked(s.chosenSections().contains(key));
      box->setEnabled(!busy);
      connect(box, &QCheckBox::toggled, this, [this, key](bool on) { state_->setSection(key, on); });
      form->addWidget(box);
    }
  }

  // The layout matters only when a PDF contains the mind map, the same condition under which
  // selection() sends it. An overview gets no choice and keeps the outline set in the constructor.
  if (!s.overview() && s.format() == "pdf" && s.chosenSections().contains("mind_map")) {
    heading(form, QStringLiteral("Mind map layout"));
    auto* group = new QWidget;
    auto* choices = new QVBoxLayout(group);
    choices->setContentsMargins(0, 0, 0, 0);
    const std::pair<const char*, std::pair<const char*, const char*>> styles[] = {
        {"diagram", {"Diagram and outline", "Readable branches across pages, followed by full topic text."}},
        {"outline", {"Outline only", "A compact text list of topics and links."}}};
    for (const auto& [key, texts] : styles) {
      const QString style = QString::fromLatin1(key);
      auto* radio = new QRadioButton(QString::fromUtf8(texts.first));
      radio->setObjectName("export-map-" + style);
      radio->setChecked(s.mapStyle() == style);
      radio->setEnabled(!busy);
      connect(radio, &QRadioButton::toggled, this, [this, style](bool on) {
        if (on) state_->setMapStyle(style);
      });
      choices->addWidget(choiceRow(radio, QString::fromUtf8(texts.second)));
    }
    form->addWidget(group);
  }

  heading(form, QStringLiteral("Details"));
  const auto detail = [&](const QString& label, bool value, void (NoteExportSheetState::*set)(bool)) {
    auto* box = new QCheckBox(label);
    box->setChecked(value);
    box->setEnabled(!busy);
    // The setter is a pointer to a member function, which unique_ptr cannot be called with
    // directly, hence get() and the ->* operator.
    connect(box, &QCheckBox::toggled, this, [this, set](bool on) { (state_.get()->*set)(on); });
    form->addWidget(box);
  };
  if (!s.subtitle()) detail(QStringLiteral("Include timestamps"), s.timestamps(), &NoteExportSheetState::setTimestamps);
  detail(QStringLiteral("Include speaker labels"), s.speakers(), &NoteExportSheetState::setSpeakers);
  if (!s.subtitle()) {
    detail(QStringLiteral("Include source links"), s.sourceLinks(), &NoteExportSheetState::setSourceLinks);
  }

  if (s.format() == "enex" || s.format() == "pdf") buildResources(form);

  // The same answer disables "Save file" in refresh(), so the reason is on the form whenever the
  // choices are what blocks it.
  if (const std::optional<QString> problem = s.selectionProblem()) {
    QLabel* label = wrapped(*problem);
    label->setObjectName(QStringLiteral("export-selection-problem"));
    form->addWidget(label);
  }
}

void NoteExportSheet::buildResources(QVBoxLayout* form) {
  NoteExportSheetState& s = *state_;
  const bool busy = s.busy();
  const bool pdf = s.format() == "pdf";
  heading(form, QStringLiteral("Include resources"),
          pdf ? QStringLiteral("Select up to 32 JPEG, PNG, WebP, GIF, BMP or TIFF images. GIF/WebP animations use "
                               "their first frame. TIFF uses its first page; export the original file for all pages. "
                               "Up to 8 MiB and 16 megapixels per image. Other files and audio require ENEX.")
              : QStringLiteral("Files and audio are optional. Nothing is included until you select it."));
  const auto check = [&](const QString& label, bool value, const QString& detail, bool enabled, const QString& key,
                         std::function<void(bool)> changed) {
    auto* box = new QCheckBox(label);
    box->setObjectName(key);
    box->setChecked(value);
    box->setEnabled(!busy && enabled);
    connect(box, &QCheckBox::toggled, this, [changed](bool on) { changed(on); });
    form->addWidget(choiceRow(box, detail));
  };
  const std::vector<Value> files = s.attachments();
  for (const Value& file : files) {
    const QString id = sheetId(file);
    const bool chosen = s.attachmentChoices().contains(id);
    const bool available = sheetFlag(file, "available");
    const bool image = sheetFlag(file, "pdf_image");
    QString detail;
    if (available && isReady(file) && (!pdf || image)) {
      detail = sheetText(file, "media_type").value_or(QStringLiteral("File")) + " \u00B7 " +
               exportBytes(sheetNumber(file, "bytes"));
    } else if (available && isReady(file)) {
      detail = QStringLiteral("Not supported in PDF. Deselect this file or choose ENEX.");
    } else {
      detail = QStringLiteral("Unavailable on this device");
    }
    // In a PDF a file that is no image cannot be newly chosen, but one already ticked under ENEX
    // stays enabled so that it can be unticked. After that it is disabled.
    const bool enabled = available && !(pdf && !image && !chosen) && isReady(file);
    check(sheetText(file, "file_name").value_or(QStringLiteral("Attached file")), chosen, detail, enabled,
          "export-attachment-" + id, [this, id](bool on) { state_->setAttachment(id, on); });
  }
  const auto chosenAudio = [&](const QString& key) {
    return std::any_of(s.audioChoices().begin(), s.audioChoices().end(),
                       [&](const auto& entry) { return entry.first == key; });
  };
  if (!pdf) {
    for (const Value& recording : s.recordings()) {
      const QString id = sheetId(recording);
      const QString title = recordingTitle(recording);
      // Original audio that cannot be used is not listed, whereas the tracks of a recording that
      // is not ready are listed but disabled.
      if (sheetFlag(recording, "audio_available") && isReady(recording)) {
        check(title + " \u00B7 Original audio", chosenAudio(NoteExportSheetState::audioKey(id, std::nullopt)),
              NoteExportSheetState::duration(sheetNumber(recording, "duration_ms")), true, "export-audio-" + id,
              [this, id](bool on) { state_->setAudio(id, std::nullopt, on); });
      }
      if (const Value* tracks = sheetMember(recording, "tracks"); tracks && tracks->is_array()) {
        for (const Value& track : tracks->as_array()) {
          const QString trackId = sheetId(track);
          QString detail;
          // The date is left out when the track has none, and the detail is then the size alone.
          if (const std::optional<double> created = sheetNumber(track, "created_at_ms")) {
            detail = exportDate(static_cast<std::int64_t>(*created)) + " \u00B7 ";
          }
          detail += exportBytes(sheetNumber(track, "bytes"));
          check(title + " \u00B7 " + sheetText(track, "label").value_or(QStringLiteral("Saved audio version")),
                chosenAudio(NoteExportSheetState::audioKey(id, trackId)), detail, isReady(recording),
                "export-audio-" + NoteExportSheetState::audioKey(id, trackId),
                [this, id, trackId](bool on) { state_->setAudio(id, trackId, on); });
        }
      }
      if (sheetFlag(recording, "tracks_more")) {
        form->addWidget(wrapped(
            QStringLiteral("Additional saved audio versions are not listed. You can include the original audio.")));
      }
    }
  }
  if (s.complete() && files.empty() && s.offeredAudio().empty()) {
    form->addWidget(new QLabel(QStringLiteral("No resources are available on this device.")));
  }
  // Offered only when the list is complete, since before that a missing resource may be on a later
  // page. Audio does not count for a PDF, as its request leaves audio out.
  if (s.complete() && (!s.unresolvedAttachments().isEmpty() || (!pdf && !s.unresolvedAudio().isEmpty()))) {
    QPushButton* remove = themedButton(QStringLiteral("Remove unavailable resource choices"), "text");
    remove->setEnabled(!busy);
    connect(remove, &QPushButton::clicked, this, [this] { state_->removeUnresolvedChoices(); });
    form->addWidget(remove, 0, Qt::AlignLeft);
  }
  buildFooter(form);
}

// Shows the state of loading under the part of the form that depends on loaded items: a progress
// bar, a failure with its retry, or the button for the next page.
void NoteExportSheet::buildFooter(QVBoxLayout* form) {
  NoteExportSheetState& s = *state_;
  if (s.loading()) {
    auto* progress = new QProgressBar;
    // An empty range makes Qt show a moving bar without a percentage, as the length of the load is
    // unknown.
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading export choices"));
    form->addWidget(progress);
  }
  if (const std::optional<QString> failure = s.loadError()) {
    QLabel* label = wrapped(*failure);
    label->setProperty("tone", "error");
    form->addWidget(label);
    QPushButton* retry = themedButton(QStringLiteral("Retry loading choices"), "text");
    retry->setEnabled(!s.loading());
    connect(retry, &QPushButton::clicked, this,
            [this] { runDetached(state_->loadOptions(state_->next().has_value())); });
    form->addWidget(retry, 0, Qt::AlignLeft);
  }
  // Left out while a failure is shown, because the retry button would ask for the same page.
  if (s.next() && !s.loadError()) {
    QPushButton* more = themedButton(QStringLiteral("Load more recordings and files"), "text");
    more->setEnabled(!s.loading() && !s.busy());
    connect(more, &QPushButton::clicked, this, [this] { runDetached(state_->loadOptions(true)); });
    form->addWidget(more, 0, Qt::AlignLeft);
  }
  if (s.unreadable() > 0) {
    form->addWidget(wrapped(QStringLiteral("Some saved choices could not be read. Available choices are shown.")));
  }
}

// ---- the dialog ----

QSize NoteExportDialog::sizeFor(QSize window) {
  if (window.width() < 600) return window;
  // The height is clamped first and then reduced: a window of 1280 x 720 gives 700 x 656, one 1000
  // high gives 820 - 64 = 756, and one 300 high gives 320 - 64 = 256. Below a width of 600 the
  // dialog takes the full size of the window.
  return {700, std::clamp(window.height(), 320, 820) - 64};
}

NoteExportDialog::NoteExportDialog(NoteExportInputs inputs, QWidget* window)
    : QDialog(window), sheet_(new NoteExportSheet(std::move(inputs), this)) {
  setWindowTitle(sheet_->state().overview() ? QStringLiteral("Export overview") : QStringLiteral("Export note"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sheet_);
  resize(sizeFor(window ? window->window()->size() : QSize(1280, 720)));
  connect(sheet_, &NoteExportSheet::closeRequested, this, &NoteExportDialog::reject);
}

// Escape, the close button of the window and that of the sheet all end up here, so one test keeps
// the dialog open while an export runs.
void NoteExportDialog::reject() {
  if (sheet_->running()) return;
  QDialog::reject();
}

// Finishes when the dialog has closed. The latch is made before open(), so the end cannot be
// missed, and nothing touches the dialog after the wait, as it deletes itself on closing.
QCoro::Task<> showNoteExport(QWidget* window, NoteExportInputs inputs) {
  auto* dialog = new NoteExportDialog(std::move(inputs), window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
}

}  // namespace zelvan::ui
