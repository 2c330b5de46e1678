/*
 * Holds the fixed table of content languages and looks a display name up in it by scanning it in
 * order, so the codes here decide which tags get a name.
 */
#include "translation/content_languages.h"

#include <QStringView>

#include <optional>

namespace zelvan::ui {

const std::vector<ContentLanguageEntry>& contentLanguages() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<ContentLanguageEntry> languages = {
      {"en", "English"}, {"es", "Español"}, {"fr", "Français"}, {"de", "Deutsch"}, {"hi", "हिन्दी"},
      {"zh", "中文"}, {"ja", "日本語"}, {"ko", "한국어"}, {"ar", "العربية"}, {"pt", "Português"},
      {"it", "Italiano"}, {"ru", "Русский"}, {"uk", "Українська"}, {"nl", "Nederlands"}, {"pl", "Polski"},
      {"tr", "Türkçe"}, {"vi", "Tiếng Việt"}, {"th", "ไทย"}, {"id", "Bahasa Indonesia"}, {"bn", "বাংলা"},
      {"ta", "தமிழ்"}, {"te", "తెలుగు"}, {"ur", "اردو"}, {"fa", "فارسی"}, {"he", "עברית"},
      {"sv", "Svenska"}, {"da", "Dansk"}, {"no", "Norsk"}, {"fi", "Suomi"}, {"cs", "Čeština"},
      {"el", "Ελληνικά"}, {"ro", "Română"}, {"hu", "Magyar"}, {"ms", "Bahasa Melayu"}, {"tl", "Filipino"},
      {"sw", "Kiswahili"},
  };
  return languages;
}

QString contentLanguageName(const QString& tag) {
  const auto nameOf = [](QStringView code) -> std::optional<QString> {
    for (const ContentLanguageEntry& language : contentLanguages())
      if (language.code == code) return language.name;
    return std::nullopt;
  };
  if (const auto whole = nameOf(tag)) return *whole;
  // "pt-BR" has no entry of its own, so "pt" gives "Português". "xx-YY" matches neither way and
  // comes back whole, not as "xx".
  const qsizetype hyphen = tag.indexOf(u'-');
  if (hyphen >= 0) {
    if (const auto base = nameOf(QStringView(tag).left(hyphen))) return *base;
  }
  return tag;
}

}  // namespace zelvan::ui
