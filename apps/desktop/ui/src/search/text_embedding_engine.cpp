/*
 * Opens embedding jobs in a native library and runs each one on a thread of its own, from text to
 * a list of vectors. A job goes through begin, process and finish; process starts the thread,
 * whose routine throws EmbeddingError codes that runWorker turns into a WorkerOutcome. When the
 * thread finishes, ended joins it and completes the OneShot that process awaits, and process then
 * returns the result or throws the code as a StorageFailure. The sets open_ and running_ decide
 * which calls a job still accepts and who reports its preparation as done.
 */
#include "search/text_embedding_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSysInfo>
#include <QThread>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "engine/waits.h"
#include "json/parse.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

using BeginFn = std::uint64_t (*)();
using JobFn = void (*)(std::uint64_t);
using CancelledFn = std::int32_t (*)(std::uint64_t);
using ProcessFn = char* (*)(std::uint64_t, const std::uint8_t*, std::size_t, const std::int64_t*, const std::uint32_t*,
                            const std::uint32_t*, const std::uint32_t*, std::size_t, std::int32_t, bool);
using FreeFn = void (*)(char*);

// Bounds one pread, and with it the time between two cancellation tests: 23026053 model bytes take
// at least 352 reads.
constexpr std::size_t kReadBlock = 65536;
// Bounds the id table as well: 512 windows of 256 slots are 131072 ids, 1 MiB at 8 bytes each.
constexpr std::size_t kMostWindows = 512;
// Both limits are applied twice, to the UTF-16 length and then to the UTF-8 byte count. A query of
// 300 two-byte letters passes the first test and fails the second with 600 bytes.
constexpr std::int64_t kQueryLimit = 512;
constexpr std::int64_t kTextLimit = 65536;

// A failure of the worker routine, by code.
struct EmbeddingError {
  QString code;
};

}  // namespace

// The types that the coroutine below keeps across its wait have names of
// their own (a coroutine frame may not hold a type of an unnamed namespace).
namespace text_embedding_worker {

using core::json::Value;

// What the worker sends back.
struct WorkerOutcome {
  std::optional<TextEmbeddingResult> result;
  QString code;
};

WorkerOutcome workerEndedEarly() { return {std::nullopt, QStringLiteral("runtime_unavailable")}; }

// Everything is held by value except bindings, which must outlive the thread; the engine's
// destructor keeps to this by waiting for each worker.
struct WorkerArguments {
  NativeBindings* bindings;
  QString library;
  std::uint64_t job;
  QString modelPath;
  QString tokenizerPath;
  QString text;
  bool query;
  int threads;
  QString modelSha256;
};

// The text's native copy: overwritten with zeros and released on every path.
class NativeText {
 public:
  NativeText(NativeBufferAllocator& buffers, const QByteArray& bytes)
      : buffers_(buffers), size_(static_cast<std::size_t>(bytes.size())), data_(buffers.allocate(size_)) {
    // A throw here leaves the object unconstructed, so the destructor does not run on the null
    // pointer.
    if (data_ == nullptr) throw EmbeddingError{QStringLiteral("memory_pressure")};
    std::memcpy(data_, bytes.constData(), size_);
  }
  ~NativeText() {
    core::text::wipe(data_, size_);
    buffers_.release(data_, size_);
  }
  // A copy would release the same buffer twice.
  NativeText(const NativeText&) = delete;
  NativeText& operator=(const NativeText&) = delete;
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(data_); }

 private:
  // The declaration order matters: members are initialized in this order, and data_ is allocated
  // through buffers_ with size_.
  NativeBufferAllocator& buffers_;
  std::size_t size_;
  char* data_;
};

