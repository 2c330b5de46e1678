// The list of a computer-audio recording's sources while it records: one
// row per source with its icon, "label · state · time" and, when something
// went wrong or permission is awaited, what to do.
#pragma once

#include <QWidget>

#include <vector>

#include "capture/capture_source.h"

class QLabel;
class QVBoxLayout;

namespace zelvan::ui {

class CaptureSourceStatuses final : public QWidget {
 public:
  // `compact` is the workspace density; its rows are spaced a little less.
  CaptureSourceStatuses(std::vector<CaptureSourceStatus> statuses, bool paused, bool compact,
                        QWidget* parent = nullptr);

  // Shows the statuses now: the rows of the same sources change in place,
  // so assistive technology keeps them while the times run.
  void setStatuses(const std::vector<CaptureSourceStatus>& statuses, bool paused);

  // The first line of a row: label, state word and saved time.
  static QString summary(const CaptureSourceStatus& status, bool paused);
  // The second line of a row; empty when there is none.
  static QString detail(const CaptureSourceStatus& status);

 private:
  struct Row {
    QString source;
    QWidget* row = nullptr;
    QLabel* icon = nullptr;
    QVBoxLayout* lines = nullptr;
    QLabel* summary = nullptr;
    QLabel* detail = nullptr;
    // The row's icon is the issue sign rather than its source's.
    bool issueIcon = false;
  };
  void addRow(const QString& source);
  void showStatus(Row& row, const CaptureSourceStatus& status, bool paused) const;
  // Draws the row's icon; the program's own are drawn in the text colour.
  void paintIcon(const Row& row) const;
  void changeEvent(QEvent* event) override;

  QVBoxLayout* column_ = nullptr;
  int spacing_ = 8;
  std::vector<Row> rows_;
};

}  // namespace zelvan::ui
