/*
 * Parses the GGUF header once in the constructor and keeps it for the metadata getters, while an
 * index maps tensor names to absolute file offsets, types and sizes. Tensor bytes come through a
 * separate descriptor into one reused buffer, so a read overwrites the result of the one before,
 * and two threads must not read through the same loader at once. Closing drops just the descriptor
 * and the buffer: getters and table lookups go on working, and the next read opens the file again.
 * The cancel check is asked at several points and ends the work with a "cancelled" exception.
 */
#include "runtime/ggml/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kMaxSystemRead = 64 * kMiB;

// The format must hold one %s, filled from errno, so call this before anything else can change
// errno.
[[noreturn]] void throw_system(const char* what) {
  throw std::runtime_error(format(what, std::strerror(errno)));
}

}  // namespace

GGUFLoader::GGUFLoader(std::string path, CancelCheck cancel, void* cancel_data)
    : cancel_(cancel), cancel_data_(cancel_data), path_(std::move(path)) {
  // Asked before the file is touched: a cancelled load reports "cancelled" even when the path does
  // not exist.
  check_cancel();

  ggml_context* meta = nullptr;
  // The first field is no_alloc: meta receives tensor descriptors without their data, which
  // read_tensor_data fetches later.
  gguf_init_params params{true, &meta};
  gguf_ = gguf_init_from_file(path_.c_str(), params);
  if (gguf_ == nullptr) {
    throw std::runtime_error("Failed to load GGML file: " + path_);
  }
  try {
    for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
      // ggml_n_dims leaves out trailing dimensions of 1 but keeps leading ones: {5, 1} has rank 1,
      // {1, 4, 5} rank 3. The stored shape is cut to that rank.
      const int dims = ggml_n_dims(t);
      ranks_[t->name] = dims;
      shapes_[t->name] = std::vector<int64_t>(t->ne, t->ne + dims);
    }
    ggml_free(meta);
    // Names and shapes are copied by now. The null keeps the handler below from freeing the
    // context twice if a later step throws.
    meta = nullptr;

    check_cancel();
    open_data_file();
    RT_LOG_INFO("GGUF file size: %ld\n", static_cast<long>(file_size_));
    const int64_t n_tensors = gguf_get_n_tensors(gguf_);
    RT_LOG_INFO("GGUF has %d tensors\n", static_cast<int>(n_tensors));

    const std::size_t data_offset = gguf_get_data_offset(gguf_);
    std::size_t largest_gap = 0;
    std::size_t previous = 0;
    std::size_t last = 0;
    for (int64_t i = 0; i < n_tensors; ++i) {
      // The table's offsets count from the start of the data section; the index holds offsets from
      // the start of the file.
      const std::size_t offset = data_offset + gguf_get_tensor_offset(gguf_, i);
      index_.emplace(gguf_get_tensor_name(gguf_, i),
                     Entry{offset, gguf_get_tensor_type(gguf_, i), gguf_get_tensor_size(gguf_, i)});
      // The distance between neighbouring offsets covers a tensor and its padding. Offsets that do
      // not rise are passed over, as the unsigned difference would wrap to a huge value.
      if (i > 0 && offset > previous) {
        largest_gap = std::max(largest_gap, offset - previous);
      }
      previous = offset;
      last = offset;
    }
    // The last tensor has no successor, so it is measured to the end of the file. A file without
    // tensors falls back to the whole file size.
    std::size_t largest = file_size_;
    if (n_tensors > 0) {
      largest = largest_gap;
      if (last < file_size_) {
        largest = std::max(largest, file_size_ - last);
      }
    }
    // A damaged table must not make the loader allocate more than the file holds.
    largest = std::min(largest, file_size_);
    RT_LOG_INFO("Max tensor size: %zu MB\n", largest / kMiB);
    // Rounds down to whole MiB and adds one, so the buffer is never empty: 0 bytes give 1 MiB, 2.5
    // MiB give 3 and exactly 3 MiB give 4.
    buffer_.assign((largest / kMiB + 1) * kMiB, 0);
  } catch (...) {
    // A constructor that throws gets no destructor call, so whatever was acquired so far is
    // released here.
    if (meta != nullptr) {
      ggml_free(meta);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
    gguf_free(gguf_);
    throw;
  }
}

GGUFLoader::~GGUFLoader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  gguf_free(gguf_);
}

void GGUFLoader::check_cancel() const {
  if (cancel_ != nullptr && cancel_(cancel_data_)) {
    throw std::runtime_error("cancelled");
  }
}

// Sets the descriptor and the size only after both seeks succeed, so a failure leaves the loader
// without an open file. The size is measured anew at each opening.
void GGUFLoader::open_data_file() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(format("failed to open %s: %s", path_.c_str(), std::strerror(errno)));
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    // Closing may overwrite errno, which the message still needs.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throw_system("read error: %s");
  }
  fd_ = fd;
  file_size_ = static_cast<std::size_t>(end);
}

void GGUFLoader::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  // Pointers from earlier reads end here.
  std::vector<uint8_t>().swap(buffer_);
}

// The match is exact, without conversion: a key stored as INT32 but asked for as UINT32 throws.
int64_t GGUFLoader::typed_key(const std::string& key, gguf_type expected) const {
  const int64_t id = gguf_find_key(gguf_, key.c_str());
  if (id < 0) {
    return -1;
  }
  const gguf_type actual = gguf_get_kv_type(gguf_, id);
  if (actual != expected) {
    throw std::runtime_error("GGUF key " + key + " holds " + gguf_type_name(actual) + ", expected " +
                             gguf_type_name(expected));
  }
  return id;
}

