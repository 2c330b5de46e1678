/*
 * Takes attachments from the file dialog, a drop or the clipboard and hands them to a consumer one
 * at a time. Files end up in consumeFile, which checks the path, names and types the file and
 * wraps its bytes in a guarded stream. A pasted image goes through a shared wait object, to which
 * two timers, the clipboard's callbacks and the consuming coroutine report, and whose first
 * outcome counts. Waits for the clipboard or a slow source are bounded by timers that are stopped
 * when the wait ends. The cancel question is asked again after each suspension, because its answer
 * may have changed meanwhile.
 */
#include "attachments/attachment_acquisition.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryFile>

#include <utility>

#include "engine/failure_log.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"

namespace zelvan::ui {

namespace attachment_paste {

// The wait for one pasted image: it ends with the first outcome, and an
// image that arrives after that is released at once. (Named, not file-local:
// the coroutine that awaits it holds it.)
struct PastedImageWait {
  // The clock and the item are held by reference. paste keeps the item alive while it awaits
  // pasteImage, so a callback that may run later has to look at ended before it touches the item.
  PastedImageWait(channel::Clock& clock, ClipboardItem& item, AttachmentConsumer consumer,
                  AttachmentCancelled cancelled)
      : clock(clock), item(item), consumer(std::move(consumer)), cancelled(std::move(cancelled)) {}

  // A null failure means success. ended is set before the outcome is settled, because settling can
  // resume pasteImage, and whatever runs from there must find the wait closed. Later calls change
  // nothing: when the deadline has ended the wait and the clipboard then reports an error, the
  // user still sees the deadline's message.
  void end(std::exception_ptr failure) {
    if (ended) return;
    ended = true;
    clock.stop(check);
    clock.stop(deadline);
    if (failure) {
      outcome.fail(failure);
    } else {
      outcome.complete(true);
    }
  }
  void end(const char* message) {
    end(std::make_exception_ptr(AttachmentAcquisitionException(QString::fromUtf8(message))));
  }

