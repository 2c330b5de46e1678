// The root view of the user interface: the application's title, language,
// theme and text scale, with the screen at its base. It follows the
// appearance preferences of the open notebook: the light and the dark theme
// are built with their density, the theme mode picks one (the desktop's
// preference for "system"), and a change of look cross-fades over 200 ms.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "widgets/theme.h"

class QLabel;
class QVBoxLayout;

namespace zelvan::ui {
class SystemAppearance;
}

namespace app {

// Registers the typefaces in `dataFolder`/assets/fonts with Qt, the emoji
// font among them; answers the families they bring.
QStringList registerTypefaces(const QString& dataFolder);

// Registers the typefaces the first screen's text is set in (the sans faces
// of its regular, medium and semibold text), so that its text is not set in
// another typeface in their place and no other is searched for.
void registerFirstScreenTypefaces(const QString& dataFolder);

// Registers the other typefaces of `dataFolder`/assets/fonts one a turn of
// the event loop, so that the window answers meanwhile, and then calls
// `done`. Nothing more happens once `context` is gone.
void registerOtherTypefacesInTurns(const QString& dataFolder, QObject* context, std::function<void()> done);

class ZelvanApp : public QWidget {
 public:
  // With the system clock and the desktop's appearance.
  explicit ZelvanApp(QWidget* parent = nullptr);
  ZelvanApp(channel::Clock& clock, zelvan::ui::SystemAppearance& system, QWidget* parent = nullptr);
  ~ZelvanApp() override;

  // Puts `screen` at the base of the view, in place of the one before.
  void setBaseScreen(QWidget* screen);
  QWidget* baseScreen() const { return base_; }
  // Lays out again the text of every view, in typefaces registered since.
  void relayOutText();

  // The themes built from the preferences, and the one shown.
  const zelvan::ui::QuadrelTheme& lightTheme() const { return light_; }
  const zelvan::ui::QuadrelTheme& darkTheme() const { return dark_; }
  const zelvan::ui::QuadrelTheme& theme() const { return shown_; }
  // Text is drawn at the platform's text scale (1 on this platform) times
  // the appearance preferences' text scale.
  double textScaleFactor() const { return textScale_; }
  // The picture of the former look while it fades out.
  QWidget* crossFade() const;

  static constexpr channel::Clock::Duration kChangeDuration = std::chrono::milliseconds(200);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void start();
  void rebuild();
  // Gives the window the view sits in the theme shown, so that the dialogs
  // opened over that window take it too.
  void applyShown();
  void startCrossFade();
  void stepCrossFade();
  void endCrossFade();

  std::unique_ptr<channel::SystemClock> ownClock_;
  std::unique_ptr<zelvan::ui::SystemAppearance> ownSystem_;
  channel::Clock& clock_;
  zelvan::ui::SystemAppearance& system_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* base_ = nullptr;
  zelvan::ui::QuadrelTheme light_;
  zelvan::ui::QuadrelTheme dark_;
  zelvan::ui::QuadrelTheme shown_;
  double textScale_ = 1.0;
  bool themed_ = false;
  QPointer<QWidget> themedRoot_;
  QPointer<QLabel> fade_;
  std::int64_t fadeStartNs_ = 0;
  std::optional<channel::Clock::TimerId> fadeTimer_;
};

}  // namespace app
