// The content languages that the settings offer and that other screens name
// languages by.
#pragma once

#include <QString>

#include <vector>

namespace zelvan::ui {

// A content language as the settings offer it: its code and its name in
// its own language.
struct ContentLanguageEntry {
  QString code;
  QString name;
};
// The 36 content languages, in the order they are offered.
const std::vector<ContentLanguageEntry>& contentLanguages();

// The display name of a language tag, from the content languages: the whole
// tag, else the part before the first "-", else the tag itself; exact and
// case-sensitive.
QString contentLanguageName(const QString& tag);

}  // namespace zelvan::ui
