// The section of the settings screen that stands on its own: "Language &
// translation", which edits the notebook's two translation preferences
// (they sync to the user's other devices).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

#include "engine/change_notifier.h"
#include "translation/content_languages.h"
#include "translation/translation_services.h"
#include "widgets/note_text_editor.h"

class QComboBox;

namespace zelvan::ui {

class Switch;

// The body of "Language & translation": the preferred content language and
// automatic translation on this device. It keeps no state of its own and
// shows the service's values, rebuilt on each of its changes.
class TranslationSettings final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kCustom = QStringLiteral("custom");
  static inline const QString kDialogTitle = QStringLiteral("Language code (for example, es-MX)");

  explicit TranslationSettings(Translations& translations, QWidget* parent = nullptr);

  QComboBox* languageField() const { return language_; }
  Switch* automaticSwitch() const { return automatic_; }

 private:
  void rebuild();
  void choose(int index);
  void toggle(bool on);
  NoteTextEditor::Save saveLanguage();
  QCoro::Task<> store(std::optional<QString> language, std::optional<bool> enabled);
  QCoro::Task<> askLanguage();

  Translations& translations_;
  QComboBox* language_ = nullptr;
  Switch* automatic_ = nullptr;
  // Last: removed first, before the widgets it rebuilds.
  ListenerGuard listener_;
};

}  // namespace zelvan::ui
