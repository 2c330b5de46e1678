// The look of the application as a preference of each notebook: the theme
// mode, compact density and a text size factor, kept in "appearance.json"
// of the notebook root; and the Appearance panel of the settings that edits
// them.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <iterator>
#include <optional>

#include "engine/root_files.h"
#include "json/value.h"

class QLabel;
class QPushButton;
class QCheckBox;
class QVBoxLayout;

namespace zelvan::ui {

enum class ThemeMode { system, light, dark };
// "system", "light", "dark".
QString themeModeName(ThemeMode mode);

// What a save changes; an absent value keeps the one held.
struct AppearanceChange {
  std::optional<ThemeMode> theme;
  std::optional<bool> dense;
  std::optional<double> textScale;

  AppearanceChange withTheme(ThemeMode mode) const {
    AppearanceChange change = *this;
    change.theme = mode;
    return change;
  }
  AppearanceChange withDense(bool on) const {
    AppearanceChange change = *this;
    change.dense = on;
    return change;
  }
  AppearanceChange withTextScale(double scale) const {
    AppearanceChange change = *this;
    change.textScale = scale;
    return change;
  }
};

class AppearancePreferences final : public QObject {
  Q_OBJECT

 public:
  // The one notifier of the process, with the defaults until a load.
  static AppearancePreferences& instance();

  ThemeMode theme() const { return theme_; }
  bool dense() const { return dense_; }
  double textScale() const { return textScale_; }

  // Makes these the preferences of the notebook at `root`: nothing happens
  // for the root already held; another root starts from the defaults and
  // reads its file. Never fails; a missing or damaged file means the
  // defaults.
  QCoro::Task<> load(QString root);

  // Queues a save behind the earlier ones and completes once it is
  // written; the values change only then. Fails with "Notebook preferences
  // are not ready." when no root is held, or another one was loaded before
  // the save's turn; a failed write keeps the file and the values as they
  // were.
  QCoro::Task<> save(AppearanceChange change);

  // A finite number clamped to 0.5 … 1.3; anything else (absent included) 1.0.
  static double validScale(const core::json::Value* value);
  static double validScale(double value);

 signals:
  void changed();

 private:
  AppearancePreferences() = default;
  QCoro::Task<> write(std::optional<QString> root, AppearanceChange change);

  std::optional<QString> root_;
  ThemeMode theme_ = ThemeMode::system;
  bool dense_ = false;
  double textScale_ = 1.0;
  SaveChain chain_;
};

// The Appearance section of the settings: theme, compact spacing, text size
// and a preview, saving every choice through the shared preferences.
class AppearanceSettings final : public QWidget {
  Q_OBJECT

 public:
  explicit AppearanceSettings(QWidget* parent = nullptr);

  // The factors of the text-size chips.
  static constexpr double kTextScales[] = {0.5, 0.8, 1.0, 1.1, 1.2, 1.3};

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void space();
  void choose(AppearanceChange change);
  QCoro::Task<> saveChoice(AppearanceChange change);

  QPushButton* themeChips_[3] = {};
  QCheckBox* compact_ = nullptr;
  QPushButton* scaleChips_[std::size(kTextScales)] = {};
  QLabel* error_ = nullptr;
  QVBoxLayout* column_ = nullptr;
};

}  // namespace zelvan::ui