  channel::Clock& clock;
  ClipboardItem& item;
  AttachmentConsumer consumer;
  AttachmentCancelled cancelled;
  OneShot<bool> outcome;
  bool ended = false;
  // Set when an image has been taken over, which is earlier than ended: in between the consumer is
  // reading, and the deadline and the cancel watch stand back.
  bool arrived = false;
  // Held while the consumer reads, since the stream can depend on what the handle owns, such as a
  // temporary file. pasteImage releases it after the outcome.
  std::unique_ptr<ClipboardImageHandle> handle;
  channel::Clock::TimerId check = 0;
  channel::Clock::TimerId deadline = 0;
};

}  // namespace attachment_paste

namespace {

using Timer = channel::Clock::TimerId;
using Chunk = std::optional<QByteArray>;
using ClipboardItems = std::vector<std::shared_ptr<ClipboardItem>>;

// Used between steps, when no attachment is being read. A cancel noticed inside a stream, or while
// waiting for an image, gives the shorter text below.
const char* const kInsertionCancelled = "Attachment insertion was cancelled. Your saved notes are unchanged.";
const char* const kStreamCancelled = "Attachment insertion was cancelled.";
const char* const kStreamIncomplete = "The attachment could not be read completely. Please try again.";
// The same ten extensions as the image rows in mediaTypeOf; an extension added to one belongs in
// the other too. The filter only guides the dialog: what counts as an image is decided by the
// media type.
const char* const kImageFilter = "Images (*.png *.jpg *.jpeg *.gif *.webp *.heic *.heif *.tif *.tiff *.bmp)";
const char* const kPastedImageName = "Pasted image.png";
// Counted in Unicode code points, not in QString's UTF-16 units.
constexpr int kLongestFileName = 255;

AttachmentAcquisitionException acquisitionFailure(const char* message) {
  return AttachmentAcquisitionException(QString::fromUtf8(message));
}

[[noreturn]] void refuseAttachment(const char* message) { throw acquisitionFailure(message); }

// An empty function counts as not cancelled, here and in insertionCancelled.
void checkInsertion(const AttachmentCancelled& cancelled) {
  if (cancelled && cancelled()) refuseAttachment(kInsertionCancelled);
}

bool insertionCancelled(const AttachmentCancelled& cancelled) { return cancelled && cancelled(); }

// A regular local file: an absolute path outside network shares naming an
// existing regular file, or a link to one.
bool regularLocalFile(const QString& path) {
  // The literal is two backslashes, the start of a network path such as \\server\share. It is
  // tested first, so that such a path is refused without a file system lookup on the share.
  return !path.startsWith(QLatin1String("\\\\")) && QDir::isAbsolutePath(path) && QFileInfo(path).isFile();
}

// Passes a task's end to a result that a timer may have ended first.
template <class T>
QCoro::Task<> settleAcquisitionWait(QCoro::Task<T> task, OneShot<T> result) {
  // Success and failure both end in the shared result, so nothing escapes from this coroutine,
  // which runs detached with nobody to catch it.
  try {
    T value = co_await task;
    result.complete(std::move(value));
  } catch (...) {
    result.fail(std::current_exception());
  }
}

// Fails with a StorageFailure of code "timeout", not with an AttachmentAcquisitionException, so a
// caller that catches the latter alone does not see it.
template <class T>
std::function<void()> clipboardTimeout(OneShot<T> result) {
  return [result]() mutable {
    result.fail(StorageFailure("timeout", "The clipboard did not answer in time. Please try again."));
  };
}

// The task's result, or a time-out failure after kClipboardWait.
template <class T>
QCoro::Task<T> withinClipboardWait(channel::Clock& clock, QCoro::Task<T> task) {
  // Copies of a OneShot share one outcome: the detached task and the timer each hold a copy, and
  // this coroutine awaits it.
  OneShot<T> result;
  runDetached(settleAcquisitionWait(std::move(task), result));
  Timer timer = 0;
  // A task that finished during runDetached needs no timer. The id stays 0 then, which stands for
  // "no timer" below.
  if (!result.done()) timer = clock.oneShot(SystemAttachmentAcquisition::kClipboardWait, clipboardTimeout(result));
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await result);
  } catch (...) {
    // The failure is kept rather than passed straight on, so that the timer is stopped on both
    // paths before this coroutine ends.
    failure = std::current_exception();
  }
  if (timer) clock.stop(timer);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

// One read of the source; any failure of it is an incomplete attachment.
QCoro::Task<> pullGuardedChunk(std::shared_ptr<ByteStream> source, OneShot<Chunk> next) {
  // The source is a shared pointer held by this coroutine, so it outlives the stream if the stream
  // gives up while the read is still waiting. The original error is replaced by the one text meant
  // for the user; an end of the source passes through as an empty chunk.
  try {
    Chunk chunk = co_await source->read();
    next.complete(std::move(chunk));
  } catch (...) {
    next.fail(acquisitionFailure(kStreamIncomplete));
  }
}

// Runs every 100 ms while a read waits. It fails the result and not the source's own read, which
// goes on detached until the source answers.
std::function<void()> guardedCancelWatch(OneShot<Chunk> next, AttachmentCancelled cancelled) {
  return [next, cancelled]() mutable {
    if (insertionCancelled(cancelled)) next.fail(acquisitionFailure(kStreamCancelled));
  };
}

// Started anew for each waiting read, so the 30 seconds measure one silence and not the whole
// transfer.
std::function<void()> guardedInactivity(OneShot<Chunk> next) {
  return [next]() mutable { next.fail(acquisitionFailure(kStreamIncomplete)); };
}

// The timers run only while a read of the source is waiting: a source that
// answers at once, as a file does, costs none.
class GuardedAttachmentStream final : public ByteStream {
 public:
  GuardedAttachmentStream(std::unique_ptr<ByteStream> source, AttachmentCancelled cancelled, channel::Clock& clock)
      : source_(std::move(source)), cancelled_(std::move(cancelled)), clock_(clock) {}

