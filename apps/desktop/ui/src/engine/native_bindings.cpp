/*
 * Loads the engine and connectivity libraries on demand and turns the engine's C exports into C++
 * calls. A call takes the export's address from its slot, or on first use has Library look it up
 * and then stores it there. Storage and generation requests cross in a RequestBuffer and returned
 * texts come back through EngineText, so both are released even when something throws. Known
 * addresses are read without a lock; only a lookup takes the library's mutex. Nothing here tracks
 * handles or whether storage is open, so the order of calls is up to the caller.
 */
#include "engine/native_bindings.h"

#include <QCoreApplication>
#include <QLibrary>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "engine/storage_failure.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/secure.h"
#include "zelvan_notebook.h"

namespace zelvan::ui {
namespace {

class HeapBuffers final : public NativeBufferAllocator {
 public:
  // Gives null instead of throwing when memory runs out; RequestBuffer turns that null into
  // std::bad_alloc.
  char* allocate(std::size_t size) override { return new (std::nothrow) char[size]; }
  void release(char* buffer, std::size_t) override { delete[] buffer; }
};

// A text the engine returned, handed back to zelvan_free when it goes.
class EngineText {
 public:
  EngineText(char* text, decltype(&zelvan_free) release) : text_(text), release_(release) {}
  ~EngineText() {
    if (text_ != nullptr) release_(text_);
  }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;

  // A copy of the text; NativeStateError with `missing` when there is none.
  std::string copy(const char* missing) const {
    if (text_ == nullptr) throw NativeStateError(missing);
    return std::string(text_);
  }

 private:
  char* text_;
  decltype(&zelvan_free) release_;
};

// Indexed by Export, so the order must match the enum: slot 3 is Free and "zelvan_free". The
// static_assert in engine() checks only the count; two swapped names would compile and call a
// function through the wrong type.
constexpr const char* kExportNames[] = {
    "zelvan_open",
    "zelvan_call",
    "zelvan_close",
    "zelvan_free",
    "zelvan_transport_identity",
    "zelvan_work_class",
    "zelvan_capture_priority",
    "zelvan_llm_begin",
    "zelvan_llm_generate",
    "zelvan_llm_snapshot",
    "zelvan_llm_progress",
    "zelvan_llm_allow_part",
    "zelvan_llm_cancel",
    "zelvan_llm_end",
    "zelvan_text_tokenize",
    "zelvan_text_tokenizer_clear",
};

using TransportCreate = std::uint64_t (*)(const std::uint8_t*, std::size_t);

// Needs a living QCoreApplication, since the folder is taken from it. A program in /opt/app/bin
// gets /opt/app/bin/../lib/ and the file name.
QString beside_program(const char* file) {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/") + QLatin1String(file);
}

QString from_environment(const char* name, const char* file) {
  // An unset variable and one set to nothing both read as empty, so both lead to the default path.
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? beside_program(file) : value;
}

std::string envelope_text(const core::json::Value& envelope) {
  auto text = core::json::write(envelope);
  if (!text) throw std::runtime_error("Reply could not be written");
  return std::move(*text);
}

}  // namespace

NativeBufferAllocator& NativeBufferAllocator::heap() {
  static HeapBuffers heap;
  return heap;
}

// The text "ok" takes three bytes. size_ is declared before data_ in the class and so is ready
// when the allocation uses it. The allocator is kept by reference and must outlive the buffer.
RequestBuffer::RequestBuffer(NativeBufferAllocator& buffers, std::string_view text)
    : buffers_(buffers), size_(text.size() + 1), data_(buffers.allocate(size_)) {
  // The destructor does not run after a throw from here, and there is nothing to release yet.
  if (data_ == nullptr) throw std::bad_alloc();
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  data_[text.size()] = '\0';
}

RequestBuffer::~RequestBuffer() {
  core::text::wipe(data_, size_);
  buffers_.release(data_, size_);
}

NativeLibraries NativeLibraries::standard() {
  return {from_environment("ZELVAN_NOTEBOOK_LIBRARY", "libzelvan_notebook.so"),
          from_environment("QUADREL_CONNECTIVITY_LIBRARY", "libquadrel_connectivity.so")};
}

// One library, loaded on the first lookup and never unloaded.
class NativeBindings::Library {
 public:
  explicit Library(QString path) : library_(std::move(path)) {}

