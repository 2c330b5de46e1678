/*
 * Describes named tensors in ggml contexts, one per buffer type, and gives them memory in a
 * separate step. The create_tensor functions check type and extents, make a template in a staging
 * context, choose a buffer type and declare the real tensor in that type's context. allocate()
 * then backs either whole contexts or just the named tensors with buffers. The container owns its
 * contexts and buffers, so handles to its tensors are valid only while it lives.
 */
#include "runtime/ggml/tensor_container.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ggml-alloc.h"
#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

// The last parameter is ggml's no_alloc flag: the context holds descriptors only, and `size` has
// to cover those, not tensor data. Data pointers stay null until memory is assigned.
ggml_context* new_context(std::size_t size) {
  ggml_init_params params{size, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    throw std::runtime_error("failed to create ggml context");
  }
  return ctx;
}

std::string buft_name(ggml_backend_buffer_type_t buft) {
  const char* name = buft != nullptr ? ggml_backend_buft_name(buft) : nullptr;
  return name != nullptr ? name : "<unknown>";
}

bool log_placement() {
  // The variable is read once, at the first call; later changes to the environment have no effect.
  // Only the first character counts, so "1" and "10" switch logging on and "true" does not.
  static const bool on = [] {
    const char* value = std::getenv("VOCET_SPEECH_LOG_PLACEMENT");
    return value != nullptr && value[0] == '1';
  }();
  return on;
}

}  // namespace

const ggml_bf_tensor& TensorBag::at(std::size_t index) const {
  // Named so that a failed assertion reads "index < tensors.size()".
  const std::vector<ggml_bf_tensor>& tensors = tensors_;
  // A bad index stops the process here; it is not an exception that a caller could catch.
  GGML_ASSERT(index < tensors.size());
  return tensors[index];
}

void TensorBag::set_first(const ggml_bf_tensor& t) {
  if (tensors_.empty()) {
    tensors_.push_back(t);
  } else {
    tensors_.front() = t;
  }
}

TensorContainer::TensorContainer(BufferTypeList bufts, Options options)
    : options_(std::move(options)), bufts_(std::move(bufts)) {}

TensorContainer::~TensorContainer() {
  // The map owns nothing. A tensor recorded through cache() is freed here only if it lies in one
  // of this container's own contexts.
  names_.clear();
  for (ggml_backend_buffer_t buffer : buffers_) {
    ggml_backend_buffer_free(buffer);
  }
  for (ggml_context* ctx : contexts_) {
    ggml_free(ctx);
  }
  free_staging();
}

// Extents are listed ne0 first, and ggml sets the ones not given to 1, so the tensor always has
// four.
ggml_bf_tensor TensorContainer::create_tensor_1d(const std::string& name, ggml_type type, int64_t ne0) {
  const int64_t ne[] = {ne0};
  return create_tensor(name, type, 1, ne);
}

ggml_bf_tensor TensorContainer::create_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1) {
  const int64_t ne[] = {ne0, ne1};
  return create_tensor(name, type, 2, ne);
}

ggml_bf_tensor TensorContainer::create_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                                 int64_t ne2) {
  const int64_t ne[] = {ne0, ne1, ne2};
  return create_tensor(name, type, 3, ne);
}

ggml_bf_tensor TensorContainer::create_tensor_4d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                                 int64_t ne2, int64_t ne3) {
  const int64_t ne[] = {ne0, ne1, ne2, ne3};
  return create_tensor(name, type, 4, ne);
}

// The range of `type` is tested first because ggml looks up block and type sizes by that number.
// For example, Q4_0 has blocks of 32 values, so a row of 64 passes and one of 48 throws. Zero
// extents are accepted. A throw from these checks leaves the container unchanged.
ggml_bf_tensor TensorContainer::create_tensor(const std::string& name, ggml_type type, int n_dims, const int64_t* ne) {
  // Types often come from model files: a row that does not fill whole
  // blocks would stop ggml itself.
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(type) <= 0 || ggml_type_size(type) == 0 ||
      ne[0] % ggml_blck_size(type) != 0) {
    throw std::runtime_error("tensor " + name + ": type " + std::to_string(static_cast<int>(type)) +
                             " cannot hold rows of " + std::to_string(ne[0]) + " values");
  }
  for (int i = 0; i < n_dims; ++i) {
    if (ne[i] < 0) {
      throw std::runtime_error("tensor " + name + ": negative extent");
    }
  }
  // Made on first use, and again if a tensor is created after free_staging(). Templates pile up in
  // it until then, so `meta_ctx_size` must have room for one descriptor per created tensor.
  if (staging_ == nullptr) {
    staging_ = new_context(options_.meta_ctx_size);
  }
  const ggml_tensor* templ = ggml_new_tensor(staging_, type, n_dims, ne);
  return m_create_tensor(templ, name);
}

