// The card of one media source of a shared note: its name, whether its
// transfer is complete, a small preview of a picture, play and pause of
// recorded audio with its position, and an unencrypted copy saved where the
// user chooses once the engine approves it. All media comes through the
// note's SharedMediaReader; the card owns no files.
#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPixmap>
#include <QPixmapCache>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "sharing/shared_media.h"

class QLabel;
class QPushButton;

namespace zelvan::ui {

class FileDialogs;

class SharedMediaCard final : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::uint64_t kPreviewLimit = 33'554'432;
  static constexpr int kPreviewBox = 720;
  static constexpr int kPreviewHeight = 240;
  static inline const QString kPlay = QStringLiteral("Play audio");
  static inline const QString kPause = QStringLiteral("Pause");
  static inline const QString kCopy = QStringLiteral("Save or share unencrypted copy");
  static inline const QString kSaving = QStringLiteral("Saving\u2026");
  static inline const QString kNoAudio = QStringLiteral("No recorded audio");
  static inline const QString kWaiting = QStringLiteral("Waiting for audio/files to finish transferring.");
  static inline const QString kNotYet = QStringLiteral("Image is not available yet. Refresh after transfer completes.");
  static inline const QString kUndecodable = QStringLiteral("Image preview unavailable. You can save the original.");
  static inline const QString kDeferred =
      QStringLiteral("Image preview deferred to protect memory. You can save the original.");
  static inline const QString kCopyPaused =
      QStringLiteral("Saving and sharing copies is paused by your privacy or recording choice.");
  static inline const QString kCopyStorageFailed = QStringLiteral(
      "Could not save this copy. Check storage space and write access, or choose another save location.");
  static inline const QString kCopyFailed =
      QStringLiteral("Could not save this copy. Sharing may have changed; refresh and try again.");
  static inline const QString kSaveTitle = QStringLiteral("Save an unencrypted copy");

  // `play` plays the source through the screen; `copyAllowed` holds while
  // the screen's access rule holds and Keep notes on this device is off.
  SharedMediaCard(SharedMediaReader& reader, SharedMediaSource source, std::function<void()> play,
                  std::function<bool()> copyAllowed, FileDialogs& dialogs, QWidget* parent = nullptr);
  ~SharedMediaCard() override;

  // "h:mm:ss" of a playback position.
  static QString clockText(std::chrono::milliseconds position);

  // Shows the current state of the source, the reader and the copy.
  void refresh();
  // Saves a copy (the copy button).
  QCoro::Task<> save();
  // Completes when the preview started with the card has ended.
  QCoro::Task<> previewDone();

 private:
  QCoro::Task<> preview();
  void showPicture(const QString& file);
  // Shows the picture whole, at most as high as the preview and as wide as
  // the card gives it.
  void fitPicture();
  void dropPicture();
  bool eventFilter(QObject* watched, QEvent* event) override;

  SharedMediaReader& reader_;
  SharedMediaSource source_;
  std::function<void()> play_;
  std::function<bool()> copyAllowed_;
  FileDialogs& dialogs_;

  std::optional<QPixmap> picture_;
  QPixmapCache::Key pictureCacheKey_;
  bool undecodable_ = false;
  bool saving_ = false;
  std::optional<QString> message_;
  Latch previewEnded_;

  QLabel* title_;
  QLabel* status_;
  QLabel* image_;
  QLabel* deferred_;
  QLabel* paused_;
  QLabel* messageLabel_;
  QPushButton* playButton_;
  QLabel* position_;
  QPushButton* copyButton_;
};

}  // namespace zelvan::ui