bool GGUFLoader::get_bool(const std::string& key, bool fallback) const {
  const int64_t id = typed_key(key, GGUF_TYPE_BOOL);
  return id < 0 ? fallback : gguf_get_val_bool(gguf_, id);
}

float GGUFLoader::get_f32(const std::string& key, float fallback) const {
  const int64_t id = typed_key(key, GGUF_TYPE_FLOAT32);
  return id < 0 ? fallback : gguf_get_val_f32(gguf_, id);
}

int32_t GGUFLoader::get_i32(const std::string& key, int32_t fallback) const {
  const int64_t id = typed_key(key, GGUF_TYPE_INT32);
  return id < 0 ? fallback : gguf_get_val_i32(gguf_, id);
}

uint32_t GGUFLoader::get_u32(const std::string& key, uint32_t fallback) const {
  const int64_t id = typed_key(key, GGUF_TYPE_UINT32);
  return id < 0 ? fallback : gguf_get_val_u32(gguf_, id);
}

std::string GGUFLoader::get_string(const std::string& key, const std::string& fallback) const {
  const int64_t id = typed_key(key, GGUF_TYPE_STRING);
  return id < 0 ? fallback : std::string(gguf_get_val_str(gguf_, id));
}

std::vector<int32_t> GGUFLoader::get_i32_array(const std::string& key) const {
  const int64_t id = gguf_find_key(gguf_, key.c_str());
  // The order matters: the element type may be asked only of a key already known to be an array.
  // Unlike the scalar getters, a wrong type here gives an empty result instead of an exception.
  if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_INT32) {
    return {};
  }
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(gguf_, id));
  return std::vector<int32_t>(data, data + gguf_get_arr_n(gguf_, id));
}

std::vector<std::string> GGUFLoader::get_string_array(const std::string& key) const {
  const int64_t id = gguf_find_key(gguf_, key.c_str());
  if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_STRING) {
    return {};
  }
  std::vector<std::string> out;
  const std::size_t n = gguf_get_arr_n(gguf_, id);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(gguf_get_arr_str(gguf_, id, i));
  }
  return out;
}

bool GGUFLoader::has_key(const std::string& key) const { return gguf_find_key(gguf_, key.c_str()) >= 0; }

bool GGUFLoader::has_tensor(const std::string& name) const { return index_.count(name) != 0; }

// The reference stays valid for the loader's life, since the index does not change after
// construction.
const GGUFLoader::Entry& GGUFLoader::entry(const std::string& name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) {
    throw std::runtime_error("Tensor not found: " + name);
  }
  return it->second;
}

ggml_type GGUFLoader::tensor_type(const std::string& name) const { return entry(name).type; }

std::size_t GGUFLoader::tensor_nbytes(const std::string& name) const { return entry(name).nbytes; }

// An unknown name gives 0 here and an empty shape below, where tensor_type and tensor_nbytes
// throw.
int GGUFLoader::n_dims(const std::string& name) const {
  const auto it = ranks_.find(name);
  return it == ranks_.end() ? 0 : it->second;
}

std::vector<int64_t> GGUFLoader::tensor_shape(const std::string& name) const {
  const auto it = shapes_.find(name);
  return it == shapes_.end() ? std::vector<int64_t>{} : it->second;
}

const uint8_t* GGUFLoader::read_tensor_data(const std::string& name, std::size_t n) {
  check_cancel();
  if (fd_ < 0) {
    open_data_file();
  }
  const Entry& e = entry(name);
  // Comparing n with what remains avoids the overflow that offset + n could have, and the first
  // test keeps the subtraction from wrapping. With 1000 bytes in the file and an offset of 900, n
  // = 100 passes and 101 throws. The limit is the file's end, not the tensor's own size.
  if (e.offset > file_size_ || n > file_size_ - e.offset) {
    throw std::runtime_error("Tensor data out of range: " + name);
  }
  // Needed after close(), which empties the buffer, and for requests larger than the table
  // suggested.
  if (buffer_.size() < n) {
    buffer_.resize(n);
  }
  if (::lseek(fd_, static_cast<off_t>(e.offset), SEEK_SET) < 0) {
    throw_system("read error: %s");
  }
  // Reads in pieces of at most 1 MiB so that a cancel takes effect within a large tensor: 2.5 MiB
  // asks before each of three pieces, besides once on entry and once at the end.
  std::size_t done = 0;
  while (done < n) {
    check_cancel();
    const std::size_t piece = std::min(kMiB, n - done);
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for; the loop goes on until the piece is full, and
    // an interrupted call is repeated.
    while (got < piece) {
      const ssize_t r = ::read(fd_, buffer_.data() + done + got, std::min(piece - got, kMaxSystemRead));
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_system("read error: %s");
      }
      // The range check passed against the size measured at opening, so the end can come early
      // only if the file has shrunk since.
      if (r == 0) {
        throw std::runtime_error("unexpectedly reached end of file");
      }
      got += static_cast<std::size_t>(r);
    }
    done += piece;
  }
  check_cancel();
  return buffer_.data();
}

}  // namespace ggml_runtime
