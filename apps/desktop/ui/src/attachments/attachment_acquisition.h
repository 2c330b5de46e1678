// Files and images becoming a note's attachments: chosen in the file dialog,
// dropped on the note or pasted from the clipboard. Each is checked, named
// cleanly, typed by its extension and handed to a consumer (the importer)
// as a guarded stream: one that ends at once when the user cancels and
// fails when its source stalls. Nothing is written here. Attachments are
// handed on one after the other, each awaited before the next is looked at;
// those consumed before a failure stay consumed.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachments/file_dialogs.h"
#include "channel/src/clock.h"
#include "engine/byte_stream.h"

class QMimeData;
class QWidget;

namespace zelvan::ui {

// A refusal or failure whose message the user sees unchanged.
class AttachmentAcquisitionException : public std::exception {
 public:
  explicit AttachmentAcquisitionException(QString message)
      : message_(std::move(message)), what_(message_.toStdString()) {}
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// One attachment ready for import.
struct AcquiredAttachment {
  QString fileName;
  QString mediaType;
  bool image = false;
  // The size as known before reading.
  std::optional<std::int64_t> byteLength;
  // A limit the importer enforces while it reads.
  std::optional<std::int64_t> maxBytes;
  std::unique_ptr<ByteStream> bytes;
};

// What the user asked for. Camera and photo library exist on mobile devices
// only; `recovered` adds the files kept from an interrupted selection.
enum class AttachmentAction { camera, photoLibrary, image, file, clipboard, recovered };

// One item dropped on a note.
struct DroppedItem {
  QString path;
  bool folder = false;
  // Not a local file: something the source application would deliver later.
  bool promised = false;

  // The items of a drop: its URLs, a folder by the file system, anything
  // but a local file URL as promised.
  static std::vector<DroppedItem> fromMimeData(const QMimeData& data);
};

// The content of a pasted image, once the clipboard has delivered it;
// destroying it releases it.
class ClipboardImageHandle {
 public:
  virtual ~ClipboardImageHandle() = default;
  // The length of the file behind it, else the size the clipboard reports.
  virtual std::optional<std::int64_t> size() const = 0;
  // Its bytes; opened once.
  virtual std::unique_ptr<ByteStream> open() = 0;
};

// One item on the clipboard: a file reference, PNG data, or neither. Items
// produced on demand by their source application are virtual.
class ClipboardItem {
 public:
  struct PngDelivery {
    std::function<void(std::unique_ptr<ClipboardImageHandle>)> arrived;
    std::function<void()> failed;  // the data could not be read
  };

  virtual ~ClipboardItem() = default;
  virtual bool offersFileReference() const = 0;
  virtual bool fileReferenceIsVirtual() const { return false; }
  // The reference, or none when it reads as none.
  virtual QCoro::Task<std::optional<QUrl>> readFileReference() = 0;
  virtual bool offersPng() const = 0;
  virtual bool pngIsVirtual() const { return false; }
  // Asks for the PNG data, which arrives later through `delivery`; false
  // when the request cannot be made.
  virtual bool requestPng(PngDelivery delivery) = 0;
  // Stops a request that has not been answered.
  virtual void stopPngRequest() {}
};

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  virtual QCoro::Task<std::vector<std::shared_ptr<ClipboardItem>>> read() = 0;

  // The system clipboard: "text/uri-list" gives one item per file
  // reference, "image/png" one item whose data arrives through a temporary
  // file.
  static ClipboardReader& system();
};

// Called with each attachment and awaited before the next one is made.
using AttachmentConsumer = std::function<QCoro::Task<>(AcquiredAttachment)>;
// Answers yes once the user cancelled or the note is no longer shown.
using AttachmentCancelled = std::function<bool()>;

// Chunks of `source` passed on in order, ended with "Attachment insertion
// was cancelled." within 100 ms of a cancel, and with "The attachment could
// not be read completely. Please try again." on any failure of the source,
// 30 seconds without a chunk among them. Dropping it drops the source.
std::unique_ptr<ByteStream> guardedAttachmentStream(std::unique_ptr<ByteStream> source,
                                                    AttachmentCancelled cancelled, channel::Clock& clock);

class SystemAttachmentAcquisition {
 public:
  static constexpr int kMostAttachments = 16;
  static constexpr std::int64_t kMostPastedImageBytes = 67'108'864;
  static constexpr std::chrono::seconds kClipboardWait{5};
  static constexpr std::chrono::seconds kImageWait{30};
  static constexpr std::chrono::milliseconds kCancelCheck{100};
  static constexpr std::chrono::seconds kStreamInactivity{30};

  SystemAttachmentAcquisition(channel::Clock& clock, FileDialogs& dialogs = FileDialogs::standard(),
                              ClipboardReader& clipboard = ClipboardReader::system(), QWidget* parent = nullptr);

  // The number of attachments handed to the consumer.
  QCoro::Task<int> acquire(AttachmentAction action, AttachmentConsumer consumer, AttachmentCancelled cancelled);
  // Every item is consumed, or the drop fails; the number of items.
  QCoro::Task<int> drop(std::vector<DroppedItem> items, AttachmentConsumer consumer, AttachmentCancelled cancelled);
  // Files kept from an interrupted selection come back into the recovered
  // queue; the desktop keeps none, so this ends at once.
  QCoro::Task<> restoreInterruptedSelection();
  // The files waiting in the recovered queue.
  std::size_t recoveredCount() const { return recovered_.size(); }

  // The cleaned display name and the media type of a file name.
  static QString cleanFileName(const QString& name);
  static QString mediaTypeOf(const QString& fileName);

 private:
  QCoro::Task<> consumeFile(QString path, const AttachmentConsumer& consumer, const AttachmentCancelled& cancelled);
  QCoro::Task<int> chooseFiles(bool images, AttachmentConsumer consumer, AttachmentCancelled cancelled);
  QCoro::Task<int> paste(AttachmentConsumer consumer, AttachmentCancelled cancelled);
  QCoro::Task<bool> pasteFileReference(ClipboardItem& item, const AttachmentConsumer& consumer,
                                       const AttachmentCancelled& cancelled);
  QCoro::Task<> pasteImage(ClipboardItem& item, AttachmentConsumer consumer, AttachmentCancelled cancelled);

  channel::Clock& clock_;
  FileDialogs& dialogs_;
  ClipboardReader& clipboard_;
  QWidget* parent_;
  std::deque<QString> recovered_;
};

}  // namespace zelvan::ui
