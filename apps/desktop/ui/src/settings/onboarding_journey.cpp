/*
 * Leads a new notebook's owner through four setup steps and reads and writes the small file that
 * says whether they are still owed. The flow keeps its state in plain members; the handlers change
 * those and then call refresh, which copies the whole state to the widgets. Work that has to be
 * awaited goes through act, which lets one action run at a time and turns any exception into the
 * error line. The flow doesn't write the file itself: ending it is left to the finish input.
 */
#include "settings/onboarding_journey.h"

#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string.h>

#include "engine/lifetime.h"
#include "engine/root_files.h"
#include "json/parse.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace onboarding_parts {

struct StepTexts {
  QString heading;
  QString text;
  QString main;
  QString second;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order is the order of the steps.
const StepTexts& texts(int step) {
  static const StepTexts steps[OnboardingJourney::kSteps] = {
      {QStringLiteral("Keep a way back in"),
       QStringLiteral("Your notebook is encrypted. Save its recovery key somewhere private. An account password "
                      "cannot replace it."),
       QStringLiteral("Continue"), QStringLiteral("Set up later")},
      {QStringLiteral("Set up on-device AI"),
       QStringLiteral("Included models install on this device. You can keep working while setup finishes; recording "
                      "takes priority."),
       QStringLiteral("Continue"), QStringLiteral("Record now, continue setup later")},
      {QStringLiteral("Ready to listen"),
       QStringLiteral("Microphone access is needed only when you record. Your original audio is saved on this "
                      "device."),
       QStringLiteral("Continue"), QStringLiteral("Set up later")},
      {QStringLiteral("Connect your devices"),
       QStringLiteral("An active account introduces your devices. Notes and processing travel directly between "
                      "approved devices. You can use local notes without signing in."),
       QStringLiteral("Open my notebook"), QStringLiteral("Use this device for now")},
  };
  // A step out of range gets the nearest one: -1 gives the first entry and 4 the last.
  return steps[std::clamp(step, 0, OnboardingJourney::kSteps - 1)];
}

// A card's icon in the primary colour of the theme it is shown in.
class CardIcon final : public QLabel {
 public:
  CardIcon(Icon icon, QWidget* parent) : QLabel(parent), icon_(icon) { paint(); }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // The pixmap has its colour drawn in and doesn't follow the theme by itself, so it is made
    // anew when the style or palette changes.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) paint();
  }

 private:
  void paint() {
    const ThemeColors colours = themeColors(themeBrightness(this).value_or(Brightness::light));
    setPixmap(makeIcon(icon_, colours.primary, 28).pixmap(28, 28));
  }
  Icon icon_;
};

// A card with an icon at its head.
QFrame* card(Icon icon, QWidget* parent, QVBoxLayout*& body) {
  auto* frame = new QFrame(parent);
  frame->setProperty("role", QStringLiteral("card"));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(20, 20, 20, 20);
  row->setSpacing(16);
  row->addWidget(new CardIcon(icon, frame), 0, Qt::AlignTop);
  // Handed back through the reference parameter for the caller to fill. It has no parent until
  // addLayout below gives it to the row, and so to the frame.
  body = new QVBoxLayout;
  body->setSpacing(12);
  row->addLayout(body, 1);
  return frame;
}

}  // namespace onboarding_parts

QByteArray onboardingFileText(bool complete) {
  return complete ? QByteArrayLiteral("{\"complete\":true}") : QByteArrayLiteral("{\"complete\":false}");
}

// The root is taken by value so that the coroutine has its own copy; a reference could dangle once
// the caller has gone on while the write is pending.
QCoro::Task<> writeOnboardingFile(QString root, bool complete) {
  co_await writeRootFile(std::move(root), kOnboardingFile, onboardingFileText(complete));
}