class ModelFile {
 public:
  // A failed open leaves fd_ negative, which the caller must test. O_CLOEXEC keeps the descriptor
  // out of programs the process may start meanwhile.
  explicit ModelFile(const QByteArray& path) : fd_(::open(path.constData(), O_RDONLY | O_CLOEXEC)) {}
  ~ModelFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Keeps two failures apart: nullopt means that no text came, while text that does not parse gives
// a default Value for the caller's shape checks to judge.
std::optional<Value> parsedText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::json::parse(*text);
  if (!parsed) return Value();
  return std::move(*parsed);
}

// The native side reports a failure as a string member "error", which becomes the code as it
// stands. An "error" of another type is passed over and left to the checks that follow.
void failOnErrorMember(const Value& answer) {
  const Value* error = answer.is_object() ? answer.find("error") : nullptr;
  if (error != nullptr && error->is_string()) throw EmbeddingError{QString::fromStdString(error->as_string())};
}

// The caller must have checked that the value is an object. A missing member, a non-integer and a
// number above 4294967295 all give nullopt, so the cast cannot cut anything off.
std::optional<std::uint32_t> u32Member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  const auto number = value != nullptr && value->is_integer() ? value->to_u64() : std::nullopt;
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// Taken before and after the model is read; a difference between the two rejects the model.
struct FileStamp {
  std::int64_t size;
  std::int64_t modifiedNs;
};

