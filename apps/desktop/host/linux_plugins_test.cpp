/*
 * Drives the Linux plug-ins through the public factory against real Qt windows, dialogs, events
 * and the clipboard. Each test makes its own window and plug-in, then plays the user's part by
 * accepting or rejecting a dialog, sending drag events or filling the clipboard. Dialog answers
 * land in optionals, which tell "not answered yet" from "answered with no paths". Deferred
 * deletions and queued calls must be run by hand between steps, since no event loop is running.
 */
#include "linux_plugins.h"

#include <QBuffer>
#include <QClipboard>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QMainWindow>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>
#include <optional>

#include "qt_test.h"

namespace {

template <class T>
std::unique_ptr<T> make(QWidget& window, std::vector<std::string> arguments = {}) {
  // Static, so that it outlives the plug-ins made here, which may keep a reference to it.
  static channel::FakeClock clock;
  auto plugin = host::makeLinuxPlugin(T::kind, window, arguments, clock);
  // The downcast relies on the factory returning the provider that matches T::kind. A null plug-in
  // stays null.
  return std::unique_ptr<T>(static_cast<T*>(plugin.release()));
}

// Starts a selection and stores its answer in `out`, which must live until the answer arrives. The
// coroutine runs up to the open dialog before returning, so callers can look for the dialog
// straight away and let the task go.
QCoro::Task<> selectInto(channel::FileSelection& selection, channel::FileSelection::Request request,
                         std::optional<std::vector<std::string>>& out) {
  auto chosen = selection.select(std::move(request));
  out = co_await chosen;
}

QFileDialog* openDialog(QWidget& window) {
  const auto dialogs = window.findChildren<QFileDialog*>();
  // Null unless exactly one dialog exists, so a leftover from an earlier step makes the test fail
  // instead of being mistaken for the new one.
  return dialogs.size() == 1 ? dialogs.front() : nullptr;
}

}  // namespace

class LinuxPluginsTest : public QObject {
  Q_OBJECT

