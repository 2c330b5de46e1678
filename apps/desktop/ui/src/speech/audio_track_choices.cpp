/*
 * Builds the list of audio variants once, in the constructor, from the inputs it is handed. It
 * first numbers the separation runs and looks for the selected track, then adds a row for the
 * original and one for each track, and last the warnings gathered on the way. Clicks go back
 * through the callbacks in the inputs with the row's track id. Nothing here updates a row
 * afterwards, so a new state needs a new widget.
 */
#include "speech/audio_track_choices.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "engine/engine_record.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// A track without quality data, without this count or with a count that is no number reads as 0,
// and so raises no warning.
std::int64_t qualityCount(const Value& track, std::string_view key) {
  const Value* quality = recordMember(track, "quality");
  const Value* count = quality ? recordMember(*quality, key) : nullptr;
  return count ? count->to_i64().value_or(0) : 0;
}

}  // namespace

QString audioTrackLabel(const Value& track) {
  const std::optional<QString> kind = optionalRecordText(track, "kind");
  if (kind == QStringLiteral("voice_isolation")) {
    const Value* index = recordMember(track, "output_index");
    // The stored type decides: the integer 2 gives "Voice 2", while the text "2" gives "Voice ?".
    const std::optional<std::int64_t> number = index && index->is_integer() ? index->to_i64() : std::nullopt;
    return QStringLiteral("Voice ") + (number ? QString::number(*number) : QStringLiteral("?"));
  }
  if (!kind || *kind == QStringLiteral("noise_reduction")) return QStringLiteral("Noise-reduced audio");
  return QStringLiteral("Derived audio");
}

AudioTrackChoices::AudioTrackChoices(AudioTrackChoicesInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Groups in the order of their first track, which fixes the run numbers: g1, g1, g2, g2 gives
  // runs 1 and 2.
  QStringList runs;
  for (const Value& track : inputs_.tracks) {
    const std::optional<QString> group = optionalRecordText(track, "group_id");
    if (group && !runs.contains(*group)) runs << *group;
  }
  // No selection means the original, which has a row of its own, so it counts as found.
  bool selectedFound = !inputs_.selectedId;
  for (const Value& track : inputs_.tracks) {
    if (optionalRecordText(track, "id") == inputs_.selectedId) selectedFound = true;
  }
  addRow(column, QStringLiteral("Original audio"), QString(), std::nullopt, !inputs_.selectedId);
  bool uncertain = false;
  bool clipped = false;
  for (const Value& track : inputs_.tracks) {
    const std::optional<QString> id = optionalRecordText(track, "id");
    QString subtitle;
    if (optionalRecordText(track, "kind") == QStringLiteral("voice_isolation")) {
      subtitle = QStringLiteral("Separated voices");
      const std::optional<QString> group = optionalRecordText(track, "group_id");
      if (runs.size() >= 2 && group) subtitle += QStringLiteral(" · run ") + QString::number(runs.indexOf(*group) + 1);
    }
    // A track without an id passes an empty text, since none would stand for the original. The `id
    // &&` test keeps such a track from showing as in use when nothing is selected.
    addRow(column, audioTrackLabel(track), subtitle, id.value_or(QString()), id && id == inputs_.selectedId);
    // Gathered over all tracks, so that each warning appears once however many tracks carry it.
    uncertain = uncertain || qualityCount(track, "uncertain_transitions") > 0;
    clipped = clipped || qualityCount(track, "clipped_samples") > 0;
  }
  if (!selectedFound) {
    column->addWidget(wrappedLabel(
        QStringLiteral("The selected audio is unavailable. Choose another track or the original."), nullptr, this));
  }
  if (uncertain) {
    column->addWidget(wrappedLabel(
        QStringLiteral("Some voice assignments are uncertain. Listen before choosing a track."), "small", this));
  }
  if (clipped) {
    column->addWidget(wrappedLabel(QStringLiteral("Some audio peaks were limited during separation."), "small", this));
  }
  column->addWidget(wrappedLabel(
      QStringLiteral("Preview to compare. Use changes playback and new transcriptions; saved transcripts stay "
                     "unchanged."),
      "small", this));
}

void AudioTrackChoices::addRow(QVBoxLayout* column, const QString& title, const QString& subtitle,
                               const std::optional<QString>& trackId, bool inUse) {
  auto* row = new QHBoxLayout;
  auto* preview = new QToolButton(this);
  const bool playing = inputs_.previewing && inputs_.previewing(trackId);
  const QString tip = playing ? QStringLiteral("Pause preview") : QStringLiteral("Preview ") + title;
  setThemedIcon(preview, playing ? Icon::pause : Icon::play);
  preview->setToolTip(tip);
  preview->setAccessibleName(tip);
  preview->setEnabled(inputs_.enabled);
  // The click handler holds its own copies of the callback and the id, so it does not read
  // `inputs_` when it runs, even if the callback leads to this widget being replaced.
  const auto onPreview = inputs_.preview;
  connect(preview, &QToolButton::clicked, this, [onPreview, trackId] {
    if (onPreview) onPreview(trackId);
  });
  row->addWidget(preview);
  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel(title, this));
  if (!subtitle.isEmpty()) texts->addWidget(styledLabel(subtitle, "small", this));
  row->addLayout(texts, 1);
  QPushButton* use = themedButton(inUse ? QStringLiteral("In use") : QStringLiteral("Use"), "text", this);
  // Named by its text; the variant it chooses is its description, and its
  // object name, which stays as the text turns to "In use".
  use->setAccessibleName(use->text());
  use->setObjectName(QStringLiteral("use-") + trackId.value_or(QStringLiteral("original")));
  use->setAccessibleDescription((inUse ? QStringLiteral("In use: ") : QStringLiteral("Use ")) + title);
  // The variant in use cannot be chosen again, even while the list is enabled.
  use->setEnabled(inputs_.enabled && !inUse);
  const auto onUse = inputs_.use;
  connect(use, &QPushButton::clicked, this, [onUse, trackId] {
    if (onUse) onUse(trackId);
  });
  row->addWidget(use);
  column->addLayout(row);
}

}  // namespace zelvan::ui
