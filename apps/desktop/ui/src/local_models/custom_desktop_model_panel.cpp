/*
 * Draws a form for a pasted model link and turns the last check's state into widgets. The
 * constructor builds the lasting controls once, and redraw() then rebuilds the part below them
 * from a fresh source_.read(), at construction and again on every change signal. User actions go
 * the other way: check(), choose() and the download button start a detached task on the source and
 * return at once, so results come back through the signal. Each of these actions asks locked()
 * first, since a control may still look enabled when the state has moved on.
 */
#include "local_models/custom_desktop_model_panel.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/change_signal.h"
#include "engine/waits.h"
#include "local_models/desktop_model_fit.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

// Keeps what follows the last slash, so "quants/M-Q4.gguf" gives "M-Q4.gguf"; a path without a
// slash comes back whole.
QString customFileName(const QString& path) { return path.section(QLatin1Char('/'), -1); }

// The line that names the model: its label, architecture, layers, trained
// context and whether it reads images.
QString customFitLine(const DesktopModelFit& fit) {
  QString line = fit.label + " · " + fit.metadata.architecture + " · " + QString::number(fit.metadata.blockCount) +
                 " layers";
  // The header may lack a trained context, and then this part of the line is left out. The count
  // is shown in units of 1024 tokens: 131072 reads "128K" and 32768 reads "32K".
  if (fit.metadata.contextLength) {
    line += " · trained context " + QString::number(*fit.metadata.contextLength / 1024) + "K";
  }
  line += fit.projector ? QStringLiteral(" · text and images") : QStringLiteral(" · text only");
  return line;
}

}  // namespace