  QCoro::Task<Chunk> read() override {
    // An ended stream stays ended: a failure is thrown again on every later read, a normal end is
    // reported again, and the source, already dropped, is not touched.
    if (ended_) {
      if (failure_) std::rethrow_exception(failure_);
      co_return std::nullopt;
    }
    std::exception_ptr failure;
    Chunk chunk;
    // Asked before the source is read, so a cancelled stream starts no further read.
    if (insertionCancelled(cancelled_)) {
      failure = std::make_exception_ptr(acquisitionFailure(kStreamCancelled));
    } else {
      OneShot<Chunk> next;
      runDetached(pullGuardedChunk(source_, next));
      Timer check = 0;
      Timer inactivity = 0;
      // Ids of 0 mean that the source answered at once and no timer was made.
      if (!next.done()) {
        check = clock_.periodic(SystemAttachmentAcquisition::kCancelCheck, guardedCancelWatch(next, cancelled_));
        inactivity = clock_.oneShot(SystemAttachmentAcquisition::kStreamInactivity, guardedInactivity(next));
      }
      try {
        chunk = co_await next;
      } catch (...) {
        failure = std::current_exception();
      }
      if (check) clock_.stop(check);
      if (inactivity) clock_.stop(inactivity);
      // A chunk can arrive between the cancel and the next 100 ms check; it is dropped here. An
      // end of the source that arrives then is still reported as the end, since all the bytes have
      // been passed on.
      if (!failure && chunk && insertionCancelled(cancelled_)) {
        failure = std::make_exception_ptr(acquisitionFailure(kStreamCancelled));
      }
    }
    // The outcome is stored before it is reported, so that the next read repeats it. Resetting
    // source_ gives up this stream's share only; a read still waiting keeps its own.
    if (failure || !chunk) {
      ended_ = true;
      failure_ = failure;
      source_.reset();
    }
    if (failure) std::rethrow_exception(failure);
    co_return chunk;
  }