ggml_bf_tensor TensorContainer::m_create_tensor(const ggml_tensor* templ, const std::string& name) {
  // Named so that a failed assertion reads "!buft_list.empty()".
  const BufferTypeList& buft_list = bufts_;
  GGML_ASSERT(!buft_list.empty());
  // The last entry is the fallback. The first entry whose buffer type is its device's default one
  // wins over it, so the order of the list decides the placement.
  ggml_backend_buffer_type_t chosen = buft_list.back().second;
  for (const auto& [device, buft] : buft_list) {
    if (device != nullptr && ggml_backend_dev_buffer_type(device) == buft) {
      chosen = buft;
      break;
    }
  }
  if (log_placement()) {
    RT_LOG_INFO("placement: %-48s type=%-7s -> %s\n", name.c_str(), ggml_type_name(templ->type),
                buft_name(chosen).c_str());
  }
  // Checked before the tensor is made, so a duplicate leaves no stray descriptor in the context
  // for allocate() to back with memory.
  if (names_.count(name) != 0) {
    throw std::runtime_error("duplicate tensor name declared: " + name);
  }
  ggml_context* ctx = context_for(chosen).first;
  ggml_tensor* t = ggml_new_tensor(ctx, templ->type, GGML_MAX_DIMS, templ->ne);
  // ggml cuts a name that is too long for its fixed-size field, while `names_` keeps it whole.
  // Lookups should therefore go through get().
  ggml_set_name(t, name.c_str());
  const ggml_bf_tensor out{t, chosen};
  names_.emplace(name, out);
  return out;
}

void TensorContainer::cache(const std::string& name, const ggml_bf_tensor& tensor) {
  // When the name is taken, emplace leaves the earlier entry as it was.
  if (!names_.emplace(name, tensor).second) {
    throw std::runtime_error("duplicate tensor name cached: " + name);
  }
}

ggml_bf_tensor TensorContainer::get(const std::string& name) const {
  const auto it = names_.find(name);
  if (it == names_.end()) {
    throw std::runtime_error(format("tensor %s not found", name.c_str()));
  }
  return it->second;
}

std::pair<ggml_context*, ggml_backend_buffer_type_t> TensorContainer::context_for(ggml_backend_buffer_type_t buft) {
  const auto it = by_buft_.find(buft);
  if (it != by_buft_.end()) {
    return it->second;
  }
  const auto size = options_.ctx_size_by_buft.find(buft);
  // A context does not grow, so its size must cover every descriptor that will be put in it. A
  // size given for this buffer type, such as one taken from measure(), replaces the general
  // `ctx_size`.
  ggml_context* ctx = new_context(size != options_.ctx_size_by_buft.end() ? size->second : options_.ctx_size);
  contexts_.push_back(ctx);
  const auto entry = std::make_pair(ctx, buft);
  by_buft_.emplace(buft, entry);
  return entry;
}

