/*
 * Gates one tensor by the sigmoid of another, as a custom operation in a ggml graph. sigmoid_glu
 * runs while the graph is being built: it checks types and strides, makes two views when it gets a
 * single tensor, and records sigmoid_glu_rows as the callback. ggml calls that callback later,
 * once per thread, and each call works out its own range of rows from ith and nth alone.
 */
#include "runtime/ggml/ops.h"

#include <algorithm>
#include <cmath>

namespace ggml_runtime {

namespace {

float load(const ggml_tensor* t, const char* row, int64_t j) {
  if (t->type == GGML_TYPE_F16) {
    return ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(row)[j]);
  }
  return reinterpret_cast<const float*>(row)[j];
}

// dst = g * sigmoid(x), rows shared among the threads in consecutive ranges.
void sigmoid_glu_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* g, int ith, int nth, void*) {
  const int64_t nc = dst->ne[0];
  const int64_t nr = ggml_nrows(dst);
  // Rounded up: 13 rows over 4 threads give 4 each, so the ranges are 0-4, 4-8, 8-12 and 12-13.
  // With more threads than rows, first can reach or pass nr, and the loop then does nothing.
  const int64_t per_thread = (nr + nth - 1) / nth;
  const int64_t first = per_thread * ith;
  const int64_t last = std::min(first + per_thread, nr);
  for (int64_t r = first; r < last; ++r) {
    const int64_t i1 = r % dst->ne[1];
    const int64_t i2 = (r / dst->ne[1]) % dst->ne[2];
    const int64_t i3 = r / (dst->ne[1] * dst->ne[2]);
    // Rows are found by the byte strides of each tensor, since x and g may be views whose rows lie
    // further apart than nc elements.
    const char* xr = static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3];
    const char* gr = static_cast<const char*>(g->data) + i1 * g->nb[1] + i2 * g->nb[2] + i3 * g->nb[3];
    char* out = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    for (int64_t j = 0; j < nc; ++j) {
      const float value = load(g, gr, j) / (1.0f + std::exp(-load(x, xr, j)));
      if (dst->type == GGML_TYPE_F16) {
        reinterpret_cast<ggml_fp16_t*>(out)[j] = ggml_fp32_to_fp16(value);
      } else {
        reinterpret_cast<float*>(out)[j] = value;
      }
    }
  }
}

}  // namespace

ggml_tensor* sigmoid_glu(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, bool swapped) {
  GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16);
  GGML_ASSERT(a->nb[0] == ggml_type_size(a->type));
  ggml_tensor* x = a;
  ggml_tensor* g = b;
  if (b == nullptr) {
    GGML_ASSERT(a->ne[0] % 2 == 0);
    const int64_t nc = a->ne[0] / 2;
    // A byte offset: 8 F32 columns give nc 4 and half 16. Both views keep the row strides of a, so
    // no data is copied.
    const std::size_t half = static_cast<std::size_t>(nc) * a->nb[0];
    x = ggml_view_4d(ctx, a, nc, a->ne[1], a->ne[2], a->ne[3], a->nb[1], a->nb[2], a->nb[3], swapped ? half : 0);
    g = ggml_view_4d(ctx, a, nc, a->ne[1], a->ne[2], a->ne[3], a->nb[1], a->nb[2], a->nb[3], swapped ? 0 : half);
  } else {
    GGML_ASSERT(b->type == a->type && ggml_are_same_shape(a, b) && b->nb[0] == ggml_type_size(b->type));
  }
  // The result is a new contiguous tensor of x's type and extents.
  return ggml_map_custom2(ctx, x, g, sigmoid_glu_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace ggml_runtime