bool onboardingPending(const QString& root) {
  QFile file(root + QLatin1Char('/') + kOnboardingFile);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = file.readAll();
  // The view points into `text`, which therefore has to stay alive and unchanged while it is
  // parsed.
  const auto parsed = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
  if (!parsed || !parsed->is_object()) return false;
  const core::json::Value* complete = parsed->find("complete");
  // The type is tested before as_bool is called. {"complete":null} has the member but no boolean,
  // so it ends here as false, just as {} does with no member at all.
  return complete && complete->is_bool() && !complete->as_bool();
}

// The indicator.

SetupStepIndicator::SetupStepIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("setupStepIndicator"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setStep(0);
}

void SetupStepIndicator::setStep(int step) {
  step_ = std::clamp(step, 0, OnboardingJourney::kSteps - 1);
  // The flow starts at the second of five stages, so step 0 is read as "Setup step 2 of 5" and
  // step 3 as "Setup step 5 of 5".
  setAccessibleName(QStringLiteral("Setup step %1 of 5").arg(step_ + 2));
  update();
}

// Four pills of 8, the wide one of 24 and four gaps of 6 make 80 by 8. The numbers have to match
// those in paintEvent.
QSize SetupStepIndicator::sizeHint() const { return {4 * 8 + 24 + 4 * 6, 8}; }

void SetupStepIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colours = themeColors(themeBrightness(this).value_or(Brightness::light));
  // The first pill stands for the stage before this flow, so it is filled at every step. At step 0
  // pills 0 and 1 are filled, pill 1 is the wide one, and the pills start at 0, 14, 44, 58 and 72.
  const int current = step_ + 1;
  double x = 0;
  for (int pill = 0; pill < 5; ++pill) {
    const double width = pill == current ? 24 : 8;
    painter.setPen(Qt::NoPen);
    painter.setBrush(pill <= current ? colours.primary : colours.outlineVariant);
    painter.drawRoundedRect(QRectF(x, (height() - 8) / 2.0, width, 8), 4, 4);
    x += width + 6;
  }
}

// The flow.

OnboardingJourney::OnboardingJourney(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  setProperty("surface", QStringLiteral("screen"));
  auto* outer = new QHBoxLayout(this);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  column->setMaximumWidth(560);
  // The large stretch gives the column nearly all the width until it reaches its maximum of 560;
  // beyond that the two side stretches share the rest and keep it centred.
  outer->addWidget(column, 100);
  outer->addStretch(1);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);

  auto* top = new QHBoxLayout;
  back_ = new QToolButton(column);
  setThemedIcon(back_, Icon::back);
  back_->setToolTip(QStringLiteral("Previous setup step"));
  back_->setAccessibleName(back_->toolTip());
  connect(back_, &QToolButton::clicked, this, [this] { go(step_ - 1); });
  top->addWidget(back_);
  indicator_ = new SetupStepIndicator(column);
  top->addWidget(indicator_, 0, Qt::AlignVCenter);
  top->addStretch(1);
  counter_ = new QLabel(column);
  counter_->setProperty("textStyle", QStringLiteral("tabular"));
  top->addWidget(counter_);
  layout->addLayout(top);

  pages_ = new QStackedWidget(column);
  // Pages are added in step order because refresh uses step_ as the page index. keyCard and
  // microphoneCard also set the widget members that refresh writes to, so both have to run before
  // it.
  pages_->addWidget(page(0, keyCard()));
  pages_->addWidget(page(1, inputs_.modelsPanel ? inputs_.modelsPanel : new QWidget));
  pages_->addWidget(page(2, microphoneCard()));
  pages_->addWidget(page(3, inputs_.devicesPanel ? inputs_.devicesPanel : new QWidget));
  layout->addWidget(pages_, 1);

  errorLabel_ = wrappedLabel(kFailed, nullptr, column);
  errorLabel_->setProperty("tone", QStringLiteral("error"));
  layout->addWidget(errorLabel_);

  // Both buttons start without a label, since refresh sets the current step's texts.
  main_ = themedButton(QString(), "filled", column);
  connect(main_, &QPushButton::clicked, this, &OnboardingJourney::main);
  layout->addWidget(main_);
  second_ = themedButton(QString(), "text", column);
  connect(second_, &QPushButton::clicked, this, &OnboardingJourney::second);
  layout->addWidget(second_);
  // Comes last because refresh uses nearly every widget made above without testing for null.
  refresh();
}