 private slots:
  void fileSelectionAnswersTheChosenPathsOrNone() {
    QTemporaryDir folder;
    const QString existing = folder.filePath(QStringLiteral("notes.txt"));
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QMainWindow window;
    auto selection = make<channel::FileSelection>(window);
    using Mode = channel::FileSelection::Mode;

    // A save destination under the proposed name.
    std::optional<std::vector<std::string>> saved;
    selectInto(*selection, {Mode::saveFile, "Export", {"md"}, "quadrel-backup.zelvan"}, saved);
    QFileDialog* dialog = openDialog(window);
    QVERIFY(dialog);
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("*.md")});
    // The temporary folder makes the expected path known and free of existing files, so accepting
    // raises no overwrite question.
    dialog->setDirectory(folder.path());
    dialog->selectFile(QStringLiteral("quadrel-backup.zelvan"));
    // QFileDialog narrows accept() to protected; through the QDialog base it is public, and the
    // virtual call still reaches the file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
    // The finished signal resumes the coroutine directly, so the answer is there without running
    // any events.
    QVERIFY(saved);
    QCOMPARE(*saved, std::vector<std::string>{folder.filePath(QStringLiteral("quadrel-backup.zelvan")).toStdString()});

    // Images only; cancelled.
    std::optional<std::vector<std::string>> images;
    selectInto(*selection, {Mode::openImages, "Images", {}, {}}, images);
    // The accepted dialog is only marked for deletion. Running the deferred deletions removes it,
    // so that the lookup finds just the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = openDialog(window);
    QVERIFY(dialog);
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    QVERIFY(dialog->nameFilters().join(' ').contains(QStringLiteral("*.png")));
    dialog->reject();
    QVERIFY(images && images->empty());

    // A dialog that goes away unanswered counts as cancelled.
    std::optional<std::vector<std::string>> gone;
    selectInto(*selection, {Mode::openFile, "Open", {}, {}}, gone);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = openDialog(window);
    QVERIFY(dialog);
    // Deleting skips the finished signal, leaving destroyed as the one that answers.
    delete dialog;
    // The answer after a destroyed dialog is a queued call, so events have to run before it can be
    // seen.
    desktop_testing::settle();
    QVERIFY(gone && gone->empty());
  }

  // A window closed over an open file dialog takes the dialog with it; the
  // caller hears "cancelled" once the window reads gone, never inside its
  // destruction, where its guard still reads it there.
  void aFileDialogGoneWithItsWindowAnswersOnceTheWindowHasGone() {
    auto* window = new QMainWindow;
    const QPointer<QMainWindow> guard(window);
    auto selection = make<channel::FileSelection>(*window);
    std::optional<std::vector<std::string>> chosen;
    // Starts as true so that the test also fails if the continuation never runs.
    bool windowGuardedAtAnswer = true;
    selectInto(*selection, {channel::FileSelection::Mode::openFile, "Open", {}, {}}, chosen)
        .then([&] { windowGuardedAtAnswer = !guard.isNull(); });
    QVERIFY(openDialog(*window));
    // The dialog is a child of the window and is destroyed within the window's own destruction,
    // after which the queued answer is delivered.
    delete window;
    desktop_testing::settle();
    QVERIFY(chosen && chosen->empty());
    QVERIFY(!windowGuardedAtAnswer);
  }

  void droppedFilesReachTheListeners() {
    QMainWindow window;
    auto drop = make<channel::FileDrop>(window);
    std::vector<std::vector<std::string>> dropped;
    drop->listen([&](const std::vector<std::string>& paths) { dropped.push_back(paths); });
    QVERIFY(window.acceptDrops());

    struct Case {
      const char* name;
      QList<QUrl> urls;
      std::vector<std::string> expected;
    };
    // An empty expected list means that the drag must be refused and no listener called. The mixed
    // case shows that one local file is enough for acceptance, while the web address is left out
    // of the paths.
    const std::vector<Case> cases = {
        {"local files", {QUrl::fromLocalFile("/tmp/a.wav"), QUrl::fromLocalFile("/tmp/b c.pdf")}, {"/tmp/a.wav", "/tmp/b c.pdf"}},
        {"web address only", {QUrl(QStringLiteral("https://example.com/x"))}, {}},
        {"mixed", {QUrl(QStringLiteral("https://example.com/x")), QUrl::fromLocalFile("/tmp/c.txt")}, {"/tmp/c.txt"}},
    };
    for (const Case& c : cases) {
      dropped.clear();
      QMimeData mime;
      mime.setUrls(c.urls);
      // As a drag does: it enters, and drops only where the entry was taken.
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&window, &enter);
      QVERIFY2(enter.isAccepted() == !c.expected.empty(), c.name);
      QDropEvent event(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&window, &event);
      if (c.expected.empty()) {
        QVERIFY2(dropped.empty(), c.name);
      } else {
        // The listener is called once per drop with the whole list, not once per file.
        QVERIFY2(dropped.size() == 1 && dropped[0] == c.expected, c.name);
        QVERIFY2(event.isAccepted(), c.name);
      }
    }
  }

  void theClipboardIsRead() {
    QMainWindow window;
    auto extensions = make<channel::NativeExtensions>(window);
    auto* mime = new QMimeData;
    mime->setText(QStringLiteral("Grüße"));
    mime->setUrls({QUrl::fromLocalFile("/tmp/clip.png")});
    // The clipboard takes ownership of the MIME data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
    auto contents = extensions->readClipboard();
    QCOMPARE(contents.filePaths, std::vector<std::string>{"/tmp/clip.png"});
    QVERIFY(!contents.hasImage);
    // A copied file path is not image data, even when its name ends in .png.
    QVERIFY(extensions->clipboardImagePng().empty());

    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    // Replaces the earlier text and URLs with a bare image.
    QGuiApplication::clipboard()->setImage(image);
    contents = extensions->readClipboard();
    QVERIFY(contents.hasImage);
    const channel::Bytes png = extensions->clipboardImagePng();
    QVERIFY(png.size() > 8);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(png.data()), 4), QByteArray("\x89PNG"));
    // Decoding the bytes again proves that they form a whole image of the same size, beyond the
    // signature checked above.
    QCOMPARE(QImage::fromData(png.data(), int(png.size()), "PNG").size(), QSize(4, 3));
  }

  void appLinksAreTheArgumentsOfTheOwnScheme() {
    QMainWindow window;
    // The upper-case scheme and the https address whose host is "quadrel" are near misses: only
    // the exact lower-case prefix counts.
    auto links = make<channel::AppLinks>(window, {"quadrel://auth/callback?state=1", "--x", "QUADREL://other",
                                                  "https://quadrel/", "quadrel://two"});
    std::vector<std::string> first, second;
    links->listen([&](const std::string& link) { first.push_back(link); });
    links->listen([&](const std::string& link) { second.push_back(link); });
    const std::vector<std::string> expected = {"quadrel://auth/callback?state=1", "quadrel://two"};
    QCOMPARE(first, expected);
    // The second listener gets both links too, because handing them to the first does not use them
    // up.
    QCOMPARE(second, expected);
  }
};

ZELVAN_QT_TEST_MAIN(LinuxPluginsTest)
#include "linux_plugins_test.moc"
