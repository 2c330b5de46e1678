// The list of a computer-audio recording's sources while it records: one
// row per source with its icon, "label · state · time" and, when something
// went wrong or permission is awaited, what to do.
#pragma once

#include <QWidget>

#include <vector>

#include "capture/capture_source.h"

namespace zelvan::ui {

class CaptureSourceStatuses final : public QWidget {
 public:
  // A stateless view: the home screen builds a new one on every change.
  // `compact` is the workspace density; its rows are spaced a little less.
  CaptureSourceStatuses(std::vector<CaptureSourceStatus> statuses, bool paused, bool compact,
                        QWidget* parent = nullptr);

  // The first line of a row: label, state word and saved time.
  static QString summary(const CaptureSourceStatus& status, bool paused);
  // The second line of a row; empty when there is none.
  static QString detail(const CaptureSourceStatus& status);
};

}  // namespace zelvan::ui