void TensorContainer::allocate() {
  if (options_.alloc_named) {
    std::map<ggml_backend_buffer_type_t, std::vector<ggml_tensor*>> groups;
    for (const auto& [name, t] : names_) {
      // Tensors that already have data are left alone, so a second call serves only newer ones.
      // Views are skipped because they use the memory of their source.
      if (t.tensor->data == nullptr && t.tensor->view_src == nullptr) {
        groups[t.buft].push_back(t.tensor);
      }
    }
    for (const auto& [buft, tensors] : groups) {
      const std::size_t align = ggml_backend_buft_get_alignment(buft);
      std::size_t size = 0;
      for (ggml_tensor* t : tensors) {
        // The allocator starts each tensor at an aligned offset, so the sum must include the
        // padding. With an alignment of 32, tensors of 12 and 40 bytes need 32 + 64 = 96 bytes.
        size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
      }
      if (size == 0) {
        continue;
      }
      ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
      if (buffer == nullptr) {
        throw std::runtime_error("failed to allocate named-tensor buffer for buffer type " + buft_name(buft) +
                                 " (out of device memory?)");
      }
      // Stored before any tensor is placed, so the destructor still frees the buffer if placing
      // one throws.
      buffers_.push_back(buffer);
      ggml_tallocr allocator = ggml_tallocr_new(buffer);
      for (ggml_tensor* t : tensors) {
        if (ggml_tallocr_alloc(&allocator, t) != GGML_STATUS_SUCCESS) {
          throw std::runtime_error(std::string("failed to place named tensor ") + t->name);
        }
      }
    }
    return;
  }
  // This path goes through whole contexts, so tensors without a name get memory as well.
  for (const auto& [key, entry] : by_buft_) {
    const auto [ctx, buft] = entry;
    bool needs_memory = false;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      // ggml also returns a null buffer when a context has nothing to allocate. Looking first
      // means that a null result below can be reported as a failure.
      needs_memory = needs_memory || (t->data == nullptr && t->view_src == nullptr && ggml_nbytes(t) > 0);
    }
    if (!needs_memory) {
      continue;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (buffer == nullptr) {
      throw std::runtime_error("failed to allocate backend buffer for buffer type " + buft_name(buft) +
                               " (out of device memory?)");
    }
    buffers_.push_back(buffer);
  }
}

void TensorContainer::free_staging() {
  if (staging_ != nullptr) {
    ggml_free(staging_);
    // Resetting the pointer makes a repeated call harmless and lets create_tensor start a new
    // staging context.
    staging_ = nullptr;
  }
}

std::pair<std::size_t, std::map<ggml_backend_buffer_type_t, std::size_t>> TensorContainer::measure() const {
  std::map<ggml_backend_buffer_type_t, std::size_t> used;
  for (const auto& [buft, entry] : by_buft_) {
    // This counts the bytes taken by descriptors, not tensor data, which is the figure needed to
    // size a context. The staging figure is 0 once free_staging() has run, so measure before that
    // call.
    used[buft] = ggml_used_mem(entry.first);
  }
  return {staging_ != nullptr ? ggml_used_mem(staging_) : 0, used};
}

// Counts only buffers this container allocated: 0 before allocate(), and nothing for cached
// tensors whose memory belongs elsewhere.
std::size_t TensorContainer::device_bytes() const {
  std::size_t total = 0;
  for (ggml_backend_buffer_t buffer : buffers_) {
    total += ggml_backend_buffer_get_size(buffer);
  }
  return total;
}

void TensorContainer::report_memory(std::size_t n) const {
  std::vector<const ggml_tensor*> tensors;
  std::size_t total = 0;
  for (const auto& [buft, entry] : by_buft_) {
    for (ggml_tensor* t = ggml_get_first_tensor(entry.first); t != nullptr;
         t = ggml_get_next_tensor(entry.first, t)) {
      tensors.push_back(t);
      // Views count with their full size, so memory they share is added more than once and the
      // total can differ from device_bytes().
      total += ggml_nbytes(t);
    }
  }
  std::sort(tensors.begin(), tensors.end(),
            [](const ggml_tensor* a, const ggml_tensor* b) { return ggml_nbytes(a) > ggml_nbytes(b); });
  std::fprintf(stderr, "[memstats]   %zu tensors, %.2f MB total; largest:\n", tensors.size(),
               static_cast<double>(total) / 1048576.0);
  // A larger `n` than there are tensors simply lists them all.
  for (std::size_t i = 0; i < std::min(n, tensors.size()); ++i) {
    const ggml_tensor* t = tensors[i];
    std::fprintf(stderr, "[memstats]     %8.2f MB  %-12s %-40s [%ld,%ld,%ld,%ld]\n",
                 static_cast<double>(ggml_nbytes(t)) / 1048576.0, ggml_op_name(t->op), t->name,
                 static_cast<long>(t->ne[0]), static_cast<long>(t->ne[1]), static_cast<long>(t->ne[2]),
                 static_cast<long>(t->ne[3]));
  }
}

}  // namespace ggml_runtime
