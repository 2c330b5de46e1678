/*
 * Shows one source of a shared note and turns clicks into calls on the shared reader, which does
 * the reading and checking. The constructor builds the widgets, calls refresh and starts the
 * preview; from then on each change signal of the reader leads back to refresh, which redraws the
 * card from the source, the reader and the card's own flags. Previewing and saving are coroutines
 * that may outlast the card, so after a wait they test a Lifetime before they touch a member.
 * Saving asks the reader for approval both before and after the file picker, then streams the
 * media to the chosen place.
 */
#include "sharing/shared_media_card.h"

#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPixmapCache>
#include <QPushButton>
#include <QVBoxLayout>

#include <system_error>
#include <typeinfo>

#include "attachments/file_dialogs.h"
#include "engine/storage_failure.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "exports/note_exports.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace {

// The diagnostic line of a failed copy and whether it was the file system's.
bool logCopyFailure(const QString& stage, std::exception_ptr failure) {
  // The line holds the stage, the kind of error and at most a code; file names and error texts
  // stay out of the log.
  QString line = QStringLiteral("shared_media_export stage=") + stage + QStringLiteral(" error_type=");
  bool fileSystem = false;
  try {
    // Rethrowing lets the catch clauses sort the error by type. The clause for std::exception has
    // to stay behind the specific ones, because it would also take std::system_error and
    // SharedMediaUnavailable.
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    line += QStringLiteral("StorageFailure storage_code=") + storage.code();
  } catch (const std::system_error& system) {
    // Only this branch returns true, and save then advises checking storage space and write access
    // instead of refreshing the note.
    fileSystem = true;
    line += QStringLiteral("system_error os_error_code=") + QString::number(system.code().value());
  } catch (const SharedMediaUnavailable&) {
    line += QStringLiteral("SharedMediaUnavailable");
  } catch (const std::exception& other) {
    line += QString::fromLatin1(typeid(other).name());
  } catch (...) {
    line += QStringLiteral("unknown");
  }
  qWarning().noquote() << line;
  return fileSystem;
}

QLabel* cardText(const QString& role, QWidget* parent) {
  QLabel* label = wrappedLabel(QString(), nullptr, parent);
  label->setObjectName(role);
  label->hide();
  return label;
}

}  // namespace

SharedMediaCard::SharedMediaCard(SharedMediaReader& reader, SharedMediaSource source, std::function<void()> play,
                                 std::function<bool()> copyAllowed, FileDialogs& dialogs, QWidget* parent)
    : QFrame(parent),
      reader_(reader),
      source_(std::move(source)),
      play_(std::move(play)),
      copyAllowed_(std::move(copyAllowed)),
      dialogs_(dialogs) {
  auto* column = new QVBoxLayout(this);
  title_ = styledLabel(source_.audio() ? QStringLiteral("Original audio") : source_.fileName, "title", this);
  title_->setAccessibleName(title_->text());
  status_ = wrappedLabel(QString(), "small", this);
  image_ = new QLabel(this);
  image_->setObjectName(QStringLiteral("preview"));
  image_->setAccessibleName(QStringLiteral("Picture preview"));
  image_->setFixedHeight(kPreviewHeight);
  // Its width is the card's: a wide picture is made smaller to fit it.
  image_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  image_->setAlignment(Qt::AlignCenter);
  // The label's width follows the card, so the filter refits the picture whenever the label is
  // resized.
  image_->installEventFilter(this);
  image_->hide();
  deferred_ = cardText(QStringLiteral("deferred"), this);
  paused_ = cardText(QStringLiteral("copyPaused"), this);
  messageLabel_ = cardText(QStringLiteral("message"), this);
  auto* row = new QHBoxLayout();
  playButton_ = themedButton(kPlay, "tonal", this);
  position_ = styledLabel(QString(), "label", this);
  copyButton_ = themedButton(kCopy, "outlined", this);
  row->addWidget(playButton_);
  row->addWidget(position_);
  row->addWidget(copyButton_);
  row->addStretch();
  for (QWidget* part : std::initializer_list<QWidget*>{title_, status_, image_, deferred_, paused_, messageLabel_}) {
    column->addWidget(part);
  }
  column->addLayout(row);
  playButton_->setVisible(source_.audio());
  position_->setVisible(false);

  connect(playButton_, &QPushButton::clicked, this, [this] {
    // The reader is shared by several cards, so "playing" alone is not enough: the current key
    // must be this source's too. While another card plays, a click here starts this source.
    const bool playingThis = reader_.playing() && reader_.currentSourceKey() == source_.key();
    if (playingThis) {
      runDetached(reader_.pause());
    } else if (play_) {
      play_();
    }
  });
  connect(copyButton_, &QPushButton::clicked, this, [this] { runDetached(save()); });
  connect(&reader_, &SharedMediaReader::changed, this, &SharedMediaCard::refresh);
  // Every label and button has to exist by now, since refresh uses them all without a null check.
  refresh();
  runDetached(preview());
}