 private:
  // Shared with a read still waiting when the stream ended, which drops it.
  std::shared_ptr<ByteStream> source_;
  AttachmentCancelled cancelled_;
  channel::Clock& clock_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

using ImageWait = std::shared_ptr<attachment_paste::PastedImageWait>;

// Once an image has arrived its guarded stream notices the cancel itself.
std::function<void()> imageCancelWatch(ImageWait wait) {
  // The request is stopped before end(), because end() can resume pasteImage, after which the item
  // may be gone. The check of ended comes first for the same reason.
  return [wait]() {
    if (wait->ended || wait->arrived || !insertionCancelled(wait->cancelled)) return;
    wait->item.stopPngRequest();
    wait->end(kStreamCancelled);
  };
}

// Limits the time until the image arrives, not the time to read it. After the arrival the guarded
// stream's own limit on silence takes over.
std::function<void()> imageDeadline(ImageWait wait) {
  return [wait]() {
    if (wait->ended || wait->arrived) return;
    wait->item.stopPngRequest();
    wait->end("The clipboard image did not become available. Please try again.");
  };
}

// Runs detached, so every failure, the consumer's included, is caught and handed to pasteImage
// through the wait.
QCoro::Task<> consumeArrivedImage(ImageWait wait) {
  std::exception_ptr failure;
  try {
    checkInsertion(wait->cancelled);
    const std::optional<std::int64_t> size = wait->handle->size();
    // Exactly 67,108,864 bytes still pass, one more is refused before the image is opened. An
    // image of unknown size passes too, and maxBytes then leaves the limit to the reader.
    if (size && *size > SystemAttachmentAcquisition::kMostPastedImageBytes) {
      refuseAttachment("This clipboard image exceeds the 64 MiB paste limit. Save it as a file and attach the file.");
    }
    AcquiredAttachment attachment;
    attachment.fileName = QString::fromUtf8(kPastedImageName);
    attachment.mediaType = QStringLiteral("image/png");
    attachment.image = true;
    attachment.byteLength = size;
    attachment.maxBytes = SystemAttachmentAcquisition::kMostPastedImageBytes;
    attachment.bytes = guardedAttachmentStream(wait->handle->open(), wait->cancelled, wait->clock);
    co_await wait->consumer(std::move(attachment));
  } catch (...) {
    failure = std::current_exception();
  }
  wait->end(failure);
}

std::function<void(std::unique_ptr<ClipboardImageHandle>)> imageArrived(ImageWait wait) {
  return [wait](std::unique_ptr<ClipboardImageHandle> handle) {
    // An image that is late, or a second one, is destroyed with the parameter. Without this check
    // a late image would be consumed after the user was told of a failure.
    if (wait->ended || wait->arrived || !handle) return;  // released here
    // Set before the consumer starts, since that may run at once and suspend, and from here on the
    // timers must leave the request alone.
    wait->arrived = true;
    wait->handle = std::move(handle);
    runDetached(consumeArrivedImage(wait));
  };
}

std::function<void()> imageUnreadable(ImageWait wait) {
  return [wait]() {
    // Ignored after an arrival, because the consumer's result then decides the outcome.
    if (!wait->arrived) wait->end("The clipboard image could not be read.");
  };
}

// A pasted image held in a temporary file.
class TemporaryImageHandle final : public ClipboardImageHandle {
 public:
  // Owns the file: QTemporaryFile removes it from disk when it is destroyed. The stream opens it
  // again by name, so the handle has to live until reading is over.
  explicit TemporaryImageHandle(std::unique_ptr<QTemporaryFile> file) : file_(std::move(file)) {}
  std::optional<std::int64_t> size() const override { return file_->size(); }
  std::unique_ptr<ByteStream> open() override { return fileByteStream(file_->fileName()); }

 private:
  std::unique_ptr<QTemporaryFile> file_;
};

class SystemClipboardFile final : public ClipboardItem {
 public:
  explicit SystemClipboardFile(QUrl url) : url_(std::move(url)) {}
  bool offersFileReference() const override { return true; }
  QCoro::Task<std::optional<QUrl>> readFileReference() override { co_return std::optional<QUrl>(url_); }
  bool offersPng() const override { return false; }
  bool requestPng(PngDelivery) override { return false; }

 private:
  QUrl url_;
};

// The desktop hands PNG data over at once; it becomes a handle backed by a
// temporary file, delivered before the request returns.
class SystemClipboardPng final : public ClipboardItem {
 public:
  explicit SystemClipboardPng(QByteArray png) : png_(std::move(png)) {}
  bool offersFileReference() const override { return false; }
  QCoro::Task<std::optional<QUrl>> readFileReference() override { co_return std::nullopt; }
  bool offersPng() const override { return true; }
  bool requestPng(PngDelivery delivery) override {
    auto file = std::make_unique<QTemporaryFile>(QDir::temp().filePath(QStringLiteral("pasted-image-XXXXXX.png")));
    // A short write counts as a failure, as on a full disk. flush() is part of the test because
    // buffered bytes may fail only when they reach the file.
    if (!file->open() || file->write(png_) != png_.size() || !file->flush()) {
      delivery.failed();
      // True although the data could not be stored: the request was taken and failed() has
      // reported the result. False is for a request that could not be made.
      return true;
    }
    // Closing keeps the file and its name, which the handle needs to open it again.
    file->close();
    delivery.arrived(std::make_unique<TemporaryImageHandle>(std::move(file)));
    return true;
  }

