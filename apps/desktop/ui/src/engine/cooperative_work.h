// Long local jobs of the user interface (model installs and checks,
// enhancement, speaker work, downloads) run on the main worker and consult a
// token at their checkpoints: a paused token holds them, a cancelled one
// fails them. Model files are checked against their pinned SHA-256 digest
// by a worker thread that reads one mebibyte per checkpoint, and files found
// good are remembered, in memory and as receipts on disk, so that an
// unchanged file is not hashed again.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"

namespace zelvan::ui {

// An asynchronous checkpoint of a job; as a rule a token's checkpoint.
using Checkpoint = std::function<QCoro::Task<>()>;

class CooperativeWork {
 public:
  CooperativeWork() = default;
  CooperativeWork(const CooperativeWork&) = delete;
  CooperativeWork& operator=(const CooperativeWork&) = delete;
  // Waiting checkpoints fail.
  ~CooperativeWork();

  void pause();
  void resume();
  // Final: waiting checkpoints wake up and fail.
  void cancel();
  // Yields once to the event loop, waits while paused, and fails with
  // "cancelled" once cancelled.
  QCoro::Task<> checkpoint();
  // The checkpoint as a function for the jobs that take one.
  Checkpoint checkpointFunction();

  bool paused() const { return paused_; }
  bool cancelled() const { return cancelled_; }

  static StorageFailure cancelledFailure() { return {"cancelled", "Model setup cancelled."}; }

 private:
  bool paused_ = false;
  bool cancelled_ = false;
  std::optional<Latch> resumeSignal_;
  // Ended on destruction, so that a checkpoint function that outlives the
  // token fails instead of reading it.
  LifetimeAnchor life_;
};

// The SHA-256 of the file at `path` in lowercase hexadecimal, read by a
// worker thread one mebibyte at a time; each read waits for `checkpoint`,
// whose failure ends the hashing and is passed on. Fails "model_read_failed"
// when the file cannot be read.
QCoro::Task<QString> cooperativeFileHash(QString path, Checkpoint checkpoint);

// What a file looked like when it was found good.
struct ModelFileStamp {
  QString sha256;  // lowercase hexadecimal
  std::int64_t bytes = 0;
  std::int64_t modifiedUs = 0;  // st_mtim, microseconds since the epoch
  std::int64_t changedUs = 0;   // st_ctim, microseconds since the epoch
  bool operator==(const ModelFileStamp&) const = default;
};

class VerifiedModelFiles {
 public:
  using Hasher = std::function<QCoro::Task<QString>(QString path, Checkpoint checkpoint)>;
  // The folder of the receipts; none when it cannot be found.
  using ReceiptFolder = std::function<QCoro::Task<std::optional<QString>>()>;
  using Destination = std::function<QCoro::Task<QString>(QString digest)>;

  static constexpr std::size_t kRemembered = 32;
  static constexpr std::int64_t kLargestReceipt = 8192;

  explicit VerifiedModelFiles(Hasher hasher = cooperativeFileHash, ReceiptFolder receiptFolder = standardReceiptFolder);

  // Whether the file at `path` has the expected digest (in either case).
  // `force` hashes even a file remembered or receipted as unchanged; with
  // `installTo` the file is always hashed and, once verified, moved there.
  // False for another digest, a file that changed meanwhile or one that is
  // not a regular file; a path that cannot be resolved fails with a
  // std::system_error, a failed move to `installTo` too.
  QCoro::Task<bool> verify(QString path, QString expectedSha256, Checkpoint checkpoint, bool force = false,
                           std::optional<QString> installTo = std::nullopt);
  // Hashes a file the user imports, moves it where `destination` says for
  // its digest and answers the digest; fails "model_changed" when the file
  // changed meanwhile or could not be moved.
  QCoro::Task<QString> installImported(QString path, Destination destination, Checkpoint checkpoint);

  // The resolved paths remembered, oldest first.
  std::vector<QString> remembered() const;

  // The receipt folder under the user's data folder.
  static QCoro::Task<std::optional<QString>> standardReceiptFolder();
  // The receipt of a resolved path in `folder`.
  static QString receiptPath(const QString& folder, const QString& resolvedPath);

 private:
  struct Entry {
    QString path;
    ModelFileStamp stamp;
  };
  QCoro::Task<bool> publish(QString path, ModelFileStamp stamp, QString destination,
                            std::optional<QString> receiptFolder);
  void remember(const QString& resolvedPath, const ModelFileStamp& stamp, const std::optional<QString>& receipt);
  void store(const QString& resolvedPath, const ModelFileStamp& stamp);
  void forget(const QString& resolvedPath);
  const ModelFileStamp* recall(const QString& resolvedPath) const;

  Hasher hasher_;
  ReceiptFolder receiptFolder_;
  std::vector<Entry> verified_;
};

// The one VerifiedModelFiles of the program.
VerifiedModelFiles& installedModelFiles();

// Fails "model_unavailable" when the path, the digest or the file is
// missing, and "model_changed" unless the installed file has the digest.
QCoro::Task<> verifyModelFile(std::optional<QString> path, std::optional<QString> digest, Checkpoint onStep);

}  // namespace zelvan::ui