std::optional<FileStamp> regularFile(const QByteArray& path) {
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005 and one
  // comparison covers both.
  return FileStamp{st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The worker routine: tokenize, read and check the model, embed.
TextEmbeddingResult embedOnWorker(const WorkerArguments& a) {
  // The thread uses a handle of its own and leaves the engine's library_ alone. Destroying a
  // QLibrary does not unload the library.
  QLibrary library(a.library);
  if (!library.load()) throw EmbeddingError{QStringLiteral("runtime_unavailable")};
  const auto cancelled = reinterpret_cast<CancelledFn>(library.resolve("quadrel_text_embedding_cancelled"));
  const auto process = reinterpret_cast<ProcessFn>(library.resolve("quadrel_text_embedding_process"));
  const auto release = reinterpret_cast<FreeFn>(library.resolve("quadrel_text_embedding_free"));
  const auto preparedDone = reinterpret_cast<JobFn>(library.resolve("quadrel_text_embedding_prepared_done"));
  if (!cancelled || !process || !release || !preparedDone) throw EmbeddingError{QStringLiteral("runtime_unavailable")};
  // Reports the preparation as done on every exit below, thrown or returned. It is declared ahead
  // of the text and model buffers, so it is destroyed after them and the report comes once they
  // are gone.
  struct Done {
    JobFn fn;
    std::uint64_t job;
    ~Done() { fn(job); }
  } done{preparedDone, a.job};
  auto cancelTest = [&] {
    if (cancelled(a.job) != 0) throw EmbeddingError{QStringLiteral("cancelled")};
  };
  cancelTest();

  const std::int64_t limit = a.query ? kQueryLimit : kTextLimit;
  // UTF-8 never has fewer bytes than the string has UTF-16 units, so a text over the limit is
  // refused before it is converted.
  if (a.threads < 1 || a.threads > 2 || a.text.size() > limit) throw EmbeddingError{QStringLiteral("text_invalid")};
  QByteArray utf8 = a.text.toUtf8();
  if (utf8.isEmpty() || utf8.size() > limit) {
    core::text::wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    throw EmbeddingError{QStringLiteral("text_invalid")};
  }
  const NativeText text(a.bindings->buffers(), utf8);
  // Only the contents are overwritten; utf8 keeps its size, which the tokenizer call below still
  // reads.
  core::text::wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  const QByteArray tokenizerPath = a.tokenizerPath.toUtf8();

  // The tokenizer gets the job and the cancelled function, so it can ask for the cancellation
  // itself during the call.
  const auto tokens = parsedText(a.bindings->nativeTextTokenize(
      a.job, tokenizerPath.constData(), text.bytes(), static_cast<std::uint64_t>(utf8.size()), a.query, cancelled));
  if (!tokens) throw EmbeddingError{QStringLiteral("memory_pressure")};
  // Tested before the error member, so a job cancelled while tokenizing ends as "cancelled"
  // whatever the tokenizer answered.
  cancelTest();
  failOnErrorMember(*tokens);
  const Value* windows = tokens->is_object() ? tokens->find("windows") : nullptr;
  if (windows == nullptr || !windows->is_array() || windows->as_array().empty() ||
      windows->as_array().size() > kMostWindows) {
    throw EmbeddingError{QStringLiteral("text_invalid")};
  }
  const std::size_t count = windows->as_array().size();
  // One flat table with a row of 256 slots per window: id 5 of window 2 is at 2 * 256 + 5 = 517.
  // Slots past a window's ids stay zero, and counts tells how many are used.
  std::vector<std::int64_t> ids(count * NativeTextEmbeddingEngine::kWindowSlots, 0);
  std::vector<std::uint32_t> counts(count, 0), starts(count, 0), ends(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    cancelTest();
    const Value& window = windows->as_array()[i];
    const Value* windowIds = window.is_object() ? window.find("ids") : nullptr;
    // The upper bound keeps the writes below inside the window's own row.
    if (windowIds == nullptr || !windowIds->is_array() || windowIds->as_array().size() < 3 ||
        windowIds->as_array().size() > NativeTextEmbeddingEngine::kWindowSlots) {
      throw EmbeddingError{QStringLiteral("text_invalid")};
    }
    const auto start = u32Member(window, "start_byte");
    const auto end = u32Member(window, "end_byte");
    if (!start || !end) throw EmbeddingError{QStringLiteral("text_invalid")};
    const auto& list = windowIds->as_array();
    for (std::size_t k = 0; k < list.size(); ++k) {
      const auto id = list[k].is_integer() ? list[k].to_i64() : std::nullopt;
      if (!id) throw EmbeddingError{QStringLiteral("text_invalid")};
      ids[i * NativeTextEmbeddingEngine::kWindowSlots + k] = *id;
    }
    counts[i] = static_cast<std::uint32_t>(list.size());
    starts[i] = *start;
    ends[i] = *end;
  }

  const QByteArray modelPath = a.modelPath.toUtf8();
  const auto before = regularFile(modelPath);
  // The exact size is required before the buffer is allocated, so a wrong file costs no large
  // allocation.
  if (!before || before->size != NativeTextEmbeddingEngine::kModelBytes) {
    throw EmbeddingError{QStringLiteral("model_invalid")};
  }
  cancelTest();
  const std::size_t modelBytes = NativeTextEmbeddingEngine::kModelBytes;
  // With nothrow a failed allocation is reported as "memory_pressure"; a bad_alloc would reach
  // runWorker's last handler and become "runtime_unavailable".
  std::unique_ptr<std::uint8_t[]> model(new (std::nothrow) std::uint8_t[modelBytes]);
  if (!model) throw EmbeddingError{QStringLiteral("memory_pressure")};
  // Hashes the bytes in memory, the same ones that process receives, not a second reading of the
  // file.
  core::text::Sha256Stream digest;
  {
    const ModelFile file(modelPath);
    if (file.fd() < 0) throw EmbeddingError{QStringLiteral("model_invalid")};
    std::size_t offset = 0;
    while (offset < modelBytes) {
      cancelTest();
      const std::size_t want = std::min(kReadBlock, modelBytes - offset);
      // pread may return less than asked, so the loop goes on from the bytes it got. Zero means
      // that the file ended early, and like a read error it rejects the model.
      const ssize_t got = ::pread(file.fd(), model.get() + offset, want, static_cast<off_t>(offset));
      if (got <= 0) throw EmbeddingError{QStringLiteral("model_invalid")};
      digest.update(std::span<const std::uint8_t>(model.get() + offset, static_cast<std::size_t>(got)));
      offset += static_cast<std::size_t>(got);
    }
    std::uint8_t beyond = 0;
    // Only an end of file is accepted here: a further byte means that the file has grown since its
    // size was taken.
    if (::pread(file.fd(), &beyond, 1, static_cast<off_t>(offset)) != 0) {
      throw EmbeddingError{QStringLiteral("model_invalid")};
    }
  }
  cancelTest();
  const auto after = regularFile(modelPath);
  if (QString::fromStdString(core::text::to_hex(digest.finish())) != a.modelSha256 || !after ||
      after->size != before->size || after->modifiedNs != before->modifiedNs) {
    throw EmbeddingError{QStringLiteral("model_invalid")};
  }

  // The last test before the embedding; the next one here comes only after process has returned.
  cancelTest();
  char* returned = process(a.job, model.get(), modelBytes, ids.data(), counts.data(), starts.data(), ends.data(), count,
                           a.threads, a.query);
  // The model's 23 MB are given back before the answer is copied and parsed.
  model.reset();
  if (returned == nullptr) throw EmbeddingError{QStringLiteral("memory_pressure")};
  const std::optional<std::string> copied = std::string(returned);
  // The library allocated the answer, so its own free function must take it back; from here on
  // only the copy is used.
  release(returned);
  const auto answer = parsedText(copied);
  cancelTest();
  // copied holds a string, so parsedText has returned a value and answer can be dereferenced
  // untested.
  failOnErrorMember(*answer);
  const Value* chunks = answer->is_object() ? answer->find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) throw EmbeddingError{QStringLiteral("model_invalid")};
  TextEmbeddingResult result;
  for (const Value& chunk : chunks->as_array()) {
    const Value* vector = chunk.is_object() ? chunk.find("vector") : nullptr;
    if (vector == nullptr || !vector->is_array() ||
        vector->as_array().size() != static_cast<std::size_t>(NativeTextEmbeddingEngine::kDimensions)) {
      throw EmbeddingError{QStringLiteral("model_invalid")};
    }
    TextEmbeddingChunk made;
    made.vector.reserve(NativeTextEmbeddingEngine::kDimensions);
    for (const Value& number : vector->as_array()) {
      const auto value = number.to_double();
      // A value that gives no double becomes NAN, so the one finite test below refuses it along
      // with infinities.
      const float single = value ? static_cast<float>(*value) : NAN;
      if (!std::isfinite(single)) throw EmbeddingError{QStringLiteral("model_invalid")};
      made.vector.push_back(single);
    }
    const Value* start = chunk.find("start_byte");
    const Value* end = chunk.find("end_byte");
    const auto startByte = start != nullptr && start->is_integer() ? start->to_i64() : std::nullopt;
    const auto endByte = end != nullptr && end->is_integer() ? end->to_i64() : std::nullopt;
    // One bad chunk fails the whole answer; no partial result is returned.
    if (!startByte || !endByte) throw EmbeddingError{QStringLiteral("model_invalid")};
    made.startByte = *startByte;
    made.endByte = *endByte;
    result.chunks.push_back(std::move(made));
  }
  return result;
}

// No exception may leave a thread's routine, so each becomes a code here. The last handler also
// takes what the standard library throws.
WorkerOutcome runWorker(const WorkerArguments& arguments) {
  try {
    return {embedOnWorker(arguments), {}};
  } catch (const EmbeddingError& error) {
    return {std::nullopt, error.code};
  } catch (...) {
    return {std::nullopt, QStringLiteral("runtime_unavailable")};
  }
}

}  // namespace text_embedding_worker