 private:
  QByteArray png_;
};

class SystemClipboardReader final : public ClipboardReader {
 public:
  // Local file references when every reference is one, else the image when
  // there is one (a browser copies an image with its web address), else the
  // references, which are then refused.
  QCoro::Task<ClipboardItems> read() override {
    ClipboardItems items;
    // The clipboard owns this object and may replace it when its content changes. Everything is
    // copied out of it without suspending, so no co_await belongs between here and the last use.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) co_return items;
    const QList<QUrl> urls = data->hasFormat(QStringLiteral("text/uri-list")) ? data->urls() : QList<QUrl>();
    // An empty list is not "all local"; otherwise a copied image without any URL would miss the
    // PNG branch.
    bool allLocal = !urls.isEmpty();
    for (const QUrl& url : urls) allLocal = allLocal && url.isLocalFile();
    const bool png = data->hasFormat(QStringLiteral("image/png"));
    // Examples: a web address with a PNG gives one image item; two local files with a PNG give two
    // file items; a web address alone gives a file item, which pasteFileReference refuses.
    if (png && !allLocal) {
      items.push_back(std::make_shared<SystemClipboardPng>(data->data(QStringLiteral("image/png"))));
      co_return items;
    }
    for (const QUrl& url : urls) items.push_back(std::make_shared<SystemClipboardFile>(url));
    co_return items;
  }
};

}  // namespace

std::vector<DroppedItem> DroppedItem::fromMimeData(const QMimeData& data) {
  std::vector<DroppedItem> items;
  for (const QUrl& url : data.urls()) {
    DroppedItem item;
    if (url.isLocalFile()) {
      item.path = url.toLocalFile();
      // The folder test asks the file system. A path that does not exist is neither folder nor
      // promised here, and is refused later by consumeFile.
      item.folder = QFileInfo(item.path).isDir();
    } else {
      item.path = url.toString();
      item.promised = true;
    }
    items.push_back(std::move(item));
  }
  return items;
}

ClipboardReader& ClipboardReader::system() {
  // Created on the first call and kept until the program ends, so its reference can serve as a
  // default argument.
  static SystemClipboardReader reader;
  return reader;
}

std::unique_ptr<ByteStream> guardedAttachmentStream(std::unique_ptr<ByteStream> source,
                                                    AttachmentCancelled cancelled, channel::Clock& clock) {
  return std::make_unique<GuardedAttachmentStream>(std::move(source), std::move(cancelled), clock);
}

// The clock, dialogs and reader are kept by reference and have to outlive this object and the
// tasks it has started.
SystemAttachmentAcquisition::SystemAttachmentAcquisition(channel::Clock& clock, FileDialogs& dialogs,
                                                         ClipboardReader& clipboard, QWidget* parent)
    : clock_(clock), dialogs_(dialogs), clipboard_(clipboard), parent_(parent) {}

QString SystemAttachmentAcquisition::cleanFileName(const QString& name) {
  QString kept;
  kept.reserve(name.size());
  for (const QChar c : name) {
    if (c.unicode() < 32 || c.unicode() == 127) continue;
    kept.append(c);
  }
  // Trimmed after the control characters are gone, since removing them can leave blanks at the
  // ends. A name that is too long is replaced and not shortened, so it loses its extension as well
  // and is then typed as application/octet-stream.
  kept = kept.trimmed();
  if (kept.isEmpty() || kept.toUcs4().size() > kLongestFileName) return QStringLiteral("Attachment");
  return kept;
}

QString SystemAttachmentAcquisition::mediaTypeOf(const QString& fileName) {
  struct Known {
    const char* extension;
    const char* mediaType;
  };
  static constexpr Known kKnown[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"},      {"heif", "image/heif"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"bmp", "image/bmp"},        {"pdf", "application/pdf"},
      {"txt", "text/plain"},  {"md", "text/plain"},
  };
  // The last dot counts: "photo.png.zip" is looked up as "zip" and falls through to the default,
  // ".png" is an image, and "name." has an empty extension that matches no row. The rows must be
  // lower case, as the extension is lowered first.
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) {
    const QString extension = fileName.mid(dot + 1).toLower();
    for (const Known& known : kKnown) {
      if (extension == QLatin1String(known.extension)) return QString::fromLatin1(known.mediaType);
    }
  }
  return QStringLiteral("application/octet-stream");
}

