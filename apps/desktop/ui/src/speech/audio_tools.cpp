/*
 * Builds the panel that starts noise reduction and voice separation for a recording, shows their
 * progress and lets the user preview and choose among its tracks. Host changes and new inputs go
 * through `setInputs`, which reloads the track list when the recording or a completion count has
 * changed. `redraw` compares a snapshot of what the panel shows with the last one and rebuilds the
 * controls only when they differ; otherwise it just updates the progress rows. Replies arrive
 * asynchronously, so `load` uses a generation number to drop those that a newer load has
 * overtaken.
 */
#include "speech/audio_tools.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "speech/audio_track_choices.h"
#include "speech/separation.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kSeparationLine = QStringLiteral(
    "Separate two overlapping voices on this device. This can take longer than the recording, especially on phones. "
    "Preview each voice before using it; the original stays available.");

// The tracks of a reply of "list".
std::vector<Value> tracksOf(const Value& reply) {
  // A reply without a "tracks" array gives an empty list, and entries that are no objects are left
  // out, so callers can read members of each track directly.
  std::vector<Value> tracks;
  if (const Value* list = recordMember(reply, "tracks"); list && list->is_array()) {
    for (const Value& track : list->as_array()) {
      if (track.is_object()) tracks.push_back(track);
    }
  }
  return tracks;
}

// Maps 0 to 1 onto the bar's range of 0 to 1000, cutting off the fraction: 1/3 becomes 333.
int progressValue(double progress) { return static_cast<int>(progress * 1000); }

}  // namespace

AudioTools::AudioTools(AudioToolsHost& host, QString recordingId, bool hasAudio, QWidget* parent)
    : QWidget(parent), host_(host), recordingId_(std::move(recordingId)), hasAudio_(hasAudio) {
  setObjectName(QStringLiteral("audioTools"));
  // The host may have no change signal, in which case the panel redraws only on new inputs and its
  // own loads.
  if (ChangeSignal* changes = host_.changes()) connect(changes, &ChangeSignal::changed, this, &AudioTools::hostChanged);
  // Draws the controls at once, without tracks; the load redraws when its reply is in.
  redraw();
  runDetached(load());
}

void AudioTools::setInputs(QString recordingId, bool hasAudio) {
  // The comparison has to come before the members are overwritten. A completion count that moved
  // means a run may have added a track, so the list is fetched again even for the same recording.
  const bool same = recordingId == recordingId_ && host_.noiseReduction().completions == seenNoise_ &&
                    host_.separation().completions == seenSeparation_;
  recordingId_ = std::move(recordingId);
  hasAudio_ = hasAudio;
  if (!same) {
    reply_.reset();
    // The snapshot holds neither the reply nor the error, just this counter. Raising it makes the
    // next redraw rebuild, so the old tracks disappear while the new list is on its way.
    ++loads_;
  }
  redraw();
  if (!same) runDetached(load());
}

void AudioTools::hostChanged() { setInputs(recordingId_, hasAudio_); }

QCoro::Task<> AudioTools::load() {
  // If a second load starts while the first waits, `generation_` goes from 1 to 2 and the first,
  // still holding 1, leaves without touching the panel.
  const int generation = ++generation_;
  // The counts are noted before the request goes out. A run that completes during the wait then
  // differs from them, and the next host change loads again.
  seenNoise_ = host_.noiseReduction().completions;
  seenSeparation_ = host_.separation().completions;
  const Lifetime life(this, [this, generation] { return generation == generation_; });
  Value command = Value::object();
  command.set("action", "list");
  command.set("id", recordingId_.toStdString());
  Value request = Value::object();
  request.set("op", "audio");
  request.set("command", std::move(command));
  std::optional<Value> reply;
  try {
    reply = co_await life(host_.backend().call(std::move(request)));
  } catch (...) {
    logCaught();
  }
  // Checked before members are touched, since the panel may be gone or a newer load may own them
  // by now.
  if (!life) co_return;
  if (reply) {
    reply_ = std::move(reply);
    error_.reset();
  } else {
    // `reply_` stays as it was, so tracks already listed remain on show beside the error.
    error_ = kLoadFailed;
  }
  ++loads_;
  redraw();
}

QCoro::Task<> AudioTools::use(std::optional<QString> trackId, bool always) {
  const Lifetime life(this);
  // The recording can change while the host applies the choice. In that case `setInputs` has
  // started a load of its own, and this one is skipped unless `always` is set.
  const QString recording = recordingId_;
  co_await life(host_.chooseAudio(recording, std::move(trackId)));
  if (always || recordingId_ == recording) co_await load();
}

