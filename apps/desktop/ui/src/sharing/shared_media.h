// The audio and files that another account shared with a note, read back
// from the engine under that share and never trusted blindly: every chunk
// entry is checked against the note's published summary, read in parts of
// 32 KiB, checked against its SHA-256 and assembled into one local file per
// source (a 16 kHz mono 16-bit WAV file for recorded audio, the file's own
// bytes for an attachment) in a folder of the notebook's scratch space,
// which close deletes. Any doubt ends the operation with
// SharedMediaUnavailable.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/backend.h"
#include "engine/storage_scheduler.h"
#include "exports/note_exports.h"
#include "json/value.h"

class QCryptographicHash;

namespace zelvan::ui {

class NativePlayback;

class SharedMediaUnavailable : public std::exception {
 public:
  static const QString kText;
  const char* what() const noexcept override;
};

// One chunk entry as the engine lists it, checked.
class SharedMediaChunk {
 public:
  // Fails with SharedMediaUnavailable unless the entry is well formed and
  // belongs to `documentId`.
  static SharedMediaChunk from(const core::json::Value& entry, const QString& documentId);

  // The entry's keys in their fixed order, without "available".
  const core::json::Value& identity() const { return identity_; }
  bool available() const { return available_; }
  const std::string& id() const;
  QString key() const;
  std::uint64_t sequence() const;
  std::uint64_t bytes() const;
  const std::string& sha256() const;
  std::optional<std::uint64_t> startNs() const;

 private:
  core::json::Value identity_;
  bool available_ = false;
};

class SharedMediaSource {
 public:
  // From one summary of the note; fails with SharedMediaUnavailable.
  static SharedMediaSource from(const core::json::Value& summary, const QString& documentId);

  QString kind;
  QString sourceId;
  QString mediaType;
  QString fileName;
  std::uint64_t expectedChunks = 0;
  std::uint64_t receivedChunks = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t timelineEnd = 0;
  bool allAvailable = true;
  bool timed = true;
  std::optional<std::uint64_t> lastSequence;
  QString listingDigest;

  QString key() const { return kind + QLatin1Char('/') + sourceId; }
  bool audio() const { return kind == QLatin1String("audio_pcm16"); }
  bool available() const;
  // The length of the assembled media without the WAV header.
  std::uint64_t outputBytes() const { return audio() && timed ? timelineEnd : totalBytes; }
  // The length of the assembled file, WAV header included (at most the
  // largest 64-bit value).
  std::uint64_t fileBytes() const;
  QString fallbackName() const;

  // Takes the next listed chunk of this source; fails with
  // SharedMediaUnavailable when it does not continue the source.
  void add(const SharedMediaChunk& chunk);
  // Ends the listing and sets its digest.
  void finish();

 private:
  std::shared_ptr<QCryptographicHash> digest_;
};

// The byte offset of an audio chunk starting at `startNs` into 16 kHz
// 16-bit mono audio: whole samples, for every 64-bit start.
constexpr std::uint64_t sharedAudioOffset(std::uint64_t startNs) { return startNs / 62500 * 2; }

// The WAV header of `dataBytes` of 16 kHz mono 16-bit audio: 44 bytes of
// RIFF while the sizes fit in 32 bits, else 80 bytes of RF64.
QByteArray sharedWavHeader(std::uint64_t dataBytes);

// The last path component of `name` ("\" counting as "/"), control
// characters turned into "_"; the fallback for nothing, "." and "..".
QString sharedSafeName(const std::optional<QString>& name, const QString& fallback);

// Fails with SharedMediaUnavailable unless `bytes` fit in the free space
// under `folder` (or its nearest existing parent) beside the engine's
// reserve of 512 MiB.
void requireSharedMediaSpace(const QString& folder, std::uint64_t bytes);

class SharedMediaReader : public QObject {
  Q_OBJECT

 public:
  using Permission = std::function<bool()>;

