// The first-run flow of a new notebook, shown after the notebook was
// created and before the home screen: save the recovery key, let the
// included models install, allow the microphone and connect other devices,
// numbered 2 to 5 of 5. Whether the flow is still owed is kept in
// "onboarding.json" of the notebook root.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace zelvan::ui {

// "onboarding.json": {"complete":false} or {"complete":true}, nothing else.
inline const QString kOnboardingFile = QStringLiteral("onboarding.json");
QByteArray onboardingFileText(bool complete);
// Replaces the file whole through the small-file writer, flushed before it
// completes; fails as writeRootFile does.
QCoro::Task<> writeOnboardingFile(QString root, bool complete);
// Whether the file in `root` asks for the flow: only an object whose
// "complete" is exactly false does. No file, a damaged one or any other
// value means no flow.
bool onboardingPending(const QString& root);

// The five pills of the flow's position; the row is read as "Setup step N
// of 5".
class SetupStepIndicator final : public QWidget {
 public:
  explicit SetupStepIndicator(QWidget* parent = nullptr);
  // The step shown, 0 to 3.
  void setStep(int step);
  int step() const { return step_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int step_ = 0;
};

class OnboardingJourney final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    // The notebook's recovery key.
    std::function<QCoro::Task<std::string>()> readKey;
    // Asks for microphone access; whether it is allowed.
    std::function<QCoro::Task<bool>()> requestMicrophone;
    // Ends the flow: records completion and shows the home screen.
    std::function<QCoro::Task<>()> finish;
    // The models step's content and the devices step's content; the flow
    // takes them over. None gives an empty panel.
    QWidget* modelsPanel = nullptr;
    QWidget* devicesPanel = nullptr;
  };

  static constexpr int kSteps = 4;
  static inline const QString kFailed =
      QStringLiteral("Could not finish this step. Your notebook is retained. Try again.");

  explicit OnboardingJourney(Inputs inputs, QWidget* parent = nullptr);
  ~OnboardingJourney() override;

  int step() const { return step_; }
  const std::optional<QString>& shownKey() const { return shownKey_; }
  bool keySaved() const { return keySaved_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<bool>& microphone() const { return microphone_; }

 private:
  enum class Action { showKey, allowMicrophone, finish };

  QWidget* keyCard();
  QWidget* microphoneCard();
  QWidget* page(int step, QWidget* content);
  void go(int step);
  void main();
  void second();
  QCoro::Task<> act(Action action);
  void refresh();

  Inputs inputs_;
  int step_ = 0;
  std::optional<QString> shownKey_;
  bool keySaved_ = false;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<bool> microphone_;

  QToolButton* back_ = nullptr;
  SetupStepIndicator* indicator_ = nullptr;
  QLabel* counter_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* keyHint_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* showKey_ = nullptr;
  QCheckBox* saved_ = nullptr;
  QLabel* microphoneTitle_ = nullptr;
  QPushButton* allowMicrophone_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* main_ = nullptr;
  QPushButton* second_ = nullptr;
};

}  // namespace zelvan::ui
