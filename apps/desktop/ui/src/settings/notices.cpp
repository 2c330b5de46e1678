/*
 * Keeps a list of licence notices and shows it as a page of rows with the text of the chosen one.
 * registerStartNotices fills a Notices list, and LicencePage makes one row per notice when it is
 * built. A change of row goes through select to readText, which opens the file under the data
 * folder at that moment. A row number is used directly as a notice index, so the list has to be
 * filled before the page is built and keep its order while the page lives.
 */
#include "settings/notices.h"

#include <array>
#include <string_view>

#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace app {

Notices& Notices::shared() {
  static Notices notices;
  return notices;
}

// An index past the end and a file that can't be opened both give nothing, while an empty file
// gives an empty string, which counts as read.
std::optional<std::string> Notices::readText(std::size_t index, const std::string& dataFolder) const {
  if (index >= notices_.size()) return std::nullopt;
  QFile file(QString::fromStdString(dataFolder + "/" + notices_[index].assetFile));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll().toStdString();
}

void registerStartNotices(Notices& notices) {
  struct Entry {
    std::array<std::string_view, 5> components;  // empty ones unused
    std::string_view assetFile;
  };
  static constexpr Entry kNotices[] = {
      {{"IBM Plex"}, "assets/fonts/LICENSE.txt"},
      {{"SQLite", "OpenSSL", "libsodium", "Zstandard"}, "assets/search-licenses.txt"},
      {{"llama.cpp", "ggml"}, "assets/llama-licenses.txt"},
      {{"Whisper Base", "Silero VAD", "Gemma 4 E2B", "Qwen3.5 0.8B"}, "assets/model-licenses.txt"},
      {{"Xiph SpeexDSP"}, "assets/speexdsp-licenses.txt"},
      {{"ONNX Runtime", "pyannote segmentation", "NVIDIA TitaNet-S", "Eigen"}, "assets/rudozazirer-licenses.txt"},
      {{"SpeechBrain SepFormer WHAMR16k", "Asteroid overlap-add reference"}, "assets/separation-licenses.txt"},
      {{"PDF and ENEX export", "Noto and Liberation fonts", "HarfBuzz", "FreeType", "ICU"},
       "assets/pdf-export-licenses.txt"},
      {{"Asio", "libsodium"}, "assets/connectivity-licenses.txt"},
  };
  for (const Entry& entry : kNotices) {
    Notice notice;
    for (std::string_view component : entry.components) {
      // An entry with fewer than five names leaves the rest of its array empty. Without this test
      // the row for "llama.cpp" and "ggml" would read "llama.cpp, ggml, , , ".
      if (!component.empty()) notice.components.emplace_back(component);
    }
    notice.assetFile = entry.assetFile;
    // Notices are appended, so a second call on the same list would show every row twice.
    notices.add(std::move(notice));
  }
}

namespace {
QString joined(const std::vector<std::string>& components) {
  QStringList names;
  for (const auto& component : components) names << QString::fromStdString(component);
  return names.join(QStringLiteral(", "));
}
}  // namespace

LicencePage::LicencePage(const Notices& notices, std::string dataFolder, QWidget* parent)
    : QWidget(parent), notices_(notices), dataFolder_(std::move(dataFolder)) {
  setWindowTitle(QStringLiteral("quadrel"));
  list_ = new QListWidget(this);
  list_->setAccessibleName(QStringLiteral("Components"));
  for (const Notice& notice : notices_.entries()) list_->addItem(joined(notice.components));
  text_ = new QTextBrowser(this);
  text_->setAccessibleName(QStringLiteral("Licence text"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addWidget(text_, 1);
  // Qt's own notice follows ours.
  auto* qt = new QPushButton(QStringLiteral("About Qt"), this);
  connect(qt, &QPushButton::clicked, this, [this] { QMessageBox::aboutQt(this, QStringLiteral("quadrel")); });
  layout->addWidget(qt, 0, Qt::AlignLeft);
  // Connected last because select uses both list_ and text_.
  connect(list_, &QListWidget::currentRowChanged, this, &LicencePage::select);
}

void LicencePage::select(int index) {
  // Qt reports row -1 when no row is current.
  if (index < 0) {
    text_->clear();
    return;
  }
  // A call from code moves the list's selection too. That emits currentRowChanged and enters
  // select again, where the rows now match, so the nesting ends there.
  if (list_->currentRow() != index) list_->setCurrentRow(index);
  const auto text = notices_.readText(static_cast<std::size_t>(index), dataFolder_);
  // Plain text keeps angle brackets in a licence, such as "<year>", from being taken for HTML
  // tags.
  text_->setPlainText(text ? QString::fromStdString(*text) : QStringLiteral("This licence text could not be read."));
}

QString LicencePage::shownText() const { return text_->toPlainText(); }

}  // namespace app