  SharedMediaReader(Permission permission, NotebookApi& backend, QString documentId, core::json::Value summaries,
                    NativePlayback* playback, QString scratchFolder, QString shareId, std::int64_t mediaVersion,
                    QObject* parent = nullptr);
  ~SharedMediaReader() override;

  // Lists and checks every chunk and publishes the sources; never fails
  // (a failure leaves the error text and no sources).
  QCoro::Task<> load();
  // The local file of the source's assembled media, made once.
  QCoro::Task<QString> prepare(SharedMediaSource source);
  // The source's assembled media read straight from the engine.
  std::unique_ptr<ExportStream> stream(SharedMediaSource source);
  // Succeeds only while the engine still holds exactly what load saw.
  QCoro::Task<> authorize(SharedMediaSource source);
  QCoro::Task<> play(SharedMediaSource source, std::optional<std::int64_t> seekMs = std::nullopt);
  QCoro::Task<> pause();
  // Stops playback, waits for every preparation and deletes all that the
  // reader wrote; later calls give the first call's outcome.
  QCoro::Task<> close();

  bool permitted() const;
  const std::vector<SharedMediaSource>& sources() const { return sources_; }
  bool loading() const { return loading_; }
  bool playing() const { return playing_; }
  bool closed() const { return closed_; }
  const std::optional<QString>& errorText() const { return errorText_; }
  const std::optional<QString>& currentSourceKey() const { return currentKey_; }
  std::chrono::milliseconds position() const { return position_; }
  NotebookApi& backend() { return backend_; }
  const QString& scratchFolder() const { return scratchFolder_; }

 signals:
  void changed();

 private:
  class Listing;
  class Assembly;
  friend class Listing;
  friend class Assembly;

  void check(std::uint64_t generation) const;
  bool stillAllowed(std::uint64_t generation) const;
  std::function<bool()> allowedWhile(std::uint64_t generation) const;
  QCoro::Task<core::json::Value> call(core::json::Value command, std::uint64_t generation);
  QCoro::Task<QByteArray> read(SharedMediaChunk chunk, std::uint64_t part, std::uint64_t generation);
  std::vector<SharedMediaSource> summaries() const;
  SharedMediaSource freshSource(const QString& key) const;
  const SharedMediaSource& loaded(const QString& key) const;
  QCoro::Task<> runLoad(std::uint64_t generation);
  QCoro::Task<QString> runPrepare(SharedMediaSource source);
  QCoro::Task<QString> assemble(SharedMediaSource source, std::uint64_t generation);
  QString sourceFolder(const QString& key, std::uint64_t generation);
  QCoro::Task<> writeStream(SharedMediaSource source, QString partial, std::uint64_t generation);
  QCoro::Task<QString> sharedPrepare(QString key, SharedMediaSource source);
  QCoro::Task<> runClose();
  void subscribe();
  void notify();

  Permission permission_;
  NotebookApi& backend_;
  QString documentId_;
  core::json::Value summaries_;
  NativePlayback* playback_;
  QString scratchFolder_;
  QString shareId_;
  std::int64_t mediaVersion_;

  std::vector<SharedMediaSource> sources_;
  bool loading_ = false;
  bool closed_ = false;
  bool playing_ = false;
  std::optional<QString> errorText_;
  std::optional<QString> currentKey_;
  std::chrono::milliseconds position_{0};
  std::uint64_t generation_ = 0;
  NativePlayback* activePlayback_ = nullptr;
  std::optional<std::uint64_t> positionSubscription_;
  std::optional<std::uint64_t> stateSubscription_;
  bool folderRequested_ = false;
  QString folder_;
  std::map<QString, QString> prepared_;
  std::map<std::uint64_t, Latch> pending_;
  std::uint64_t lastPending_ = 0;
  struct InFlight {
    Latch done;
    std::shared_ptr<std::optional<QString>> file;
    std::shared_ptr<std::exception_ptr> failure;
  };
  static InFlight startedPreparation();
  std::map<QString, InFlight> inFlight_;
  std::optional<Latch> closeDone_;
  std::exception_ptr closeFailure_;
};

}  // namespace zelvan::ui
