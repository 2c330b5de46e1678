/*
 * Draws a settings panel from one set of inputs: the model picker, the state of the picked model,
 * GPU advice and setup progress. The constructor and setInputs both lead to build, which empties
 * the layout and creates the controls from inputs_; setInputs skips it when the panel would look
 * the same. Click handlers look up their callback in inputs_ when they fire, so replaced callbacks
 * reach controls that were kept. The panel only reports a choice, and shows its result once the
 * owner passes new inputs.
 */
#include "local_models/desktop_model_selector.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Divides by 2^30 and keeps one decimal: 1610612736 bytes give "1.5", while 1000 bytes give "0.0".
QString gibibytes(std::int64_t bytes) { return QString::number(double(bytes) / 1073741824.0, 'f', 1); }

// A custom model also names its source, as in "Tiny · Q8_0 · Hugging Face"; a built-in one stops
// at the quantization, as in "Qwen3.5 4B · Q4".
QString selectorItemText(const DesktopModelSpec& spec) {
  return spec.label + " · " + spec.quantization + (spec.custom ? QStringLiteral(" · Hugging Face") : QString());
}

// What the panel shows from a recommendation.
QStringList recommendationShown(const std::optional<DesktopGpuSnapshot>& snapshot) {
  // The empty list differs from every list made below, which has at least three entries, so a
  // first snapshot always counts as a change.
  if (!snapshot) return {};
  const DesktopModelRecommendation recommendation = recommendDesktopModel(*snapshot);
  // Two snapshots that differ elsewhere but lead to these same values count as equal, and a
  // repeated GPU check then leaves the controls alone.
  QStringList shown{recommendation.spec.id, recommendation.reason, QString::number(recommendation.usableBytes)};
  if (recommendation.gpu) {
    shown << recommendation.gpu->label << QString::number(static_cast<int>(recommendation.gpu->memoryKind));
  }
  return shown;
}

// The two inputs show the same panel.
bool showsTheSame(const DesktopModelSelectorInputs& a, const DesktopModelSelectorInputs& b) {
  // The callbacks are left out because std::function values cannot be compared with each other and
  // the handlers read them late anyway. An input that build starts to draw must be added here, or
  // a change in it alone would leave the old panel on screen.
  return a.desktopModel == b.desktopModel && a.setupModelId == b.setupModelId && a.desktopModels == b.desktopModels &&
         a.specs == b.specs && a.busy == b.busy && a.checkingGpu == b.checkingGpu && a.setupRunning == b.setupRunning &&
         a.setupPaused == b.setupPaused && a.setupStatus == b.setupStatus && a.setupError == b.setupError &&
         recommendationShown(a.gpuSnapshot) == recommendationShown(b.gpuSnapshot);
}

}  // namespace

DesktopModelSelector::DesktopModelSelector(DesktopModelSelectorInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("desktopModelSelector"));
  layout_->setContentsMargins(0, 0, 0, 0);
  // build reads inputs_ and fills layout_, so it runs after both are set.
  build();
}

void DesktopModelSelector::setInputs(DesktopModelSelectorInputs inputs) {
  // The comparison has to come before the move, which overwrites the old inputs.
  const bool same = showsTheSame(inputs_, inputs);
  inputs_ = std::move(inputs);
  // The controls call the actions of the inputs they hold: the same values
  // keep them.
  if (!same) build();
}

