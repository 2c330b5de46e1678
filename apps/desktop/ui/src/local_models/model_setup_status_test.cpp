/*
 * Drives the banner through idle, running, paused, failed and finished setups with a scripted
 * state. The fixture changes its values first and emits `changed` last, because the banner reads
 * them during the signal. After each step the test compares the text, the bar and the accessible
 * names.
 */
#include "local_models/model_setup_status.h"

#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "engine/cooperative_work.h"
#include "qt_test.h"

using zelvan::ui::CooperativeWork;
using zelvan::ui::ModelSetupStatus;

namespace setup_fixture {

// A setup whose values the test sets, announcing each change.
class ScriptedSetup final : public zelvan::ui::ModelSetupState {
 public:
  bool running() const override { return running_; }
  QString status() const override { return status_; }
  std::optional<QString> error() const override { return error_; }
  const CooperativeWork* currentWork() const override { return work_.get(); }

  void start() {
    running_ = true;
    error_.reset();
    status_ = "Preparing installed models";
    work_ = std::make_unique<CooperativeWork>();
    emit changed();
  }
  // A failure keeps the last step as the status, while success replaces it with a final line. The
  // token goes in both cases, as none may exist between runs.
  void finish(std::optional<QString> error) {
    running_ = false;
    status_ = error ? status_ : QStringLiteral("Included models are ready");
    error_ = std::move(error);
    work_.reset();
    emit changed();
  }
  // Needs a started setup: the token exists only between `start` and `finish`.
  void pauseForCapture() {
    work_->pause();
    emit changed();
  }
  void resumeAfterCapture() {
    work_->resume();
    emit changed();
  }

 private:
  bool running_ = false;
  QString status_;
  std::optional<QString> error_;
  std::unique_ptr<CooperativeWork> work_;
};

const QString kFailure =
    "Model setup could not finish. Free storage and retry Restore bundled models. Recording and saved notes remain "
    "available.";

}  // namespace setup_fixture

using namespace setup_fixture;

class ModelSetupStatusTest : public QObject {
  Q_OBJECT

 private slots:
  void theBannerFollowsTheRuns() {
    ScriptedSetup setup;
    ModelSetupStatus banner(setup);
    banner.show();
    const auto expect = [&](const QString& text, bool progress) {
      QCOMPARE(banner.shownText(), text);
      QCOMPARE(banner.showsProgress(), progress);
      // A hidden label and bar still leave the layout's margins, so this fails unless the banner
      // clears them too.
      if (text.isEmpty()) QCOMPARE(banner.sizeHint(), QSize(0, 0));
      QVERIFY(desktop_testing::unnamedControls(&banner).isEmpty());
    };
    expect({}, false);  // idle
    setup.start();
    expect("Preparing installed models. You can record and edit now.", true);
    setup.pauseForCapture();
    expect(ModelSetupStatus::pausedText(), false);
    setup.resumeAfterCapture();
    expect("Preparing installed models. You can record and edit now.", true);
    setup.finish(kFailure);
    expect(kFailure, false);
    // The new run clears the old error, which would otherwise still cover the step.
    setup.start();
    expect("Preparing installed models. You can record and edit now.", true);
    setup.finish(std::nullopt);
    expect({}, false);  // the final status is not shown
  }
};

ZELVAN_QT_TEST_MAIN(ModelSetupStatusTest)
#include "model_setup_status_test.moc"
