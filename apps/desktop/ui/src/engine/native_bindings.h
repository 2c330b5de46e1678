// The engine's flat exports bound by name: each is looked up in the engine
// library on its first call and the address kept for the life of the
// process. Texts cross as NUL-terminated UTF-8; request buffers are
// overwritten with zeros and freed on every path, and every text the engine
// returns is copied at once and handed back to zelvan_free.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zelvan::ui {

// Where the native buffers of request texts come from. `release` receives a
// buffer that has already been overwritten with zeros.
class NativeBufferAllocator {
 public:
  virtual ~NativeBufferAllocator() = default;
  virtual char* allocate(std::size_t size) = 0;
  virtual void release(char* buffer, std::size_t size) = 0;

  // The process heap.
  static NativeBufferAllocator& heap();
};

// A request text as a NUL-terminated native buffer of (length + 1) bytes,
// overwritten with zeros and released when it goes, on every path.
class RequestBuffer {
 public:
  RequestBuffer(NativeBufferAllocator& buffers, std::string_view text);
  ~RequestBuffer();
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  const char* get() const { return data_; }

 private:
  NativeBufferAllocator& buffers_;
  std::size_t size_;
  char* data_;
};

// The files of the engine and the connectivity library.
struct NativeLibraries {
  QString engine;
  QString connectivity;

  // ZELVAN_NOTEBOOK_LIBRARY and QUADREL_CONNECTIVITY_LIBRARY when set, else
  // the build's lib/ folder beside the program's own folder.
  static NativeLibraries standard();
};

// A native call that could not give its result (no response, no snapshot).
class NativeStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NativeBindings {
 public:
  explicit NativeBindings(NativeLibraries libraries, NativeBufferAllocator& buffers = NativeBufferAllocator::heap());
  ~NativeBindings();
  NativeBindings(const NativeBindings&) = delete;
  NativeBindings& operator=(const NativeBindings&) = delete;

  // The bindings of the standard libraries, shared by the whole process.
  static NativeBindings& standard();

  // Storage worker only. Runs "open", "call" or "close" with a request
  // text and answers the engine's reply text; "transport_open" hands the
  // connectivity library's create function to the engine and answers a
  // reply text of its own. Throws std::invalid_argument for any other op,
  // NativeStateError when the engine answers nothing, std::runtime_error
  // when a library or export cannot be found.
  std::string nativeRequest(std::string_view op, std::string_view text);

  // Main worker: the engine's work class of an op and action, and its
  // capture-priority flag.
  std::uint8_t nativeWorkClass(std::string_view op, std::string_view action);
  void nativeCapturePriority(bool reserved);

  // The local notes model, for the job that owns their calling order.
  std::uint64_t nativeLlmBegin();
  std::string nativeLlmGenerate(std::uint64_t handle, std::string_view request);
  core::json::Value nativeLlmSnapshot(std::uint64_t handle);
  std::uint32_t nativeLlmProgress(std::uint64_t handle);
  void nativeLlmAllowPart(std::uint64_t handle, std::uint32_t part);
  void nativeLlmCancel(std::uint64_t handle);
  void nativeLlmEnd(std::uint64_t handle);

  // The text tokenizer, from any thread: the engine's answer text, copied
  // and released, or none when the engine answered none (out of memory).
  // The text is given as it is; the tokenizer path ends with a NUL.
  std::optional<std::string> nativeTextTokenize(std::uint64_t job, const char* tokenizerPath,
                                                const std::uint8_t* text, std::uint64_t length, bool shortInput,
                                                std::int32_t (*cancelled)(std::uint64_t job));
  // Drops the tokenizer the engine keeps loaded.
  void nativeTextTokenizerClear();

  // An export of the connectivity library by name (looked up each time:
  // callers keep what they need); std::runtime_error when missing.
  void* connectivityExport(const char* name);
  NativeBufferAllocator& buffers() { return buffers_; }

 private:
  // The engine's exports, in the order of their slots.
  enum class Export : std::size_t {
    Open,
    Call,
    Close,
    Free,
    TransportIdentity,
    WorkClass,
    CapturePriority,
    LlmBegin,
    LlmGenerate,
    LlmSnapshot,
    LlmProgress,
    LlmAllowPart,
    LlmCancel,
    LlmEnd,
    TextTokenize,
    TextTokenizerClear,
    Count
  };

  class Library;

  template <class F>
  F engine(Export which);
  void* connectivityCreate();

  NativeBufferAllocator& buffers_;
  std::unique_ptr<Library> engine_;
  std::unique_ptr<Library> connectivity_;
  std::array<std::atomic<void*>, static_cast<std::size_t>(Export::Count)> slots_{};
  std::atomic<void*> create_{nullptr};
};

}  // namespace zelvan::ui
