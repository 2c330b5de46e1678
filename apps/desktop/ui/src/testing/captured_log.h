// The program's log lines and the reports of failures that escaped a
// detached task, captured while a CapturedLog lives, in place of the
// program's own (which fail the test under way).
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>

#include "engine/waits.h"

namespace desktop_testing {

class CapturedLog {
 public:
  static inline QStringList lines;
  static inline QStringList reported;

  CapturedLog()
      : previous_(qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& line) { lines << line; })),
        previousReport_(std::exchange(zelvan::ui::wait_parts::escapeReport(), [](const QString& line) { reported << line; })) {
    lines.clear();
    reported.clear();
  }
  ~CapturedLog() {
    zelvan::ui::wait_parts::escapeReport() = previousReport_;
    qInstallMessageHandler(previous_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

 private:
  QtMessageHandler previous_;
  zelvan::ui::wait_parts::EscapeReport previousReport_;
};

}  // namespace desktop_testing
