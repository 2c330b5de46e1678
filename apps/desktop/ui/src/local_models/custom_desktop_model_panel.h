// The settings panel, below the desktop model selector, where the user adds
// a GGUF model from the model hub: a pasted link, the check of whether the
// model fits this desktop, the choice of one quantization when the
// repository holds several, the estimate, and one button that downloads and
// switches to the model. It keeps no model state: it shows the
// notebook's check and is drawn again on each of its changes; only the
// link field lives as long as the panel.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "local_models/desktop_model_fit.h"
#include "local_models/gguf_remote.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class ChangeSignal;

// The notebook's check of a model link, as the panel shows it.
struct CustomDesktopModelCheck {
  // The notebook is busy, a check runs or model setup runs.
  bool locked = false;
  bool checking = false;
  // The last looked-up repository, the chosen file of it and its fit.
  std::optional<RemoteGgufCandidates> candidates;
  std::optional<RemoteGgufFile> file;
  std::optional<DesktopModelFit> fit;
  std::optional<QString> error;
};

// What the panel reads and does of the open notebook.
struct CustomDesktopModelSource {
  // Tells of each change of the check; the panel is locked once it is gone.
  ChangeSignal* changes = nullptr;
  std::function<CustomDesktopModelCheck()> read;
  // Checks a link, or one file of the repository it lists.
  std::function<QCoro::Task<>(QString link, std::optional<RemoteGgufFile> file)> check;
  // Installs the checked model and switches to it.
  std::function<QCoro::Task<>()> install;
};

class CustomDesktopModelPanel final : public QWidget {
  Q_OBJECT

 public:
  explicit CustomDesktopModelPanel(CustomDesktopModelSource source, QWidget* parent = nullptr);

  static inline const QString kTitle = QStringLiteral("Add a GGUF model from Hugging Face");
  static inline const QString kLinkLabel = QStringLiteral("Hugging Face link");
  static inline const QString kFileLabel = QStringLiteral("Which GGUF file in this repository?");
  static inline const QString kDoesNotFit = QStringLiteral("Does not fit with a 128K context");

 private:
  // Locked while the notebook is busy, a check runs or model setup runs.
  bool locked() const;
  // Follows the notebook: the lasting controls' states, the rest anew.
  void redraw();
  void check();
  void choose(int index);

  CustomDesktopModelSource source_;
  QPointer<ChangeSignal> changes_;
  QLineEdit* link_;
  QPushButton* check_;
  QProgressBar* checking_;
  QVBoxLayout* details_;
};

}  // namespace zelvan::ui
