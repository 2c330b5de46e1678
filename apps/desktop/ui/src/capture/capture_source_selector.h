// The "Record from" block of the recording panel before a recording: the
// choice of the microphone, the computer's audio or both, whether that
// choice can work here, and what to do about missing permissions.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

struct CaptureSourceSelectorInputs {
  CaptureSource source = CaptureSource::microphone;
  // A recording may start; the choice can change only then.
  bool canRecord = false;
  bool computerAvailable = false;
  // The host is being asked what it can capture.
  bool checking = false;
  std::function<void(CaptureSource)> onChanged;
  std::function<void()> onCheckAgain;
  // The host's permission states under "microphone" and "system_audio".
  std::map<QString, CapturePermission> permissions;
  // Why computer audio is unavailable, as the host said.
  std::optional<CaptureSourceIssue> issue;
};

class CaptureSourceSelector final : public QWidget {
  Q_OBJECT

 public:
  explicit CaptureSourceSelector(CaptureSourceSelectorInputs inputs, QWidget* parent = nullptr);
  // Shows new inputs in place, keeping the focus where it is.
  void setInputs(CaptureSourceSelectorInputs inputs);

  // The line under the chips.
  static QString description(CaptureSource source, bool checking);
  // The availability and permission lines, top to bottom.
  static QStringList notices(const CaptureSourceSelectorInputs& inputs);
  // Whether "Check again" is offered.
  static bool offersCheckAgain(const CaptureSourceSelectorInputs& inputs);

  QPushButton* chip(CaptureSource source) const;
  QPushButton* checkAgain() const { return checkAgain_; }
  QLabel* descriptionLabel() const { return description_; }
  // The notice lines shown, top to bottom.
  QStringList shownNotices() const;

 private:
  void refresh();
  void choose(CaptureSource source);

  CaptureSourceSelectorInputs inputs_;
  QPushButton* chips_[3] = {};
  QLabel* description_ = nullptr;
  QVBoxLayout* noticeColumn_ = nullptr;
  std::vector<QLabel*> noticeLabels_;
  QPushButton* checkAgain_ = nullptr;
};

}  // namespace zelvan::ui
