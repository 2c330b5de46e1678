// The licence notices that the about box lists: each names the components it
// covers and the asset file that holds its text. Texts are read from the
// files only when the licence page asks for them.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QListWidget;
class QTextBrowser;

namespace app {

struct Notice {
  std::vector<std::string> components;
  std::string assetFile;  // relative to the data folder, e.g. "assets/fonts/LICENSE.txt"
};

class Notices {
 public:
  // The notices of the running program.
  static Notices& shared();

  void add(Notice notice) { notices_.push_back(std::move(notice)); }
  const std::vector<Notice>& entries() const { return notices_; }
  void clear() { notices_.clear(); }

  // Reads the text of notice `index` from `dataFolder`; nothing when the file can't be read.
  std::optional<std::string> readText(std::size_t index, const std::string& dataFolder) const;

 private:
  std::vector<Notice> notices_;
};

// Registers the program's nine notices in their fixed order.
void registerStartNotices(Notices& notices);

// The licence page, titled with the program's name: the notices'
// components, the text of the selected one, read when it is selected, and
// Qt's own notice after them.
class LicencePage : public QWidget {
 public:
  LicencePage(const Notices& notices, std::string dataFolder, QWidget* parent = nullptr);
  // Shows the text of notice `index`.
  void select(int index);
  QString shownText() const;

 private:
  const Notices& notices_;
  std::string dataFolder_;
  QListWidget* list_;
  QTextBrowser* text_;
};

}  // namespace app