OnboardingJourney::~OnboardingJourney() = default;

QWidget* OnboardingJourney::page(int step, QWidget* content) {
  const onboarding_parts::StepTexts& texts = onboarding_parts::texts(step);
  auto* page = new QWidget;
  const bool last = step == kSteps - 1;
  // The devices panel fills the rest of the height; the other steps scroll.
  QVBoxLayout* column = last ? new QVBoxLayout(page) : scrollingColumn(page);
  // The labels' parent is the widget that the layout belongs to. On the last step that is the page
  // itself; on the others it comes from scrollingColumn.
  QWidget* body = column->parentWidget();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(wrappedLabel(texts.heading, "headline", body));
  column->addWidget(wrappedLabel(texts.text, nullptr, body));
  column->addWidget(content, last ? 1 : 0);
  // Takes up the spare height so that short content stays at the top. On the last step the content
  // has the stretch instead.
  if (!last) column->addStretch(1);
  return page;
}

QWidget* OnboardingJourney::keyCard() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  QVBoxLayout* body = nullptr;
  column->addWidget(onboarding_parts::card(Icon::key, content, body));
  keyHint_ = wrappedLabel(
      QStringLiteral("This app uses a recovery key. Keep the complete key exactly as shown."), nullptr, content);
  body->addWidget(keyHint_);
  key_ = readOnlyText(QStringLiteral("Recovery key"), content);
  body->addWidget(key_, 0, Qt::AlignLeft);
  showKey_ = themedButton(QString(), "outlined", content);
  // A click handler can't await, so the task runs on its own. act catches what the input throws.
  connect(showKey_, &QPushButton::clicked, this, [this] { runDetached(act(Action::showKey)); });
  body->addWidget(showKey_, 0, Qt::AlignLeft);

  saved_ = new QCheckBox(QStringLiteral("I saved my recovery key somewhere private"), content);
  connect(saved_, &QCheckBox::toggled, this, [this](bool on) {
    // The flag is stored before refresh, which derives both the box and the main button from it.
    keySaved_ = on;
    refresh();
  });
  column->addWidget(saved_);
  column->addWidget(wrappedLabel(
      QStringLiteral("You can return to Recovery in settings. Keep an encrypted backup too."), "small", content));
  return content;
}

QWidget* OnboardingJourney::microphoneCard() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* body = nullptr;
  column->addWidget(onboarding_parts::card(Icon::microphone, content, body));
  microphoneTitle_ = styledLabel(QString(), "title", content);
  body->addWidget(microphoneTitle_);
  body->addWidget(wrappedLabel(
      QStringLiteral("Permission does not start a recording. Notifications and background controls follow this "
                     "device’s settings."),
      nullptr, content));
  allowMicrophone_ = themedButton(QStringLiteral("Allow microphone"), "outlined", content);
  connect(allowMicrophone_, &QPushButton::clicked, this, [this] { runDetached(act(Action::allowMicrophone)); });
  body->addWidget(allowMicrophone_, 0, Qt::AlignLeft);
  return content;
}

void OnboardingJourney::go(int step) {
  // Callers pass step_ - 1 or step_ + 1 unchecked; -1 and 4 are dropped here, as is any move while
  // an action runs.
  if (busy_ || step < 0 || step >= kSteps) return;
  step_ = step;
  refresh();
}

void OnboardingJourney::main() {
  if (step_ == 0 && !keySaved_) return;
  if (step_ == kSteps - 1) {
    runDetached(act(Action::finish));
    return;
  }
  go(step_ + 1);
}

