// The small banner of the setup of the included offline models: while it
// runs, when a recording has paused it, and when it failed; nothing at all
// otherwise.
#pragma once

#include <QWidget>

#include "local_models/model_setup_state.h"

class QLabel;
class QProgressBar;

namespace zelvan::ui {

class ModelSetupStatus final : public QWidget {
  Q_OBJECT

 public:
  explicit ModelSetupStatus(const ModelSetupState& setup, QWidget* parent = nullptr);

  // The text shown; empty when the banner shows nothing.
  QString shownText() const;
  bool showsProgress() const;
  QLabel* text() const { return text_; }
  QProgressBar* progress() const { return progress_; }

  static QString pausedText() {
    return QStringLiteral("Model setup paused while recording. It will resume after you stop.");
  }

 private:
  void refresh();

  const ModelSetupState& setup_;
  QLabel* text_;
  QProgressBar* progress_;
};

}  // namespace zelvan::ui
