// How the export sheet and the export history show notices, dates and
// sizes: fixed English forms, whatever the system's locale.
#pragma once

#include <QFrame>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "widgets/icons.h"

class QLabel;

namespace zelvan::ui {

// A notice panel: curved corners (16) in the theme's surface container,
// 12 of space above it and 12 of inner spacing; the icon (20) at the top of
// a row, a gap of 10, then the text, which wraps.
class ExportNotice final : public QWidget {
 public:
  explicit ExportNotice(const QString& text, Icon icon = Icon::information, QWidget* parent = nullptr);
  QString text() const;
  Icon icon() const { return icon_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintIcon();

  QFrame* panel_;
  QLabel* icon_label_;
  QLabel* text_;
  Icon icon_;
};

// An export format or a section of an export: its key, its label, and
// whether a notebook's overview offers it.
struct ExportChoice {
  const char* key;
  const char* label;
  bool inOverview;
};
// The sections, in the order they are offered.
const std::vector<ExportChoice>& exportSections();
// The label of a section key, "Content" for any other.
QString exportSectionLabel(const QString& key);

// "YYYY-MM-DD · HH:MM" in local time, from Unix milliseconds.
QString exportDate(std::int64_t ms);

// "n B" below 1024, else KB or MB with one decimal; none counts as 0 and a
// fraction is cut.
QString exportBytes(std::optional<double> n);

}  // namespace zelvan::ui