// The consumer and the cancel function are references, so the caller has to keep them alive across
// the await. The stream receives its own copy of the cancel function.
QCoro::Task<> SystemAttachmentAcquisition::consumeFile(QString path, const AttachmentConsumer& consumer,
                                                       const AttachmentCancelled& cancelled) {
  checkInsertion(cancelled);
  if (!regularLocalFile(path)) refuseAttachment("Only regular local files can be attached.");
  const QFileInfo info(path);
  const std::int64_t size = info.size();
  // Asked again because the file system lookups above can take a while.
  checkInsertion(cancelled);
  AcquiredAttachment attachment;
  attachment.fileName = cleanFileName(info.fileName());
  // Typed by the cleaned name, so the type agrees with the name that is handed on.
  attachment.mediaType = mediaTypeOf(attachment.fileName);
  attachment.image = attachment.mediaType.startsWith(QLatin1String("image/"));
  attachment.byteLength = size;
  attachment.bytes = guardedAttachmentStream(fileByteStream(path), cancelled, clock_);
  co_await consumer(std::move(attachment));
}

QCoro::Task<int> SystemAttachmentAcquisition::acquire(AttachmentAction action, AttachmentConsumer consumer,
                                                      AttachmentCancelled cancelled) {
  checkInsertion(cancelled);
  switch (action) {
    case AttachmentAction::camera:
    case AttachmentAction::photoLibrary:
      // refuseAttachment does not return, so this case cannot run on into the next.
      refuseAttachment("Camera and photo library are available on mobile devices.");
    case AttachmentAction::image:
      co_return co_await chooseFiles(true, std::move(consumer), std::move(cancelled));
    case AttachmentAction::file:
      co_return co_await chooseFiles(false, std::move(consumer), std::move(cancelled));
    case AttachmentAction::clipboard:
      co_return co_await paste(std::move(consumer), std::move(cancelled));
    case AttachmentAction::recovered:
      break;
  }
  int consumed = 0;
  // A file leaves the queue after it was consumed. If its consumption fails, it stays at the front
  // and a later call tries it again.
  while (!recovered_.empty()) {
    co_await consumeFile(recovered_.front(), consumer, cancelled);
    recovered_.pop_front();
    ++consumed;
  }
  co_return consumed;
}

QCoro::Task<int> SystemAttachmentAcquisition::chooseFiles(bool images, AttachmentConsumer consumer,
                                                          AttachmentCancelled cancelled) {
  const QString title = images ? QStringLiteral("Add images") : QStringLiteral("Add files");
  const QString filter = images ? QString::fromLatin1(kImageFilter) : QString();
  const QStringList files = co_await dialogs_.openFiles(parent_, title, filter);
  // The dialog may have been open for long, so the question is asked again. The count is checked
  // before the first file is consumed; an empty selection is no failure and returns 0.
  checkInsertion(cancelled);
  if (files.size() > kMostAttachments) refuseAttachment("Select at most 16 attachments at a time.");
  for (const QString& file : files) co_await consumeFile(file, consumer, cancelled);
  co_return static_cast<int>(files.size());
}

QCoro::Task<int> SystemAttachmentAcquisition::drop(std::vector<DroppedItem> items, AttachmentConsumer consumer,
                                                   AttachmentCancelled cancelled) {
  checkInsertion(cancelled);
  if (items.size() > kMostAttachments) refuseAttachment("Drop at most 16 attachments at a time.");
  // The whole drop is looked at first, so a folder at the end refuses it before any file has been
  // handed on.
  for (const DroppedItem& item : items) {
    if (item.folder || item.promised) refuseAttachment("Drop local files, not folders or promised downloads.");
  }
  for (const DroppedItem& item : items) {
    checkInsertion(cancelled);
    co_await consumeFile(item.path, consumer, cancelled);
  }
  co_return static_cast<int>(items.size());
}

