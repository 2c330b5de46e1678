/*
 * Builds the panel for the preferred content language and the automatic translation switch, and
 * writes both back to the translation service. Data runs in a circle: rebuild reads the service
 * into the controls, a user's action reaches store or askLanguage, and both call rebuild again
 * once their wait is over. A listener on the service also runs rebuild, so changes made elsewhere
 * show up too.
 */
#include "settings/settings.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "engine/lifetime.h"
#include "engine/waits.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace settings_parts {

bool known(const QString& code) {
  for (const ContentLanguageEntry& language : contentLanguages())
    if (language.code == code) return true;
  return false;
}

}  // namespace settings_parts

TranslationSettings::TranslationSettings(Translations& translations, QWidget* parent)
    : QWidget(parent), translations_(translations) {
  QVBoxLayout* column = scrollingColumn(this);
  QWidget* body = column->parentWidget();
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  column->addWidget(styledLabel(QStringLiteral("Language & translation"), "headline", body));

  auto* field = new QVBoxLayout;
  field->setSpacing(4);
  QLabel* languageLabel = styledLabel(QStringLiteral("Preferred content language"), "label", body);
  field->addWidget(languageLabel);
  language_ = new QComboBox(body);
  languageLabel->setBuddy(language_);
  language_->setAccessibleName(QStringLiteral("Preferred content language"));
  // activated comes only from a user's choice, unlike currentIndexChanged, so filling the list in
  // rebuild never stores a language.
  connect(language_, &QComboBox::activated, this, &TranslationSettings::choose);
  field->addWidget(language_);
  field->addWidget(wrappedLabel(QStringLiteral("Syncs with your connected devices."), "small", body));
  column->addLayout(field);

  auto* row = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(wrappedLabel(QStringLiteral("Translate automatically on this device"), "title", body));
  QLabel* subtitle = wrappedLabel(
      QStringLiteral("Translate saved content in the background with your selected AI processor. Originals stay "
                     "available. Completed translations are saved and reused."),
      "small", body);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  automatic_ = new Switch(QStringLiteral("Translate automatically on this device"), body);
  automatic_->setAccessibleDescription(subtitle->text());
  connect(automatic_, &QCheckBox::toggled, this, &TranslationSettings::toggle);
  row->addWidget(automatic_, 0, Qt::AlignVCenter);
  column->addLayout(row);

  column->addWidget(wrappedLabel(
      QStringLiteral("Recording and foreground work take priority. If you select an online provider, translation uses "
                     "that provider and may incur its usual charges. Keep-on-device mode prevents online and desktop "
                     "processing. Translation quality depends on the model and language."),
      nullptr, body));
  column->addStretch(1);

  listener_ = ListenerGuard(translations_, [this] { rebuild(); });
  rebuild();
}

void TranslationSettings::rebuild() {
  const QString target = translations_.targetLanguage();
  {
    const QSignalBlocker quiet(language_);
    language_->clear();
    // A stored code outside the list gets an entry of its own at the top; without it findData
    // would return -1 and the field would show blank. With "es-MX" stored and not listed, the
    // entry's label ends in "(es-MX)" and its data is "es-MX".
    if (!settings_parts::known(target))
      language_->addItem(QStringLiteral("%1 (%2)").arg(contentLanguageName(target), target), target);
    for (const ContentLanguageEntry& language : contentLanguages()) language_->addItem(language.name, language.code);
    language_->addItem(QStringLiteral("Another language…"), kCustom);
    language_->setCurrentIndex(language_->findData(target));
  }
  // A toggled signal from here would run toggle and store the value that was just read.
  setCheckedQuietly(automatic_, translations_.automatic());
}

void TranslationSettings::choose(int index) {
  const QString code = language_->itemData(index).toString();
  if (code == kCustom) {
    // The field goes on showing the current language.
    rebuild();
    runDetached(askLanguage());
    return;
  }
  runDetached(store(code, std::nullopt));
}

void TranslationSettings::toggle(bool on) { runDetached(store(std::nullopt, on)); }

QCoro::Task<> TranslationSettings::store(std::optional<QString> language, std::optional<bool> enabled) {
  const Lifetime life(this);
  // A failure is not shown here: the panel keeps showing the service's values.
  try {
    co_await translations_.preferences(std::move(language), enabled);
  } catch (...) {
    logCaught();
  }
  // The panel may be gone by the time the service answers, so this check has to come before
  // rebuild touches the controls. After a failure, rebuild puts the control the user changed back
  // to the service's value.
  life.check();
  rebuild();
}

NoteTextEditor::Save TranslationSettings::saveLanguage() {
  // Captures the service by reference and not the panel, so saving uses nothing of this widget.
  // The text is trimmed, so " es-MX " is sent as "es-MX"; nullopt carries no value for the switch.
  return [&translations = translations_](QString text) { return translations.preferences(text.trimmed(), std::nullopt); };
}

QCoro::Task<> TranslationSettings::askLanguage() {
  const Lifetime life(this);
  co_await life(NoteTextEditor::ask(this, kDialogTitle, translations_.targetLanguage(), false, saveLanguage()));
  rebuild();
}

}  // namespace zelvan::ui