void DesktopModelSelector::build() {
  clearLayout(layout_);
  const DesktopModelSelectorInputs& in = inputs_;
  // Without models the panel stays blank; front() below also needs at least one entry.
  if (in.specs.empty()) return;
  std::optional<DesktopModelRecommendation> recommendation;
  if (in.gpuSnapshot) recommendation = recommendDesktopModel(*in.gpuSnapshot);
  // The first model stands in when no model is chosen or the chosen id is not in the list.
  DesktopModelSpec selected = in.specs.front();
  for (const DesktopModelSpec& spec : in.specs) {
    if (in.desktopModel && spec.id == *in.desktopModel) {
      selected = spec;
      break;
    }
  }
  // Only an object stored under the id counts as installed; a missing key, another kind of value
  // or settings that are no object all count as not installed.
  const Value* record = in.desktopModels.is_object() ? in.desktopModels.find(selected.id.toStdString()) : nullptr;
  const bool installed = record != nullptr && record->is_object();

  QLabel* fieldLabel = styledLabel(kFieldLabel, "label", this);
  layout_->addWidget(fieldLabel);
  auto* field = new QComboBox(this);
  fieldLabel->setBuddy(field);
  field->setObjectName("desktop-model-" + selected.id);
  field->setAccessibleName(kFieldLabel);
  // Each row carries its id as item data, so the handler does not depend on the visible text.
  for (const DesktopModelSpec& spec : in.specs) field->addItem(selectorItemText(spec), spec.id);
  field->setCurrentIndex(field->findData(selected.id));
  field->setEnabled(!in.busy && !in.setupRunning);
  // activated fires for a choice by the user and not for setCurrentIndex, so building the panel
  // reports no selection.
  connect(field, &QComboBox::activated, this, [this, field](int index) {
    const QString id = field->itemData(index).toString();
    if (inputs_.onSelect) inputs_.onSelect(id);
  });
  layout_->addWidget(field);

  layout_->addWidget(wrappedLabel(QStringLiteral("Runs on this computer with the bundled llama.cpp runtime. Models "
                                                 "download once from Hugging Face; original notes and recordings "
                                                 "stay unchanged."),
                                  "small", this));
  QString line;
  if (installed) {
    line = selected.label + QStringLiteral(" installed");
    // No projector bytes means the model has no projector file, and attachments reach it as
    // extracted text.
    if (selected.projectorBytes < 1) line += QStringLiteral(" · text only (attachments use text extraction)");
  } else {
    line = selected.label + ": " + gibibytes(selected.modelBytes + selected.projectorBytes) +
           QStringLiteral(" GiB download when set up");
  }
  layout_->addWidget(wrappedLabel(line, nullptr, this));

  // The handlers keep their own copy of the id, since selected is gone once build returns.
  const QString selectedId = selected.id;
  // After an error the retry button at the end of the panel takes the place of this one.
  if (!installed && !in.setupRunning && !in.setupError) {
    QPushButton* download = themedButton(QStringLiteral("Download and set up selected model"), "filled", this);
    download->setEnabled(!in.busy);
    // Download uses the same callback as the picker; the panel has no separate action for starting
    // a setup.
    connect(download, &QPushButton::clicked, this, [this, selectedId]() {
      if (inputs_.onSelect) inputs_.onSelect(selectedId);
    });
    layout_->addWidget(download, 0, Qt::AlignLeft);
  }
  // A custom model can be removed whether or not it is installed, but not while a setup runs.
  if (selected.custom && !in.setupRunning) {
    QPushButton* remove = themedButton(QStringLiteral("Remove this Hugging Face model"), "text", this);
    remove->setEnabled(!in.busy);
    connect(remove, &QPushButton::clicked, this, [this, selectedId]() {
      if (inputs_.onRemove) inputs_.onRemove(selectedId);
    });
    layout_->addWidget(remove, 0, Qt::AlignLeft);
  }

  auto* row = new QHBoxLayout;
  if (recommendation) row->addWidget(styledLabel("Recommended: " + recommendation->spec.label, "label", this));
  row->addStretch(1);
  if (in.checkingGpu) {
    auto* checking = new QProgressBar(this);
    // An empty range makes Qt show a busy indicator without a percentage.
    checking->setRange(0, 0);
    checking->setTextVisible(false);
    checking->setMaximumSize(16, 16);
    checking->setAccessibleName(QStringLiteral("Checking GPU"));
    row->addWidget(checking);
    QPushButton* check = themedButton(QStringLiteral("Checking GPU"), "text", this);
    check->setEnabled(false);
    row->addWidget(check);
  } else {
    QPushButton* check = themedButton(QStringLiteral("Check GPU memory"), "text", this);
    setThemedIcon(check, Icon::refresh);
    check->setEnabled(!in.busy && !in.setupRunning);
    connect(check, &QPushButton::clicked, this, [this]() {
      if (inputs_.onRefreshGpu) inputs_.onRefreshGpu();
    });
    row->addWidget(check);
  }
  layout_->addLayout(row);

  if (recommendation) {
    layout_->addWidget(wrappedLabel(recommendation->reason, "small", this));
    if (recommendation->gpu) {
      QString gpu = recommendation->gpu->label + " · " + gibibytes(recommendation->usableBytes) +
                    QStringLiteral(" GiB available after reserve");
      if (recommendation->gpu->memoryKind == GpuMemoryKind::unified) gpu += QStringLiteral(" · shared memory");
      layout_->addWidget(wrappedLabel(gpu, "small", this));
    }
    // The button would change nothing when the recommended model is already selected.
    if (recommendation->spec.id != selected.id) {
      QPushButton* use = themedButton(QStringLiteral("Use recommended model"), "text", this);
      use->setEnabled(!in.busy && !in.setupRunning);
      const QString recommended = recommendation->spec.id;
      connect(use, &QPushButton::clicked, this, [this, recommended]() {
        if (inputs_.onSelect) inputs_.onSelect(recommended);
      });
      layout_->addWidget(use, 0, Qt::AlignLeft);
    }
  }
  layout_->addWidget(wrappedLabel(
      QStringLiteral("Recommendations are estimates. Available memory is checked again before processing."), "small",
      this));

  if (in.setupRunning) {
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setAccessibleName(in.setupPaused ? kPausedText : in.setupStatus);
    layout_->addWidget(progress);
    layout_->addWidget(wrappedLabel(in.setupPaused ? kPausedText : in.setupStatus, nullptr, this));
    // Cancel ignores busy and stays enabled for as long as the setup runs.
    QPushButton* cancel = themedButton(QStringLiteral("Cancel setup"), "text", this);
    connect(cancel, &QPushButton::clicked, this, [this]() {
      if (inputs_.onCancel) inputs_.onCancel();
    });
    layout_->addWidget(cancel, 0, Qt::AlignLeft);
  } else if (!in.setupStatus.isEmpty()) {
    layout_->addWidget(wrappedLabel(in.setupStatus, nullptr, this));
  }
  if (in.setupError) {
    QLabel* error = wrappedLabel(*in.setupError, nullptr, this);
    setStyleRole(error, "tone", QStringLiteral("error"));
    layout_->addWidget(error);
    QPushButton* retry = themedButton(QStringLiteral("Retry setup"), "text", this);
    retry->setEnabled(!in.busy);
    // The retry goes to the model whose setup failed, which need not be the selected one: with
    // qwen3.5-9b selected and qwen3.5-4b failed, it calls onSelect with qwen3.5-4b.
    const QString failed = in.setupModelId.value_or(selectedId);
    connect(retry, &QPushButton::clicked, this, [this, failed]() {
      if (inputs_.onSelect) inputs_.onSelect(failed);
    });
    layout_->addWidget(retry, 0, Qt::AlignLeft);
  }
}

}  // namespace zelvan::ui