QCoro::Task<> SystemAttachmentAcquisition::restoreInterruptedSelection() { co_return; }

QCoro::Task<int> SystemAttachmentAcquisition::paste(AttachmentConsumer consumer, AttachmentCancelled cancelled) {
  checkInsertion(cancelled);
  QCoro::Task<ClipboardItems> reading = clipboard_.read();
  // Holds the items for the rest of the paste; the helpers below take them by reference.
  const ClipboardItems items = co_await withinClipboardWait(clock_, std::move(reading));
  checkInsertion(cancelled);
  // Counts every item on the clipboard, usable or not.
  if (items.size() > kMostAttachments) refuseAttachment("Paste at most 16 attachments at a time.");
  int consumed = 0;
  for (const std::shared_ptr<ClipboardItem>& item : items) {
    checkInsertion(cancelled);
    bool pasted = false;
    // A reference goes before an image on the same item. The image is tried when the reference is
    // virtual or reads as none, but not when the reference is refused, since a refusal throws and
    // ends the paste.
    if (item->offersFileReference() && !item->fileReferenceIsVirtual()) {
      pasted = co_await pasteFileReference(*item, consumer, cancelled);
    }
    if (pasted) {
      ++consumed;
    } else if (item->offersPng() && !item->pngIsVirtual()) {
      co_await pasteImage(*item, consumer, cancelled);
      ++consumed;
    }
  }
  // Reached with an empty clipboard, with text alone, or when no item had anything usable.
  if (consumed == 0) {
    refuseAttachment("No local image or file is on the clipboard. Paste text inside the note editor.");
  }
  co_return consumed;
}

QCoro::Task<bool> SystemAttachmentAcquisition::pasteFileReference(ClipboardItem& item,
                                                                  const AttachmentConsumer& consumer,
                                                                  const AttachmentCancelled& cancelled) {
  QCoro::Task<std::optional<QUrl>> reading = item.readFileReference();
  const std::optional<QUrl> reference = co_await withinClipboardWait(clock_, std::move(reading));
  checkInsertion(cancelled);
  // False means "no reference here", which lets paste turn to the item's image.
  if (!reference) co_return false;
  if (reference->scheme() != QLatin1String("file") || !reference->host().isEmpty() || reference->hasQuery() ||
      reference->hasFragment()) {
    refuseAttachment("Only regular local files can be pasted.");
  }
  co_await consumeFile(reference->toLocalFile(), consumer, cancelled);
  co_return true;
}

QCoro::Task<> SystemAttachmentAcquisition::pasteImage(ClipboardItem& item, AttachmentConsumer consumer,
                                                      AttachmentCancelled cancelled) {
  // Shared by both timers, the delivery callbacks and the consuming coroutine, some of which can
  // outlive this call.
  const ImageWait wait = std::make_shared<attachment_paste::PastedImageWait>(clock_, item, std::move(consumer), std::move(cancelled));
  // Both timers exist before the image is requested, because requestPng may deliver, and even
  // finish the consumer, before it returns. end() then finds the ids it has to stop; timers
  // started afterwards would run on.
  wait->check = clock_.periodic(kCancelCheck, imageCancelWatch(wait));
  wait->deadline = clock_.oneShot(kImageWait, imageDeadline(wait));
  ClipboardItem::PngDelivery delivery;
  delivery.arrived = imageArrived(wait);
  delivery.failed = imageUnreadable(wait);
  const bool requested = item.requestPng(std::move(delivery));
  // Has no effect when the item has already reported its own failure, as the wait is closed by
  // then.
  if (!requested && !wait->arrived) wait->end("The clipboard image is no longer available.");
  std::exception_ptr failure;
  try {
    co_await wait->outcome;
  } catch (...) {
    failure = std::current_exception();
  }
  // Released on success and failure alike, and explicitly, because a callback that is still held
  // elsewhere can keep the wait object alive.
  wait->handle.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvan::ui