// Collects what decides which controls exist, what they say and whether they are enabled. A value
// that `build` newly depends on must be added here too, or a change of it alone will not rebuild
// the panel. Progress is left out on purpose, because it changes with each step.
AudioTools::Shown AudioTools::shown() const {
  Shown now;
  now.busy = host_.busy();
  now.processing = host_.processingRunning();
  now.identifying = host_.identifyingSpeakers();
  now.available = host_.separationAvailable();
  now.hasAudio = hasAudio_;
  const DerivedAudioStatus noise = host_.noiseReduction();
  now.noiseHere = noise.recordingId == recordingId_;
  now.noiseRunning = noise.running;
  now.noisePaused = noise.paused;
  now.noiseMessage = noise.message;
  const DerivedAudioStatus separation = host_.separation();
  now.separationRunning = separation.running;
  now.separationHere = separation.recordingId == recordingId_;
  // A running separation's status changes in place.
  if (!separation.running) now.separationStatus = separation.status;
  now.separationMessage = separation.message;
  // The first entry is the original, which has no track id; the listed tracks follow in reply
  // order. Two tracks therefore give three entries.
  now.previewing.push_back(host_.previewing(recordingId_, std::nullopt));
  for (const Value& track : tracksOf(reply_ ? *reply_ : Value())) {
    now.previewing.push_back(host_.previewing(recordingId_, optionalRecordText(track, "id")));
  }
  now.loads = loads_;
  return now;
}

// Each step of a run changes only its progress: the panel keeps its
// controls, so assistive technology and the keyboard focus keep them too.
void AudioTools::redraw() {
  Shown now = shown();
  if (shown_ && *shown_ == now) {
    // The pointers are null while no such row is shown, hence the tests.
    if (noiseProgress_.bar) noiseProgress_.bar->setValue(progressValue(host_.noiseReduction().progress));
    const DerivedAudioStatus separation = host_.separation();
    if (separationProgress_.bar) separationProgress_.bar->setValue(progressValue(separation.progress));
    if (separationProgress_.text) separationProgress_.text->setText(separation.status);
    return;
  }
  shown_ = std::move(now);
  build();
}

// Adds a bar with a text and a cancel button below it, and returns the bar and the text so that
// `redraw` can update them in place.
AudioTools::Progress AudioTools::addProgress(double progress, const QString& text, const QString& name,
                                             std::function<void()> cancel) {
  Progress shown;
  shown.bar = new QProgressBar(this);
  shown.bar->setRange(0, 1000);
  shown.bar->setValue(progressValue(progress));
  shown.bar->setAccessibleName(name);
  column_->addWidget(shown.bar);
  auto* row = new QHBoxLayout;
  shown.text = new QLabel(text, this);
  row->addWidget(shown.text, 1);
  QPushButton* stop = flatButton(QStringLiteral("Cancel"), this);
  connect(stop, &QPushButton::clicked, this, [cancel] { cancel(); });
  row->addWidget(stop);
  column_->addLayout(row);
  return shown;
}