  void* resolve(const char* name) {
    // Covers both load and resolve, because one QLibrary object may not be used by several threads
    // at once. Threads that meet at the first lookup load the library once.
    std::lock_guard lock(mutex_);
    // A failed load is not remembered, so the next lookup tries again.
    if (!library_.isLoaded() && !library_.load()) {
      throw std::runtime_error("Native library could not be loaded: " + library_.errorString().toStdString());
    }
    void* address = reinterpret_cast<void*>(library_.resolve(name));
    if (address == nullptr) throw std::runtime_error(std::string("Native export not found: ") + name);
    return address;
  }

 private:
  std::mutex mutex_;
  QLibrary library_;
};

NativeBindings::NativeBindings(NativeLibraries libraries, NativeBufferAllocator& buffers)
    : buffers_(buffers),
      engine_(std::make_unique<Library>(std::move(libraries.engine))),
      connectivity_(std::make_unique<Library>(std::move(libraries.connectivity))) {}

// Defined here because Library is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
NativeBindings::~NativeBindings() = default;

// The paths are read from the environment once, on the first call; later changes have no effect.
// Neither library is loaded until an export is needed.
NativeBindings& NativeBindings::standard() {
  static NativeBindings bindings(NativeLibraries::standard());
  return bindings;
}

template <class F>
F NativeBindings::engine(Export which) {
  static_assert(std::size(kExportNames) == static_cast<std::size_t>(Export::Count));
  auto& slot = slots_[static_cast<std::size_t>(which)];
  void* address = slot.load(std::memory_order_acquire);
  // Two threads may both find the slot empty. Each then resolves the same name and stores the same
  // address, so the order does not matter. A failed lookup throws before the store and leaves the
  // slot empty for another try.
  if (address == nullptr) {
    address = engine_->resolve(kExportNames[static_cast<std::size_t>(which)]);
    slot.store(address, std::memory_order_release);
  }
  return reinterpret_cast<F>(address);
}

// An export by its slot, with the type the engine's header declares for it.
#define ZELVAN_BOUND(slot, function) engine<decltype(&function)>(Export::slot)

void* NativeBindings::connectivityExport(const char* name) { return connectivity_->resolve(name); }

void* NativeBindings::connectivityCreate() {
  void* address = create_.load(std::memory_order_acquire);
  if (address == nullptr) {
    address = connectivity_->resolve("quadrel_transport_create");
    create_.store(address, std::memory_order_release);
  }
  return address;
}

std::string NativeBindings::nativeRequest(std::string_view op, std::string_view text) {
  if (op == "transport_open") {
    const auto create = reinterpret_cast<TransportCreate>(connectivityCreate());
    const std::uint64_t handle = ZELVAN_BOUND(TransportIdentity, zelvan_transport_identity)(create);
    // A handle of 0 means failure and is answered as a failure envelope, not as an exception. A
    // handle of 7 gives a reply with "ok" true and "data" 7.
    if (handle == 0) return envelope_text(failureEnvelope(StorageFailure::identityUnavailable()));
    core::json::Value reply = core::json::Value::object();
    reply.set("ok", true);
    reply.set("data", handle);
    return envelope_text(reply);
  }
  // Looked up before the engine runs: if zelvan_free were missing only afterwards, the returned
  // text could not be handed back.
  const auto release = ZELVAN_BOUND(Free, zelvan_free);
  RequestBuffer buffer(buffers_, text);
  char* returned = nullptr;
  if (op == "open") {
    returned = ZELVAN_BOUND(Open, zelvan_open)(buffer.get());
  } else if (op == "call") {
    returned = ZELVAN_BOUND(Call, zelvan_call)(buffer.get());
  } else if (op == "close") {
    returned = ZELVAN_BOUND(Close, zelvan_close)();
  } else {
    throw std::invalid_argument("Unknown native operation");
  }
  // The temporary lives until the copy is made, and its destructor hands the text back even if
  // copying throws.
  return EngineText(returned, release).copy("Native storage returned no response");
}

std::uint8_t NativeBindings::nativeWorkClass(std::string_view op, std::string_view action) {
  // A string_view need not end with a NUL, which the engine's C strings require, hence the copies.
  const std::string op_text(op), action_text(action);
  // Only the low eight bits are kept: 0x102 would become 2.
  return ZELVAN_BOUND(WorkClass, zelvan_work_class)(op_text.c_str(), action_text.c_str()) & 0xFFu;
}

void NativeBindings::nativeCapturePriority(bool reserved) {
  ZELVAN_BOUND(CapturePriority, zelvan_capture_priority)(reserved);
}

std::uint64_t NativeBindings::nativeLlmBegin() { return ZELVAN_BOUND(LlmBegin, zelvan_llm_begin)(); }

std::string NativeBindings::nativeLlmGenerate(std::uint64_t handle, std::string_view request) {
  const auto release = ZELVAN_BOUND(Free, zelvan_free);
  const auto generate = ZELVAN_BOUND(LlmGenerate, zelvan_llm_generate);
  RequestBuffer buffer(buffers_, request);
  return EngineText(generate(handle, buffer.get()), release).copy("Local model returned no response");
}

core::json::Value NativeBindings::nativeLlmSnapshot(std::uint64_t handle) {
  const auto release = ZELVAN_BOUND(Free, zelvan_free);
  const EngineText text(ZELVAN_BOUND(LlmSnapshot, zelvan_llm_snapshot)(handle), release);
  auto decoded = core::json::parse(text.copy("No generation snapshot"));
  // Valid JSON such as [] is refused too. No snapshot at all gives NativeStateError from copy,
  // itself a std::runtime_error, so a caller that tells them apart must catch it first.
  if (!decoded || !decoded->is_object()) throw std::runtime_error("Generation snapshot is not a JSON object");
  return std::move(*decoded);
}

std::uint32_t NativeBindings::nativeLlmProgress(std::uint64_t handle) {
  return ZELVAN_BOUND(LlmProgress, zelvan_llm_progress)(handle);
}

void NativeBindings::nativeLlmAllowPart(std::uint64_t handle, std::uint32_t part) {
  ZELVAN_BOUND(LlmAllowPart, zelvan_llm_allow_part)(handle, part);
}

void NativeBindings::nativeLlmCancel(std::uint64_t handle) { ZELVAN_BOUND(LlmCancel, zelvan_llm_cancel)(handle); }

void NativeBindings::nativeLlmEnd(std::uint64_t handle) { ZELVAN_BOUND(LlmEnd, zelvan_llm_end)(handle); }

std::optional<std::string> NativeBindings::nativeTextTokenize(std::uint64_t job, const char* tokenizerPath,
                                                              const std::uint8_t* text, std::uint64_t length,
                                                              bool shortInput,
                                                              std::int32_t (*cancelled)(std::uint64_t job)) {
  const auto release = ZELVAN_BOUND(Free, zelvan_free);
  const auto tokenize = ZELVAN_BOUND(TextTokenize, zelvan_text_tokenize);
  char* answer = tokenize(job, tokenizerPath, text, length, shortInput, cancelled);
  // No answer is an ordinary result here, unlike in the other text calls, so null is handled
  // before copy could throw. An empty answer still comes back as a string.
  if (answer == nullptr) return std::nullopt;
  return EngineText(answer, release).copy("");
}

void NativeBindings::nativeTextTokenizerClear() { ZELVAN_BOUND(TextTokenizerClear, zelvan_text_tokenizer_clear)(); }

#undef ZELVAN_BOUND

}  // namespace zelvan::ui