using namespace text_embedding_worker;

// A job's worker thread, what it answered (written before the thread ends)
// and the answer its awaiter waits for.
struct NativeTextEmbeddingEngine::Worker {
  std::unique_ptr<QThread> thread;
  // Shared with the thread's routine, which fills it; ended reads it only after wait has returned,
  // so the two never touch it at once.
  std::shared_ptr<std::optional<WorkerOutcome>> outcome = std::make_shared<std::optional<WorkerOutcome>>();
  OneShot<WorkerOutcome> answer;
};

// The pairs are not symmetric: "arm64" on "linux" and "x86_64" on "macos" are both refused.
bool textEmbeddingSupportsAbi(const QString& platform, const QString& processor) {
  if (processor == "x86_64") return platform == "windows" || platform == "linux" || platform == "android";
  if (processor == "arm64") return platform == "android" || platform == "macos" || platform == "ios";
  return false;
}

QString textEmbeddingLibraryPath() {
  const QString configured = qEnvironmentVariable("QUADREL_TEXT_EMBEDDING_LIBRARY");
  // A variable set to an empty string counts as not set.
  if (!configured.isEmpty()) return configured;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libquadrel_rudozazirer.so");
}

// The code is passed on unchanged, even one not listed here, which gets the last message.
StorageFailure textEmbeddingFailure(const QString& code) {
  if (code == "cancelled") return {code, "Meaning search paused."};
  if (code == "busy") return {code, "Meaning search is busy."};
  if (code == "model_invalid" || code == "model_unavailable") {
    return {code, "Meaning search model is unavailable. Exact text search is available."};
  }
  if (code == "text_invalid" || code == "config_invalid") return {code, "Meaning search input is not supported."};
  return {code, "Meaning search is unavailable. Exact text search is available."};
}