// The source is moved into source_ first, and changes_ is then read from the member, not from the
// moved-from parameter. This relies on source_ being declared before changes_ in the class.
CustomDesktopModelPanel::CustomDesktopModelPanel(CustomDesktopModelSource source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)), changes_(source_.changes) {
  setObjectName(QStringLiteral("customDesktopModel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* group = new ExpandableGroup(
      kTitle, QStringLiteral("Checks GPU and system memory for a 128K-token context with an 8-bit KV cache before "
                             "downloading."),
      false, this);
  column->addWidget(group);
  QVBoxLayout* content = group->content();

  QLabel* linkLabel = styledLabel(kLinkLabel, "label", this);
  content->addWidget(linkLabel);
  link_ = new QLineEdit(this);
  linkLabel->setBuddy(link_);
  link_->setAccessibleName(kLinkLabel);
  link_->setPlaceholderText(kModelHubBase + QStringLiteral("/owner/repo or a .gguf file link"));
  connect(link_, &QLineEdit::returnPressed, this, &CustomDesktopModelPanel::check);
  content->addWidget(link_);

  auto* row = new QHBoxLayout;
  check_ = themedButton(QString(), "tonal", this);
  connect(check_, &QPushButton::clicked, this, &CustomDesktopModelPanel::check);
  row->addWidget(check_);
  checking_ = new QProgressBar(this);
  // An empty range makes the bar a busy indicator without a percentage, as a check reports no
  // progress.
  checking_->setRange(0, 0);
  checking_->setTextVisible(false);
  checking_->setMaximumSize(16, 16);
  checking_->setAccessibleName(QStringLiteral("Checking…"));
  row->addWidget(checking_);
  row->addStretch(1);
  content->addLayout(row);

  details_ = new QVBoxLayout;
  content->addLayout(details_);
  connect(source_.changes, &ChangeSignal::changed, this, &CustomDesktopModelPanel::redraw);
  // The first draw also gives the check button its text, which was created empty, and hides the
  // busy bar. It must come after details_ and the controls exist, because redraw() uses them
  // without null tests.
  redraw();
}

// The order matters: once the signal object is gone, the test stops there and source_.read() is
// not called.
bool CustomDesktopModelPanel::locked() const { return !changes_ || source_.read().locked; }

void CustomDesktopModelPanel::check() {
  if (locked()) return;
  runDetached(source_.check(link_->text(), std::nullopt));
}

void CustomDesktopModelPanel::choose(int index) {
  // A negative index is the combo box's "no entry" and names no file.
  if (locked() || index < 0) return;
  const CustomDesktopModelCheck now = source_.read();
  if (!now.candidates) return;
  const RemoteGgufCandidates& candidates = *now.candidates;
  // The index comes from the list as it was drawn, while the candidates are read anew, so it is
  // checked against the present listing before it is used.
  if (static_cast<std::size_t>(index) >= candidates.files.size()) return;
  // A panel made again after the listing has an empty field; its listed
  // repository stands for the link, so the listing is used again.
  QString link = link_->text();
  if (link.trimmed().isEmpty()) link = candidates.repository;
  runDetached(source_.check(link, candidates.files[static_cast<std::size_t>(index)]));
}

void CustomDesktopModelPanel::redraw() {
  // Clearing comes before the test of changes_, so once the notebook is gone no old estimate or
  // download button stays on screen.
  clearLayout(details_);
  if (!changes_) return;
  const CustomDesktopModelCheck now = source_.read();
  const bool isLocked = now.locked;
  const bool isChecking = now.checking;
  link_->setEnabled(!isLocked);
  check_->setText(isChecking ? QStringLiteral("Checking…") : QStringLiteral("Check fit"));
  check_->setEnabled(!isLocked);
  checking_->setVisible(isChecking);

  const std::optional<RemoteGgufCandidates>& candidates = now.candidates;
  // A repository with a single model file offers no choice, so the list appears from two files on.
  if (candidates && candidates->files.size() > 1) {
    QLabel* label = styledLabel(kFileLabel, "label", this);
    details_->addWidget(label);
    auto* files = new QComboBox(this);
    label->setBuddy(files);
    files->setObjectName("custom-gguf-" + candidates->revision);
    files->setAccessibleName(kFileLabel);
    files->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    files->setMinimumContentsLength(24);
    files->view()->setTextElideMode(Qt::ElideRight);
    int selected = -1;
    for (const RemoteGgufFile& file : candidates->files) {
      // Before addItem(), count() is the index this entry is about to get, so it can be remembered
      // as the selected one.
      if (now.file && now.file->path == file.path) selected = files->count();
      const QString entry = customFileName(file.path) + " · " + DesktopModelFit::gib(file.bytes);
      files->addItem(entry);
      files->setItemData(files->count() - 1, entry, Qt::ToolTipRole);
    }
    // Qt selects the first entry when items are added to an empty box. Setting -1 undoes that, so
    // no file looks chosen before the user has picked one.
    files->setCurrentIndex(selected);
    files->setEnabled(!isLocked);
    // activated comes from the user's choice and not from setCurrentIndex(), so redrawing the list
    // does not start another check.
    connect(files, &QComboBox::activated, this, &CustomDesktopModelPanel::choose);
    details_->addWidget(files);
    if (!now.file) {
      details_->addWidget(wrappedLabel(
          QStringLiteral("This repository has several quantizations. Choose one to check it."), "small", this));
    }
  }

  if (now.error) {
    QLabel* error = wrappedLabel(*now.error, nullptr, this);
    setStyleRole(error, "tone", QStringLiteral("error"));
    details_->addWidget(error);
  }

  if (const std::optional<DesktopModelFit>& fit = now.fit) {
    details_->addWidget(wrappedLabel(customFitLine(*fit), "label", this));
    details_->addWidget(wrappedLabel(fit->summary(), nullptr, this));
    if (fit->metadata.contextLength && *fit->metadata.contextLength < DesktopModelFit::kContextTokens) {
      details_->addWidget(wrappedLabel(QStringLiteral("Note: this model was trained for a shorter context than "
                                                      "128K tokens; llama.cpp will still allocate the requested "
                                                      "context."),
                                       "small", this));
    }
    // The button states the whole download, so the projector's bytes are added to the model's when
    // there is one.
    const std::int64_t downloadBytes = fit->file.bytes + (fit->projector ? fit->projector->bytes : 0);
    QPushButton* download = themedButton(
        fit->fits ? "Download " + DesktopModelFit::gib(downloadBytes) + " and use this model" : kDoesNotFit, "filled",
        this);
    setThemedIcon(download, Icon::download);
    download->setEnabled(fit->fits && !isLocked);
    connect(download, &QPushButton::clicked, this, [this]() {
      // The lock is asked again at the click, as it may have changed since the button was drawn.
      if (!locked()) runDetached(source_.install());
    });
    details_->addWidget(download, 0, Qt::AlignLeft);
    details_->addWidget(wrappedLabel(QStringLiteral("Memory figures are estimates from the GGUF header and the "
                                                    "current GPU/system reading. Available memory is checked again "
                                                    "before every run."),
                                     "small", this));
  }
}

}  // namespace zelvan::ui
