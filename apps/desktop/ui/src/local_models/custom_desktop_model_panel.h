// The settings panel, below the desktop model selector, where the user adds
// a GGUF model from the model hub: a pasted link, the check of whether the
// model fits this desktop, the choice of one quantization when the
// repository holds several, the estimate, and one button that downloads and
// switches to the model. It keeps no model state: it shows the
// controller's check and is drawn again on each of its changes; only the
// link field lives as long as the panel.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class NotebookController;

class CustomDesktopModelPanel final : public QWidget {
  Q_OBJECT

 public:
  explicit CustomDesktopModelPanel(NotebookController& controller, QWidget* parent = nullptr);

  static inline const QString kTitle = QStringLiteral("Add a GGUF model from Hugging Face");
  static inline const QString kLinkLabel = QStringLiteral("Hugging Face link");
  static inline const QString kFileLabel = QStringLiteral("Which GGUF file in this repository?");
  static inline const QString kDoesNotFit = QStringLiteral("Does not fit with a 128K context");

 private:
  // Locked while the controller is busy, a check runs or model setup runs.
  bool locked() const;
  // Follows the controller: the lasting controls' states, the rest anew.
  void redraw();
  void check();
  void choose(int index);

  QPointer<NotebookController> controller_;
  QLineEdit* link_;
  QPushButton* check_;
  QProgressBar* checking_;
  QVBoxLayout* details_;
};

}  // namespace zelvan::ui
