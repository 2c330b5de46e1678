// Operations the engine adds to ggml as CPU custom operations.
#pragma once

#include "ggml.h"

namespace ggml_runtime {

// Sigmoid-gated linear unit: g * sigmoid(x) per element. Without b each row
// of a holds x then g (g then x when swapped) and the result has half the
// columns; with b, x comes from a and g from b. F32 or F16, rows contiguous;
// the result has the type of a.
ggml_tensor* sigmoid_glu(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, bool swapped);

}  // namespace ggml_runtime
