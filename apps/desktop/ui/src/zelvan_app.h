// The root view of the user interface: the application's title, language
// and text scale, with the screen at its base.
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace app {

// Registers the typefaces in `dataFolder`/assets/fonts with Qt; answers the
// families they bring.
QStringList registerTypefaces(const QString& dataFolder);

class ZelvanApp : public QWidget {
 public:
  explicit ZelvanApp(QWidget* parent = nullptr);

  // Puts `screen` at the base of the view, in place of the one before.
  void setBaseScreen(QWidget* screen);
  QWidget* baseScreen() const { return base_; }

  // Text is drawn at the platform's text scale (1 on this platform) times
  // the appearance preferences' text scale.
  void setTextScale(double preferencesScale);
  double textScaleFactor() const { return textScale_; }

 private:
  QVBoxLayout* layout_;
  QWidget* base_ = nullptr;
  QFont unscaledFont_;
  double textScale_ = 1.0;
};

}  // namespace app