void OnboardingJourney::second() {
  // The second button has two meanings. On steps 0 and 2 it moves on, and for step 0 that works
  // without the key having been saved; on steps 1 and 3 it ends the whole flow.
  if (step_ == 1 || step_ == kSteps - 1) {
    runDetached(act(Action::finish));
    return;
  }
  go(step_ + 1);
}

QCoro::Task<> OnboardingJourney::act(Action action) {
  // Tested and set before the first wait, so a second click can't start another action alongside
  // this one.
  if (busy_) co_return;
  // The widget may be destroyed during any wait below. After a wait, members may be touched only
  // once `life` has been tested.
  const Lifetime life(this);
  busy_ = true;
  error_.reset();
  // Disables the controls and hides an earlier error before the wait begins.
  refresh();
  bool failed = false;
  try {
    switch (action) {
      case Action::showKey: {
        // Not through the tie: the key is wiped here even once the flow has gone.
        std::string key = co_await inputs_.readKey();
        // The flow keeps its own copy, so that going back to the first step shows the key again
        // without another read.
        if (life) shownKey_ = QString::fromStdString(key);
        // Used instead of memset, which the compiler may leave out for memory that isn't read
        // again. `key` lives in the coroutine's frame, so this needs no member of the widget.
        explicit_bzero(key.data(), key.size());
        break;
      }
      case Action::allowMicrophone:
        // A refusal is an answer, not a failure: it stores false and shows no error. If the
        // request throws, the earlier answer stays.
        microphone_ = co_await life(inputs_.requestMicrophone());
        break;
      case Action::finish:
        co_await life(inputs_.finish());
        break;
    }
  } catch (...) {
    // Noted in a local because the widget may be gone by now; error_ is set after the test below.
    failed = true;
  }
  // Finishing may have taken the flow off the screen.
  if (!life) co_return;
  // Every failure shows the same sentence; the exception's own message isn't used. step_ is left
  // alone, so the same button can try again.
  if (failed) error_ = kFailed;
  busy_ = false;
  refresh();
}

void OnboardingJourney::refresh() {
  const onboarding_parts::StepTexts& texts = onboarding_parts::texts(step_);
  back_->setEnabled(step_ > 0 && !busy_);
  indicator_->setStep(step_);
  counter_->setText(QStringLiteral("%1/5").arg(step_ + 2));
  pages_->setCurrentIndex(step_);

  keyHint_->setVisible(!shownKey_);
  key_->setVisible(shownKey_.has_value());
  key_->setText(shownKey_.value_or(QString()));
  showKey_->setText(shownKey_ ? QStringLiteral("Show key again") : QStringLiteral("Show my recovery key"));
  showKey_->setEnabled(!busy_);
  // The box can't be ticked before a key has been shown.
  saved_->setEnabled(shownKey_.has_value());
  // A plain setChecked that changes the box would emit toggled, whose handler calls refresh again.
  setCheckedQuietly(saved_, keySaved_);

  // Three states: empty means not asked yet, or no answer so far; otherwise the value is the last
  // answer.
  if (!microphone_) {
    microphoneTitle_->setText(QStringLiteral("Microphone"));
  } else {
    microphoneTitle_->setText(*microphone_ ? QStringLiteral("Microphone allowed")
                                           : QStringLiteral("Microphone is not allowed yet"));
  }
  allowMicrophone_->setEnabled(!busy_);

  errorLabel_->setVisible(error_.has_value());
  if (error_) errorLabel_->setText(*error_);

  main_->setText(texts.main);
  // The saved key matters on step 0 alone. With the box unticked the button is off there and on
  // for the other steps, unless an action is running.
  main_->setEnabled(!busy_ && (step_ != 0 || keySaved_));
  second_->setText(texts.second);
  second_->setEnabled(!busy_);
}

}  // namespace zelvan::ui