void AudioTools::build() {
  column_ = body_.begin();
  // These still point at the previous build's widgets. Clearing them keeps `redraw` off those when
  // no progress row is added this time.
  noiseProgress_ = separationProgress_ = Progress();
  // Turns null when the panel is destroyed, so callbacks handed to the host can tell whether it
  // still exists.
  const QPointer<AudioTools> self(this);
  const bool busy = host_.busy();
  const DerivedAudioStatus noise = host_.noiseReduction();
  const DerivedAudioStatus separation = host_.separation();
  const bool available = host_.separationAvailable();

  const Value empty;
  const Value& reply = reply_ ? *reply_ : empty;
  const std::vector<Value> tracks = tracksOf(reply);
  bool cleaned = false;
  for (const Value& track : tracks) {
    const std::optional<QString> kind = optionalRecordText(track, "kind");
    // A track that names no kind counts as cleaned as well; a track of another kind does not
    // change the button's text.
    cleaned = cleaned || !kind || *kind == QStringLiteral("noise_reduction");
  }
  const std::optional<QString> selected = optionalRecordText(reply, "selected");
  // Stays true when the reply selects an id that is not among its tracks. With "a" selected and an
  // empty list, the choices below still appear, so the user can pick something else.
  bool selectedMissing = selected.has_value();
  for (const Value& track : tracks) {
    if (optionalRecordText(track, "id") == selected) selectedMissing = false;
  }

  // The two tools wrap onto a second row where one is too narrow for both.
  auto* actions = new FlowLayout(nullptr);
  QPushButton* clean =
      themedButton(cleaned ? QStringLiteral("Clean again") : QStringLiteral("Reduce background noise"), "tonal", this);
  // A run on another recording blocks these buttons too, since `running` is tested here without
  // regard to whose run it is.
  clean->setEnabled(!busy && !noise.running && !separation.running && hasAudio_);
  AudioToolsHost* host = &host_;
  connect(clean, &QPushButton::clicked, this, [host, self] {
    if (self) host->reduceNoise(self->recordingId_);
  });
  actions->addWidget(clean);
  QPushButton* separate = themedButton(QStringLiteral("Separate voices"), "tonal", this);
  separate->setEnabled(!busy && !noise.running && !separation.running && !host_.processingRunning() &&
                       !host_.identifyingSpeakers() && hasAudio_ && available);
  connect(separate, &QPushButton::clicked, this, [host, self] {
    if (self) host->separateVoices(self->recordingId_);
  });
  actions->addWidget(separate);
  column_->addLayout(actions);
  column_->addWidget(wrappedLabel(kSeparationLine, "small", this));
  if (!available) {
    column_->addWidget(wrappedLabel(QStringLiteral("Voice separation is not available on this device yet."), nullptr,
                                    this));
  }

  if (!tracks.empty() || selectedMissing) {
    AudioTrackChoicesInputs in;
    in.tracks = tracks;
    in.selectedId = selected;
    in.enabled = !busy && !separation.running;
    // The preview callbacks keep the recording they were built for, even if `recordingId_` changes
    // later.
    const QString recording = recordingId_;
    in.previewing = [host, recording](const std::optional<QString>& trackId) {
      return host->previewing(recording, trackId);
    };
    in.preview = [host, self, recording](const std::optional<QString>& trackId) {
      // The same control starts and pauses: a track that is being previewed is paused instead of
      // started again.
      if (host->previewing(recording, trackId)) {
        host->pausePreview();
        return;
      }
      // The host gets a test for whether the preview is still wanted: it fails once the panel is
      // gone or shows another recording.
      host->preview(recording, trackId, [self, recording] { return self && self->recordingId_ == recording; });
    };
    in.use = [this](const std::optional<QString>& trackId) { runDetached(use(trackId)); };
    column_->addWidget(new AudioTrackChoices(std::move(in), this));
  }

  // Progress and messages appear only on the panel of the recording they belong to.
  if (separation.recordingId == recordingId_) {
    if (separation.running) {
      separationProgress_ = addProgress(separation.progress, separation.status,
                                        QStringLiteral("Voice separation progress"),
                                        [host] { host->cancelSeparation(); });
    } else if (!separation.status.isEmpty() && !separation.message) {
      column_->addWidget(wrappedLabel(separation.status, nullptr, this));
    }
    if (separation.message) column_->addWidget(wrappedLabel(*separation.message, nullptr, this));
  }
  if (noise.running && noise.recordingId == recordingId_) {
    // This text can be fixed at build time because `paused` is part of the snapshot, so a change
    // of it rebuilds the row.
    noiseProgress_ = addProgress(
        noise.progress,
        noise.paused ? QStringLiteral("Noise reduction paused") : QStringLiteral("Reducing noise on this device"),
        QStringLiteral("Noise reduction progress"), [host] { host->cancelNoiseReduction(); });
  }
  const Value* unavailable = recordMember(reply, "unavailable");
  if (unavailable && unavailable->is_array() && !unavailable->as_array().empty()) {
    column_->addWidget(
        wrappedLabel(QStringLiteral("A derived track is unavailable. The original is retained."), nullptr, this));
  }
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, this);
    error->setProperty("tone", QStringLiteral("error"));
    column_->addWidget(error);
    QPushButton* original = themedButton(QStringLiteral("Use original audio"), "text", this);
    original->setEnabled(!busy);
    // A null track id chooses the original. `always` makes the list load again even if the
    // recording changed meanwhile, and that load reads the current `recordingId_`.
    connect(original, &QPushButton::clicked, this, [this] { runDetached(use(std::nullopt, true)); });
    column_->addWidget(original, 0, Qt::AlignLeft);
  }
  if (noise.message && noise.recordingId == recordingId_) column_->addWidget(wrappedLabel(*noise.message, nullptr, this));
  body_.end();
}

}  // namespace zelvan::ui
