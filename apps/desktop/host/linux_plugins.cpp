/*
 * Provides the Linux plug-ins on top of Qt, each made by kind through one factory. Those that need
 * the window watch it through a QPointer, so they may outlive it and then find null. Dropped files
 * and clipboard files pass through the same filter, which keeps local paths only. File selection
 * is a coroutine: it opens a dialog without blocking, suspends on an awaiter tied to the dialog's
 * signals, and reads the chosen paths once resumed.
 */
#include "linux_plugins.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include "audio/wav_player.h"

namespace host {
namespace {

// Web addresses and other remote URLs are skipped, so a mixed list yields just its local files;
// null or URL-free data yields an empty list.
std::vector<std::string> localFiles(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

class LinuxAppLinks final : public channel::AppLinks {
 public:
  explicit LinuxAppLinks(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      if (argument.starts_with("quadrel://")) pending_.push_back(argument);
    }
  }
  void listen(Listener listener) override {
    if (!listener) return;
    // Links are handed over inside this call, before it returns. The pending list is kept, so a
    // later listener receives the same links again.
    for (const std::string& link : pending_) listener(link);
    listeners_.push_back(std::move(listener));
  }

 private:
  std::vector<std::string> pending_;
  std::vector<Listener> listeners_;
};

class LinuxFileDrop final : public QObject, public channel::FileDrop {
 public:
  explicit LinuxFileDrop(QWidget& window) : window_(&window) {
    window.setAcceptDrops(true);
    // As an event filter this object sees the window's events first; returning true from the
    // filter keeps them from the window itself.
    window.installEventFilter(this);
  }
  ~LinuxFileDrop() override {
    // The window may be destroyed first, in which case the pointer is null and there is no filter
    // left to remove.
    if (window_) window_->removeEventFilter(this);
  }
  void listen(Listener listener) override {
    if (listener) listeners_.push_back(std::move(listener));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases. The drag is
        // taken only when someone listens and it carries at least one local file.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (!listeners_.empty() && !localFiles(drag->mimeData()).empty()) {
          drag->acceptProposedAction();
          return true;
        }
        break;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const auto paths = localFiles(drop->mimeData());
        // A drop without local files is left to the window's normal handling, and no listener is
        // called with an empty list.
        if (paths.empty()) break;
        drop->acceptProposedAction();
        for (const auto& listener : listeners_) listener(paths);
        return true;
      }
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QWidget> window_;
  std::vector<Listener> listeners_;
};

// Waits for a dialog to finish; a dialog destroyed first counts as
// rejected, on the turn after it went.
class DialogFinished {
 public:
  explicit DialogFinished(QDialog* dialog) : dialog_(dialog) {}
  // With no dialog to wait for, the coroutine goes on at once and gets the initial result,
  // Rejected.
  bool await_ready() const noexcept { return !dialog_; }
  void await_suspend(std::coroutine_handle<> waiter) {
    auto resume = [this, waiter](int result) {
      // A dialog that finishes and is then deleted can emit both signals, but a coroutine may be
      // resumed only once. The first signal wins, and both connections are cut.
      if (done_) return;
      done_ = true;
      QObject::disconnect(finished_);
      QObject::disconnect(destroyed_);
      result_ = result;
      // This must stay last: the resumed coroutine can run to its end and destroy this awaiter, so
      // no member may be touched afterwards.
      waiter.resume();
    };
    finished_ = QObject::connect(dialog_, &QDialog::finished, dialog_, resume);
    // Not inside the dialog's destruction, where its guard and its
    // window's still read them there: on the turn after.
    destroyed_ = QObject::connect(dialog_, &QObject::destroyed, [resume] {
      // The application object is the context here because the dialog is already going; the queued
      // call runs from the event loop, after the destructors have returned.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [resume]() mutable { resume(QDialog::Rejected); }, Qt::QueuedConnection);
    });
  }
  int await_resume() const noexcept { return result_; }

 private:
  QPointer<QDialog> dialog_;
  QMetaObject::Connection finished_;
  QMetaObject::Connection destroyed_;
  bool done_ = false;
  int result_ = QDialog::Rejected;
};

class LinuxFileSelection final : public channel::FileSelection {
 public:
  explicit LinuxFileSelection(QWidget& window) : window_(&window) {}