NativeTextEmbeddingEngine::NativeTextEmbeddingEngine(NativeBindings& bindings, QString modelSha256)
    : bindings_(bindings), modelSha256_(std::move(modelSha256)) {}

NativeTextEmbeddingEngine::~NativeTextEmbeddingEngine() {
  // Comes before the waiting: without the cancellation each wait would last until the embedding
  // had run its course.
  dispose();
  // Cancelled, each worker stops at its next check; none may go on with
  // the bindings, or end on this engine, once it has gone.
  while (!running_.empty()) ended(running_.begin()->first);
}

bool NativeTextEmbeddingEngine::supported() const {
  // Asked before each step of the index; the platform stays what it was,
  // and reading its name reads the system's release file.
  static const bool answer = [] {
    // On Linux productType names the distribution, such as "ubuntu", so any name outside the four
    // is replaced by the kernel's, "linux".
    const QString product = QSysInfo::productType();
    const bool named = product == "windows" || product == "macos" || product == "ios" || product == "android";
    return textEmbeddingSupportsAbi(named ? product : QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture());
  }();
  return answer;
}

// Loads on first use. library_ is set only after a successful load, so a failed one is tried again
// at the next call.
QLibrary& NativeTextEmbeddingEngine::library() {
  if (!supported()) throw textEmbeddingFailure("runtime_unavailable");
  if (!library_) {
    auto opened = std::make_unique<QLibrary>(textEmbeddingLibraryPath());
    if (!opened->load()) throw textEmbeddingFailure("runtime_unavailable");
    library_ = std::move(opened);
  }
  return *library_;
}

// Never returns null: a missing symbol throws, and the cleanup paths must catch that.
void* NativeTextEmbeddingEngine::resolve(const char* name) {
  void* address = reinterpret_cast<void*>(library().resolve(name));
  if (address == nullptr) throw textEmbeddingFailure("runtime_unavailable");
  return address;
}

std::uint64_t NativeTextEmbeddingEngine::begin() {
  if (disposed_) throw textEmbeddingFailure("cancelled");
  const std::uint64_t job = reinterpret_cast<BeginFn>(resolve("quadrel_text_embedding_begin"))();
  // Zero is the library's refusal and never enters open_.
  if (job == 0) throw textEmbeddingFailure("busy");
  open_.insert(job);
  return job;
}

void NativeTextEmbeddingEngine::cancel(std::uint64_t job) {
  if (open_.contains(job)) reinterpret_cast<JobFn>(resolve("quadrel_text_embedding_cancel"))(job);
}

