/*
 * Builds the source picker and keeps it a plain view of the last inputs: the constructor creates
 * the fixed widgets, and refresh writes the chips, description, notices and button from inputs_.
 * setInputs replaces those inputs and refreshes. A click travels the other way: choose puts the
 * chips back as the inputs have them and hands the source to onChanged, so the selection moves
 * once the caller passes new inputs. The texts and the button's visibility come from static
 * functions of the inputs, which need no widget.
 */
#include "capture/capture_source_selector.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "records/note.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"

namespace zelvan::ui {

namespace source_selector_parts {

// Must stay in the order of the CaptureSource enumerators: chips_ is filled in this order, while
// chip() uses the enumerator's value as the index. CaptureSource::computer is 1 in both.
constexpr CaptureSource kOrder[] = {CaptureSource::microphone, CaptureSource::computer,
                                    CaptureSource::microphoneAndComputer};

QString chipLabel(CaptureSource source) {
  switch (source) {
    case CaptureSource::microphone:
      return QStringLiteral("Microphone");
    case CaptureSource::computer:
      return QStringLiteral("Computer audio");
    case CaptureSource::microphoneAndComputer:
      return QStringLiteral("Microphone & computer");
  }
  return {};
}

bool needsComputer(CaptureSource source) { return source != CaptureSource::microphone; }

// The permission of a kind; absent reads as nothing to ask.
CapturePermission permissionOf(const CaptureSourceSelectorInputs& inputs, const QString& kind) {
  const auto found = inputs.permissions.find(kind);
  return found == inputs.permissions.end() ? CapturePermission::notRequired : found->second;
}

// Undecided states do not count as blocked: notices answers them with the prompt line, and "Check
// again" is not offered for them.
bool blocked(CapturePermission permission) {
  return permission == CapturePermission::denied || permission == CapturePermission::restricted;
}

}  // namespace source_selector_parts

CaptureSourceSelector::CaptureSourceSelector(CaptureSourceSelectorInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  using namespace source_selector_parts;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(styledLabel(QStringLiteral("Record from"), "label", this));
  // Made without a parent widget because this widget already has column as its layout; addLayout
  // below takes the row over.
  auto* chipRow = new FlowLayout(nullptr, 4);
  for (int i = 0; i < 3; ++i) {
    const CaptureSource source = kOrder[i];
    chips_[i] = choiceChip(chipLabel(source), this);
    announceAsChoice(chips_[i]);
    chips_[i]->setObjectName(QStringLiteral("capture-source-") + captureSourceName(source));
    // Clicking the chip that is already checked can toggle it too, so the handler ignores the new
    // state and passes the chip's own source. The refresh in choose then restores the check mark.
    connect(chips_[i], &QPushButton::toggled, this, [this, source] { choose(source); });
    chipRow->addWidget(chips_[i]);
  }
  column->addLayout(chipRow);
  description_ = styledLabel(QString(), "small", this);
  description_->setObjectName(QStringLiteral("description"));
  description_->setWordWrap(true);
  column->addWidget(description_);
  noticeColumn_ = new QVBoxLayout;
  noticeColumn_->setSpacing(4);
  column->addLayout(noticeColumn_);
  checkAgain_ = themedButton(QStringLiteral("Check again"), "text", this);
  // Looks the callback up at the click, so the one from the latest setInputs is called.
  connect(checkAgain_, &QPushButton::clicked, this, [this] {
    if (inputs_.onCheckAgain) inputs_.onCheckAgain();
  });
  column->addWidget(checkAgain_, 0, Qt::AlignLeft);
  // Comes last because refresh writes to the chips, the description and the button created above.
  refresh();
}

void CaptureSourceSelector::setInputs(CaptureSourceSelectorInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

QString CaptureSourceSelector::description(CaptureSource source, bool checking) {
  if (checking) return QStringLiteral("Checking computer audio\u2026");
  switch (source) {
    case CaptureSource::microphoneAndComputer:
      return QStringLiteral("Keeps microphone and computer audio separate in one note. Headphones help avoid echo.");
    case CaptureSource::computer:
      return QStringLiteral("Record sound playing on this computer.");
    case CaptureSource::microphone:
      break;
  }
  return QStringLiteral("Record audio from this device\u2019s microphone.");
}

QStringList CaptureSourceSelector::notices(const CaptureSourceSelectorInputs& inputs) {
  using namespace source_selector_parts;
  QStringList lines;
  if (inputs.checking) return lines;
  // Said even when the microphone alone is chosen, since it explains why the two computer chips
  // are disabled.
  if (!inputs.computerAvailable) {
    lines << (inputs.issue ? captureSourceGuidance(*inputs.issue, QStringLiteral("system_audio"))
                           : QStringLiteral("Computer audio is unavailable on this device."));
  }
  // Collected in a flag so that two undecided kinds give one prompt, placed after the lines about
  // blocked kinds.
  bool undecided = false;
  for (const QString& kind : captureSourceList(inputs.source)) {
    const QString label = captureSourceLabel(kind);
    switch (permissionOf(inputs, kind)) {
      case CapturePermission::denied:
        lines << label + QStringLiteral(" permission is off. Allow access in system privacy settings, then check again.");
        break;
      case CapturePermission::restricted:
        lines << captureSourceGuidance(CaptureSourceIssue::permissionRestricted, kind);
        break;
      case CapturePermission::notDetermined:
      case CapturePermission::unknown:
        undecided = true;
        break;
      case CapturePermission::granted:
      case CapturePermission::notRequired:
        break;
    }
  }
  if (undecided) lines << QStringLiteral("Allow audio access if prompted when recording starts.");
  return lines;
}

bool CaptureSourceSelector::offersCheckAgain(const CaptureSourceSelectorInputs& inputs) {
  using namespace source_selector_parts;
  if (inputs.checking) return false;
  // Asking again can bring the computer chips back, so the button is offered here whatever source
  // is chosen.
  if (!inputs.computerAvailable) return true;
  for (const QString& kind : captureSourceList(inputs.source)) {
    if (blocked(permissionOf(inputs, kind))) return true;
  }
  return false;
}

QPushButton* CaptureSourceSelector::chip(CaptureSource source) const {
  return chips_[static_cast<int>(source)];
}

QStringList CaptureSourceSelector::shownNotices() const {
  QStringList shown;
  for (QLabel* label : noticeLabels_) shown << label->text();
  return shown;
}

void CaptureSourceSelector::refresh() {
  using namespace source_selector_parts;
  for (int i = 0; i < 3; ++i) {
    const CaptureSource source = kOrder[i];
    // Must not emit toggled: that signal leads to choose, which would call refresh again and
    // report a choice nobody made.
    setCheckedQuietly(chips_[i], source == inputs_.source);
    // With canRecord set and no computer audio, only the microphone chip is enabled. A chip can be
    // checked and disabled at once.
    chips_[i]->setEnabled(inputs_.canRecord && (!needsComputer(source) || inputs_.computerAvailable));
  }
  description_->setText(description(inputs_.source, inputs_.checking));
  const QStringList lines = notices(inputs_);
  // Labels are reused, and only the difference is deleted or added at the end: going from two
  // lines to one drops the last label and rewrites the first. noticeLabels_ and the layout so keep
  // the same order.
  while (noticeLabels_.size() > static_cast<std::size_t>(lines.size())) {
    delete noticeLabels_.back();
    noticeLabels_.pop_back();
  }
  while (noticeLabels_.size() < static_cast<std::size_t>(lines.size())) {
    auto* label = styledLabel(QString(), "small", this);
    label->setObjectName(QStringLiteral("notice"));
    label->setWordWrap(true);
    noticeColumn_->addWidget(label);
    noticeLabels_.push_back(label);
  }
  for (qsizetype i = 0; i < lines.size(); ++i) noticeLabels_[static_cast<std::size_t>(i)]->setText(lines[i]);
  // Visibility follows the permissions and availability, while canRecord only enables: during a
  // recording the button can stay in view, disabled.
  checkAgain_->setVisible(offersCheckAgain(inputs_));
  checkAgain_->setEnabled(inputs_.canRecord);
}

void CaptureSourceSelector::choose(CaptureSource source) {
  // The chips show the inputs, not the click: the caller's new inputs move
  // the selection.
  refresh();
  if (inputs_.onChanged) inputs_.onChanged(source);
}

}  // namespace zelvan::ui
