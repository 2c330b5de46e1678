// The transcript beside the note's tabs: laid out at its full width, of
// which a window slides open from the left edge; closed, it is hidden but
// keeps its content and state.
#pragma once

#include <QWidget>

class QVariantAnimation;

namespace zelvan::ui {

class WorkspaceShell;

class SlidingTranscriptPanel final : public QWidget {
  Q_OBJECT

 public:
  // `fraction` is how far it stands open at first.
  SlidingTranscriptPanel(QWidget* child, const WorkspaceShell& shell, qreal fraction, QWidget* parent = nullptr);
  void set(bool open, qreal width);
  bool open() const { return open_; }
  qreal fraction() const { return fraction_; }
  qreal panelWidth() const { return width_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply(qreal fraction);

  const WorkspaceShell& shell_;
  QWidget* content_;
  QVariantAnimation* motion_;
  bool open_ = false;
  qreal fraction_ = 0;
  qreal width_ = 0;
};

}  // namespace zelvan::ui
