// Whether the desktop prefers a light or a dark look, for the theme mode
// that follows the system.
#pragma once

#include <QObject>

#include <optional>

#include "widgets/theme.h"

class QDBusVariant;

namespace zelvan::ui {

class SystemAppearance : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual Brightness brightness() const = 0;

 signals:
  // The preferred brightness may have changed.
  void changed();
};

// The colour scheme of the desktop portal's appearance settings when the
// portal answers with a preference, else the lightness of the platform's
// own window colour. Follows both as they change.
class DesktopAppearance final : public SystemAppearance {
  Q_OBJECT

 public:
  explicit DesktopAppearance(QObject* parent = nullptr);
  Brightness brightness() const override;

  // The portal's "color-scheme" value: 1 prefers dark, 2 light, anything
  // else states no preference.
  static std::optional<Brightness> fromColorScheme(const QVariant& value);

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void setPortal(std::optional<Brightness> portal);

  std::optional<Brightness> portal_;
};

}  // namespace zelvan::ui