SharedMediaCard::~SharedMediaCard() { dropPicture(); }

QString SharedMediaCard::clockText(std::chrono::milliseconds position) {
  // Negative positions count as zero and fractions of a second are cut off. 3,723,000 ms gives
  // 3723 s: 3723 / 3600 = 1, 3723 / 60 % 60 = 2 and 3723 % 60 = 3, shown as "1:02:03".
  const std::int64_t seconds = std::max<std::int64_t>(position.count(), 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void SharedMediaCard::refresh() {
  const bool available = source_.available();
  if (available) {
    status_->setText(QString::number(source_.totalBytes) + QStringLiteral(" bytes \u00b7 saved here"));
  } else {
    // A recording with no expected chunks has nothing to wait for, so it gets its own text.
    status_->setText(source_.audio() && source_.expectedChunks == 0 ? kNoAudio : kWaiting);
  }
  status_->setAccessibleName(status_->text());
  if (picture_) {
    fitPicture();
    image_->setVisible(true);
  } else if (undecodable_) {
    // A QLabel shows either a pixmap or a text, so the text takes the pixmap's place.
    image_->setPixmap(QPixmap());
    image_->setText(kUndecodable);
    image_->setVisible(true);
  } else {
    image_->setVisible(false);
  }
  const auto show = [](QLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    label->setAccessibleName(label->text());
    label->setVisible(text.has_value());
  };
  const bool picture = source_.mediaType.startsWith(QLatin1String("image/"));
  // The counterpart of the test in preview: 33,554,432 bytes are still previewed, one byte more
  // shows this notice instead.
  show(deferred_, picture && source_.totalBytes > kPreviewLimit ? std::optional(kDeferred) : std::nullopt);
  // An empty function counts as a refusal.
  const bool copyAllowed = copyAllowed_ && copyAllowed_();
  show(paused_, copyAllowed ? std::nullopt : std::optional(kCopyPaused));
  show(messageLabel_, message_);

  const bool current = reader_.currentSourceKey() == source_.key();
  const bool playingThis = reader_.playing() && current;
  playButton_->setText(playingThis ? kPause : kPlay);
  playButton_->setAccessibleName(playButton_->text());
  setThemedIcon(playButton_, playingThis ? Icon::pause : Icon::play);
  playButton_->setEnabled(available && !saving_);
  // The position depends on the source being current, not on it playing, so it can stay visible
  // during a pause.
  position_->setVisible(source_.audio() && current);
  position_->setText(clockText(reader_.position()));
  position_->setAccessibleName(QStringLiteral("Playback position ") + position_->text());
  copyButton_->setText(saving_ ? kSaving : kCopy);
  copyButton_->setAccessibleName(copyButton_->text());
  copyButton_->setEnabled(available && !saving_ && copyAllowed);
}

QCoro::Task<> SharedMediaCard::previewDone() {
  // The coroutine waits on its own copy of the latch, so it needs no member of the card while it
  // is suspended.
  const Latch ended = previewEnded_;
  co_await ended;
}

QCoro::Task<> SharedMediaCard::preview() {
  const Lifetime life(this);
  // Copied before the first wait, because the latch must be opened at the end even when the card
  // is gone by then.
  Latch ended = previewEnded_;
  const bool wanted = source_.available() && source_.mediaType.startsWith(QLatin1String("image/")) &&
                      source_.totalBytes <= kPreviewLimit;
  if (wanted) {
    std::optional<QString> file;
    try {
      file = co_await reader_.prepare(source_);
    } catch (...) {
      // The error is logged and goes no further, so the latch below still opens and previewDone
      // cannot hang on a failed preview.
      logCaught();
    }
    if (life) {
      if (!file) {
        message_ = kNotYet;
      } else if (reader_.permitted()) {
        showPicture(*file);
      }
      refresh();
    }
  }
  ended.open();
}

void SharedMediaCard::showPicture(const QString& file) {
  QImageReader decoder(file);
  // The size is asked for before decoding, so that a large picture can be reduced while it is
  // read. 3000 x 2000 becomes 720 x 480; a picture within 720 x 720 keeps its size.
  const QSize size = decoder.size();
  if (size.isValid() && (size.width() > kPreviewBox || size.height() > kPreviewBox)) {
    decoder.setScaledSize(size.scaled(kPreviewBox, kPreviewBox, Qt::KeepAspectRatio));
  }
  const QImage image = decoder.read();
  if (image.isNull()) {
    undecodable_ = true;
    return;
  }
  dropPicture();
  picture_ = QPixmap::fromImage(image);
  // The pixmap cache is shared by the whole application and would keep the entry after the card,
  // so the key is kept for dropPicture to remove it.
  pictureCacheKey_ = QPixmapCache::insert(*picture_);
}

void SharedMediaCard::fitPicture() {
  if (!picture_) return;
  // A label without a layout yet may have no width; at least 1 keeps the target from being empty.
  const QSize room(std::max(1, image_->width()), kPreviewHeight);
  // Scaling starts from the decoded picture, not from the pixmap on show, so repeated resizing
  // does not blur it. Small pictures grow as well: 8 x 6 in a room of 600 x 240 becomes 320 x 240.
  const QSize fitted = picture_->size().scaled(room, Qt::KeepAspectRatio);
  // refresh also runs for playback changes, so an unchanged size skips the smooth scaling.
  if (image_->pixmap().size() == fitted) return;
  image_->setPixmap(picture_->scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

bool SharedMediaCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == image_ && event->type() == QEvent::Resize) fitPicture();
  // The event is passed on, so the label still handles its own resize.
  return QFrame::eventFilter(watched, event);
}

void SharedMediaCard::dropPicture() {
  if (pictureCacheKey_.isValid()) QPixmapCache::remove(pictureCacheKey_);
  // With the key cleared, a second call finds nothing to remove.
  pictureCacheKey_ = QPixmapCache::Key();
  picture_.reset();
}

QCoro::Task<> SharedMediaCard::save() {
  // There is no wait between this test and setting saving_, so a second click cannot start a
  // second copy.
  if (saving_ || !reader_.permitted() || !(copyAllowed_ && copyAllowed_())) co_return;
  // The reader outlives its cards; the card itself only while `life` holds.
  const Lifetime life(this);
  SharedMediaReader& reader = reader_;
  const SharedMediaSource source = source_;
  const std::function<bool()> stillWanted = [this, life] {
    // The order matters: `life` comes first because the other operands read members of the card.
    return life && reader_.permitted() && copyAllowed_ && copyAllowed_();
  };
  saving_ = true;
  message_.reset();
  refresh();
  QString stage = QStringLiteral("authorize-before-picker");
  std::exception_ptr failure;
  try {
    co_await reader.authorize(source);
    std::optional<QString> target;
    // When the copy is no longer wanted at this point, no picker opens and the card shows no
    // message. A cancelled picker also leaves the target empty and ends quietly.
    if (stillWanted()) {
      stage = QStringLiteral("picker");
      target = co_await dialogs_.saveFile(window(), kSaveTitle, source.fileName);
    }
    // A place chosen while the reader stopped being permitted fails the
    // check below and says so; a card that is gone has no one to tell.
    if (target && life) {
      stage = QStringLiteral("authorize-after-picker");
      // The picker can stay open for a long time, so the first approval may be out of date.
      co_await reader.authorize(source);
      stage = QStringLiteral("write-copy");
      // Space is checked in the target's folder before any content is requested, with the WAV
      // header counted in.
      requireSharedMediaSpace(QFileInfo(*target).absolutePath(), source.fileBytes());
      std::unique_ptr<ExportStream> content = reader.stream(source);
      std::function<bool()> carryOn = stillWanted;
      co_await saveExportCopy(reader.backend(), std::move(content), *target, std::move(carryOn));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The failure is logged even when the card is gone; only the message needs the card.
    const bool fileSystem = logCopyFailure(stage, failure);
    if (life) message_ = fileSystem ? kCopyStorageFailed : kCopyFailed;
  }
  if (life) {
    saving_ = false;
    refresh();
  }
}

}  // namespace zelvan::ui