  QCoro::Task<std::vector<std::string>> select(Request request) override {
    // The dialog deletes itself after closing and also goes with its parent window, so it is held
    // by a guarded pointer that turns null.
    QPointer<QFileDialog> dialog = new QFileDialog(window_, QString::fromStdString(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    QStringList patterns;
    if (request.mode == Mode::openImages) {
      for (const char* extension : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic"})
        patterns << QStringLiteral("*.%1").arg(QLatin1String(extension));
    }
    // Extensions come without a dot and are joined into one filter: {"md", "txt"} gives "*.md
    // *.txt". In openImages mode they are added to the image patterns. With no patterns at all, no
    // filter is set.
    for (const std::string& extension : request.extensions)
      patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    if (!patterns.isEmpty()) dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
    switch (request.mode) {
      case Mode::openFile:
        dialog->setFileMode(QFileDialog::ExistingFile);
        break;
      case Mode::openFiles:
      case Mode::openImages:
        dialog->setFileMode(QFileDialog::ExistingFiles);
        break;
      case Mode::saveFile:
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(QString::fromStdString(request.proposedName));
        break;
      case Mode::chooseFolder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    // Unlike exec(), open() returns at once, so the wait happens in the suspended coroutine and
    // not in a nested event loop.
    dialog->open();
    // A named awaiter: GCC 12 may destroy a temporary one twice.
    DialogFinished finished(dialog.data());
    const int result = co_await finished;
    std::vector<std::string> paths;
    // Delete-on-close is deferred to the event loop, so an accepted dialog can still be read here.
    // A cancelled or vanished dialog gives an empty list.
    if (result == QDialog::Accepted && dialog) {
      for (const QString& file : dialog->selectedFiles()) paths.push_back(file.toStdString());
    }
    co_return paths;
  }

 private:
  QPointer<QWidget> window_;
};

class LinuxEngineContext final : public channel::EngineContext {
 public:
  explicit LinuxEngineContext(QWidget& window) : window_(&window) {}
  // Reads as null once the window has been destroyed, so callers must check it.
  QWidget* window() const override { return window_; }

 private:
  QPointer<QWidget> window_;
};

class LinuxNativeExtensions final : public channel::NativeExtensions {
 public:
  explicit LinuxNativeExtensions(QWidget& window) : window_(&window) {}

  Clipboard readClipboard() const override {
    Clipboard contents;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime) return contents;
    // Files, text and image are read independently, since one clipboard entry can offer several
    // forms at once.
    contents.filePaths = localFiles(mime);
    if (mime->hasText()) contents.text = mime->text().toStdString();
    contents.hasImage = mime->hasImage();
    return contents;
  }

  // Encodes the clipboard image in memory. Empty bytes mean that there is no image or that
  // encoding failed.
  channel::Bytes clipboardImagePng() const override {
    const QImage image = QGuiApplication::clipboard()->image();
    if (image.isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return channel::Bytes(png.begin(), png.end());
  }

  bool dragFiles(const std::vector<std::string>& paths) override {
    if (!window_ || paths.empty()) return false;
    QList<QUrl> urls;
    for (const std::string& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    // The drag takes ownership of the MIME data, and Qt disposes of the drag itself after exec().
    auto* drag = new QDrag(window_);
    drag->setMimeData(mime);
    // This blocks until the drag ends. A cancelled drag or a refused drop returns another action
    // and so counts as false.
    return drag->exec(Qt::CopyAction) == Qt::CopyAction;
  }

 private:
  QPointer<QWidget> window_;
};

class LinuxOpeningUrls final : public channel::OpeningUrls {
 public:
  bool open(const std::string& url) override {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // Strict parsing rejects malformed text, and a scheme is required: "example.com/x" parses as a
    // relative path and is refused here.
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
    return QDesktopServices::openUrl(parsed);
  }
};

}  // namespace

// The plug-ins keep only a weak hold on the window, and the app links are copied out of the
// arguments, so the arguments need not outlive this call.
std::unique_ptr<channel::Plugin> makeLinuxPlugin(channel::PluginKind kind, QWidget& window,
                                                 const std::vector<std::string>& arguments, channel::Clock& clock) {
  using channel::PluginKind;
  switch (kind) {
    case PluginKind::appLinks: return std::make_unique<LinuxAppLinks>(arguments);
    case PluginKind::fileDrop: return std::make_unique<LinuxFileDrop>(window);
    case PluginKind::fileSelection: return std::make_unique<LinuxFileSelection>(window);
    case PluginKind::engineContext: return std::make_unique<LinuxEngineContext>(window);
    case PluginKind::nativeExtensions: return std::make_unique<LinuxNativeExtensions>(window);
    case PluginKind::openingUrls: return std::make_unique<LinuxOpeningUrls>();
    case PluginKind::audioPlayback: return std::make_unique<audio::WavPlayback>(clock);
    case PluginKind::secureStorage:
    case PluginKind::audioRecording:
    case PluginKind::sharing:
      return nullptr;
  }
  return nullptr;
}

}  // namespace host