void NativeTextEmbeddingEngine::finish(std::uint64_t job) {
  if (!open_.contains(job)) return;
  reinterpret_cast<JobFn>(resolve("quadrel_text_embedding_finish"))(job);
  // While a worker runs, this report is left to ended, since the thread may still be preparing.
  if (!running_.contains(job)) reinterpret_cast<JobFn>(resolve("quadrel_text_embedding_prepared_done"))(job);
  open_.erase(job);
}

void NativeTextEmbeddingEngine::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // A copy, because finish erases from open_ while the loop runs.
  const std::set<std::uint64_t> open = open_;
  for (std::uint64_t job : open) {
    // Caught for each job, so that one failure does not keep the others open.
    try {
      cancel(job);
      finish(job);
    } catch (const StorageFailure&) {
      logCaught();
    }
  }
  // Without a loaded library begin has never succeeded, so no worker has used the tokenizer.
  if (library_) clearTokenizer();
}

void NativeTextEmbeddingEngine::clearTokenizer() {
  try {
    bindings_.nativeTextTokenizerClear();
  } catch (const std::exception&) {
    // An engine that cannot be reached keeps no tokenizer to drop.
    logCaught();
  }
}

QCoro::Task<TextEmbeddingResult> NativeTextEmbeddingEngine::process(std::uint64_t job, QString modelPath, bool query,
                                                                    QString text, int threads, QString tokenizerPath) {
  // A job takes one worker at a time. The throw is kept in the task and reaches the caller when it
  // awaits.
  if (disposed_ || !open_.contains(job) || running_.contains(job)) throw textEmbeddingFailure("cancelled");
  auto worker = std::make_unique<Worker>();
  worker->thread.reset(QThread::create(
      [arguments = WorkerArguments{&bindings_, textEmbeddingLibraryPath(), job, std::move(modelPath),
                                   std::move(tokenizerPath), std::move(text), query, threads, modelSha256_},
       outcome = worker->outcome]() mutable {
        *outcome = runWorker(arguments);
        arguments.text.fill(QChar(0));
      }));
  // context_ lives on the engine's thread, so the signal is queued there from the worker's thread.
  // It also ends the connection when the engine is destroyed, and the lambda's this is then not
  // used.
  QObject::connect(worker->thread.get(), &QThread::finished, &context_, [this, job] { ended(job); });
  worker->thread->start();
  // The coroutine keeps a OneShot of its own, because ended destroys the Worker and the one inside
  // it.
  const OneShot<WorkerOutcome> answer = worker->answer;
  // The queued end cannot be delivered before control returns to the event loop, so ended finds
  // the job here even if the thread has already finished.
  running_.emplace(job, std::move(worker));
  // The engine may have gone by the time this resumes: nothing of it is
  // touched below.
  WorkerOutcome outcome = co_await answer;
  if (!outcome.result) throw textEmbeddingFailure(outcome.code);
  co_return std::move(*outcome.result);
}

void NativeTextEmbeddingEngine::ended(std::uint64_t job) {
  const auto found = running_.find(job);
  // Both the finished signal and the destructor call this; whichever comes second finds no entry
  // and does nothing.
  if (found == running_.end()) return;
  const std::unique_ptr<Worker> worker = std::move(found->second);
  running_.erase(found);
  // The finished signal comes slightly before the thread is really over, and a QThread must not be
  // destroyed while it runs.
  worker->thread->wait();
  try {
    reinterpret_cast<JobFn>(resolve("quadrel_text_embedding_prepared_done"))(job);
  } catch (const StorageFailure&) {
    // A library that cannot be reached holds no job of this engine.
    logCaught();
  }
  // A worker still running when dispose cleared the tokenizer may have used it since, so it is
  // cleared once more.
  if (disposed_) clearTokenizer();
  // A thread that never ran its routine has no answer of its own.
  completeLater(worker->answer, std::move(*worker->outcome).value_or(workerEndedEarly()));
}

}  // namespace zelvan::ui
